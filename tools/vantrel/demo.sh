#!/usr/bin/env bash
# `make demo`: the vantrel tool end to end. A large random index is made, checked and
# queried; then a small catalogue with tag names and record keys goes from text to answers
# and to a picture of its tags. Every step says what its lines mean.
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
# What the lines above mean, set off from the tool's own output.
explain() {
    printf '%s\n' "$@" | sed 's/^/  | /'
}
heading() {
    printf '\n== %s\n' "$*"
}

heading "1. A sample index: 5,000,000 records, each of the 64 tags set with probability 0.1"
step "$tool" create "$sample" --random 5000000 --density 0.1 --seed 2024 --force
explain "created: the records and bytes written (32 + 24 per record) and how fast." \
    "random tags: the probability as used (to the nearest 1/65536) and the seed; the same" \
    "seed gives the same file on Linux and Windows."

heading "2. What the file holds and whether the library takes it"
step "$tool" inspect "$sample"
explain "header: each field of the 32-byte header, at its offset." \
    "expected size / actual size: the file must be exactly 32 + 24 x records bytes." \
    "verdict: every rule of the format passes; library: the library itself loads it." \
    "sidecar: none, so tags are numbers 0 to 63 and records have no keys (see step 6)."

heading "3. A query that reads every record"
# Eight tags together are rare (about one record in 10^8), so no five records carry them
# all and the scan reads every record; the fastest of five runs shows the scan speed.
step "$tool" query "$sample" --tags 0,1,2,3,4,5,6,7 -k 5 --repeat 5
explain "Each row: its rank, the record's ordinal (its position in the file, from 0), its" \
    "score (how many of the 8 tags it carries) and which of them." \
    "scanned: the records one run read, here all of them, and how fast; --repeat shows the" \
    "fastest of 5 runs (each reads the same records)." \
    "load: Vantrel_Warm opening, checking and mapping the file, once per process: it" \
    "costs this much on the first query only, and nothing on the next ones."

heading "4. Queries that stop early"
# One tag is common: the ten best are found among the first records and the scan stops.
step "$tool" query "$sample" --tags 42 -k 10
# Two tags together come once in a hundred records: it stops after some hundreds.
step "$tool" query "$sample" --tags 3,17 -k 5
explain "stopped early: once -k records carry every tag asked for, no later record can rank" \
    "above them, so the scan ends there: dozens or hundreds of records read, not 5,000,000."

heading "5. The same as data"
step "$tool" query "$sample" --tags 5,9,33 -k 3 --json
explain "--json prints one JSON object whatever happens, errors included: \"ok\", then the" \
    "results and the scan's figures (docs/cli.md gives every command's schema)."

heading "6. A catalogue with names and keys"
# 100,000 packages, each with a key and tags by name; some tags are common, most rare.
catalogue=$dir/catalogue.txt
awk 'BEGIN {
    split("python,web,cli,library,documentation,games,graphics,audio,network,database," \
          "science,editor,español,日本語,fonts,translations,server,desktop,tests,kernel", names, ",")
    srand(7)
    for (i = 1; i <= 100000; i++) {
        line = ""
        for (k = 1; k <= 20; k++)
            if (rand() < 0.6 / k) line = line (line == "" ? "" : ", ") names[k]
        printf "pkg-%06d\t%s\n", i, line
    }
}' >"$catalogue"
step head -n 3 "$catalogue"
explain "One record per line: its key, a tab, then its tags by name, separated by commas."
step "$tool" create "$dir/catalogue.vtrx" --from "$catalogue" --tag-names --key-format text --force
explain "--tag-names: names get bits in order of first appearance (--tags-file NAMES fixes" \
    "them instead); --key-format text: each key goes into the record's 16 bytes that the" \
    "library never reads. The names and the key format go into a small sidecar:"
step cat "$dir/catalogue.vtrx.meta.json"
step "$tool" query "$dir/catalogue.vtrx" --tags "python,web,日本語" -k 5
explain "Tags asked for by name; each result shows its key and the tags it matched by name."
step "$tool" query "$dir/catalogue.vtrx" --tags pyhton || explain "(exit code $?: a usage error)"
explain "A name the file does not have: the closest names it does have."

heading "7. A picture of the catalogue's tags"
step "$tool" stats "$dir/catalogue.vtrx"
explain "For each tag, most frequent first: the records that carry it, their share, and a" \
    "bar scaled to the most frequent; then how many records carry 0, 1, 2, ... tags." \
    "read: stats reads the file once, from a mapping, after the same checks as inspect."

heading "8. A damaged copy (cut short): inspect names each rule it breaks"
head -c 1000 "$sample" >"$dir/damaged.vtrx"
step "$tool" inspect "$dir/damaged.vtrx" || explain "(exit code $?: the library would refuse it)"

heading "What to try next"
explain "Your own data: one line per record, \"KEY<TAB>tag, tag, ...\", then" \
    "  $tool create mine.vtrx --from mine.txt --tag-names --key-format text" \
    "  $tool stats mine.vtrx" \
    "  $tool query mine.vtrx --tags NAME,NAME -k 20" \
    "Add --json to any command for one JSON object; $tool help COMMAND for its options." \
    "The files of this demo are in $dir; docs/cli.md describes every command."
