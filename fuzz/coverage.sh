#!/usr/bin/env bash
# Line coverage of src/ reached by the committed corpus: runs every input of fuzz/corpus
# once through a coverage build of the fuzz target (clang source-based coverage), then
# prints the lines of each file of src/ it compiled, and src/query/ as a whole.
# Usage: fuzz/coverage.sh BUILD
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
profraw="$build/corpus.profraw"
profdata="$build/corpus.profdata"
rm -f "$profraw" "$profdata"
LLVM_PROFILE_FILE="$profraw" "$build/bin/index_fuzzer" -runs=0 "$here/corpus" \
    >"$build/coverage-run.log" 2>&1 || { tail -n 20 "$build/coverage-run.log"; exit 1; }
llvm-profdata merge -sparse "$profraw" -o "$profdata"
cd "$root"
mapfile -t sources < <(find src -name '*.cpp' -o -name '*.h' | sort)
mapfile -t query < <(find src/query -name '*.cpp' -o -name '*.h' | sort)
# llvm-cov's report cut to its line columns (the 8th to 10th): file, lines, missed, covered.
report() {
    llvm-cov report "$build/bin/index_fuzzer" -instr-profile="$profdata" "$@" | awk '
        $1 != "Filename" && $8 ~ /^[0-9]+$/ {
            sub(/.*\/src\//, "", $1)
            printf "%-40s %6s %6s %8s\n", $1, $8, $9, $10
        }'
}
echo "== lines of src/ covered by fuzz/corpus ($(find "$here/corpus" -type f | wc -l) inputs)"
printf "%-40s %6s %6s %8s\n" file lines missed covered
report "${sources[@]}"
report "${query[@]}" | awk '$1 == "TOTAL" { printf "%-40s %6s %6s %8s\n", "src/query/", $2, $3, $4 }'
