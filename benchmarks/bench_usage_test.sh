#!/usr/bin/env bash
# vantrel-bench's command line as documented: its exit statuses, --list, and a tiny run of
# each section that checks the query against the baseline before timing anything. Timing
# is not looked at. Usage: bench_usage_test.sh [EMULATOR...] VANTREL_BENCH
set -u
bench=("$@")  # a cross build runs the benchmark through its emulator
failures=0
expect() {  # expect STATUS DESCRIPTION ARGS...
    local want=$1 what=$2
    shift 2
    "${bench[@]}" "$@" >/dev/null 2>&1
    local got=$?
    if [[ $got -ne $want ]]; then
        echo "FAIL: $what: exit status $got, expected $want (${bench[*]} $*)"
        failures=$((failures + 1))
    fi
}
small=(--records 1000 --reps 1 --threads 2)
expect 0 "--help" --help
expect 0 "--list" --list
expect 2 "an unknown option" --nonsense 1
expect 2 "a bad number" --reps many
expect 2 "--only that matches nothing" --only "no such configuration"
expect 2 "a second --only that matches nothing" --only calls --only "no such configuration"
expect 0 "the calls" "${small[@]}" --only "Vantrel_CacheHits"
# Configurations with targets, met or missed: the run itself must succeed. ("stops half
# way" has no /limit target, but the query must still beat the baseline, which a slow
# emulator's run of a tiny file may not.)
for only in "never a full match, maxResults 10" "stops half way" "2 threads at once"; do
    "${bench[@]}" "${small[@]}" --only "$only" >/dev/null 2>&1
    status=$?
    if [[ $status -ne 0 && $status -ne 3 ]]; then
        echo "FAIL: $only: exit status $status"
        failures=$((failures + 1))
    fi
done
if ! "${bench[@]}" --list | grep -qx "  Vantrel_Warm, cached path"; then
    echo "FAIL: --list does not name the calls"
    failures=$((failures + 1))
fi
[[ $failures -eq 0 ]] && echo "PASS"
exit $((failures != 0))
