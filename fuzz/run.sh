#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, starting from the committed
# corpus. New inputs go to BUILD/corpus/<target> (the committed corpus is only read); a
# crash or a failed check leaves its input in BUILD/artifacts/ and fails the run.
# Usage: fuzz/run.sh BUILD SECONDS
set -euo pipefail
build=$(realpath "$1")
seconds=$2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
mkdir -p "$build/artifacts"
status=0
for target in "$build"/bin/*_fuzzer; do
    name=$(basename "$target")
    work="$build/corpus/$name"
    mkdir -p "$work"
    echo "== $name: $seconds s"
    log="$build/artifacts/$name.log"
    # Inputs are mutated in proportion to how fast they run (a file of thousands of records
    # costs as much as a hundred small ones and seldom reaches more), and only the ten
    # rarest features are tracked, not a hundred: 16 000 to 17 000 inputs/s against 13 000.
    if ! "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -entropic_scale_per_exec_time=1 -entropic_number_of_rarest_features=10 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
        "$work" "$seeds" >"$log" 2>&1; then
        status=1
        tail -n 40 "$log"
        echo "== $name FAILED (log: $log)"
        continue
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
        "$log" || true
    echo "== $name: corpus $(find "$work" -type f | wc -l) inputs"
done
# A target that crashed left its scratch folder behind.
for scratch in /dev/shm/vantrel-fuzz-* "${TMPDIR:-/tmp}"/vantrel-fuzz-*; do
    [[ -d "$scratch" ]] && ! kill -0 "${scratch##*-}" 2>/dev/null && rm -rf "$scratch"
done
exit $status
