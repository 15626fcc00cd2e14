#!/usr/bin/env bash
# `make demo`: a sample index made, inspected and queried with the vantrel tool.
# Usage: demo.sh BUILD_FOLDER (one that holds bin/vantrel)
set -euo pipefail
build=${1:?usage: demo.sh BUILD_FOLDER}
tool=$build/bin/vantrel
dir=$build/demo
sample=$dir/sample.vtrx
mkdir -p "$dir"

step() {
    printf '\n$ %s\n' "$*"
    "$@"
}

echo "== A sample index of 5,000,000 records, each of the 64 tags set with probability 0.1"
step "$tool" create "$sample" --random 5000000 --density 0.1 --seed 2024 --force

echo
echo "== Its header, sizes and verdict"
step "$tool" inspect "$sample"

echo
echo "== Queries"
# Eight tags together are rare (about one record in 10^8), so no five records carry them
# all and the scan reads every record; the fastest of five runs shows the scan speed.
step "$tool" query "$sample" --tags 0,1,2,3,4,5,6,7 -k 5 --repeat 5
# One tag is common: the ten best are found among the first records and the scan stops.
step "$tool" query "$sample" --tags 42 -k 10
# Two tags together come once in a hundred records: it stops after some hundreds.
step "$tool" query "$sample" --tags 3,17 -k 5
step "$tool" query "$sample" --tags 5,9,33 -k 3 --json

echo
echo "== A damaged copy (cut short): inspect names each rule it breaks"
head -c 1000 "$sample" >"$dir/damaged.vtrx"
step "$tool" inspect "$dir/damaged.vtrx" || echo "(exit code $?: the library would refuse it)"
