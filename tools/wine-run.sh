#!/usr/bin/env bash
# Runs a Windows test program under Wine: wine-run.sh WINE64 PROGRAM [ARGS...]
#
# Under load, Wine now and then leaves a program that has finished (all its output
# written) hanging at exit. A run that outlives its bound is tried once more, so such a hang
# costs seconds instead of failing the suite; a program that really hangs hangs twice and
# fails. Likewise a run that fails having printed nothing at all: every test program prints
# something, so that is Wine failing to start it (seen under load as a 0.03 s failure), and
# it is tried once more. Only the output of the attempt that counts is passed on, so a test
# listing is never read twice. VANTREL_WINE_RUN_SECONDS lifts the bound for long runs.
#
# A program that an unhandled exception ends may still exit with status 0 under Wine (seen
# with a fault on a thread other than the main one, and with a fault inside the exception
# dispatch, which Wine ends without a report): a run whose output carries Wine's report of
# an unhandled exception fails, whatever its status, and so does a GoogleTest run that
# started its tests and never printed their end.
set -u
wine64=$1
shift
bound=${VANTREL_WINE_RUN_SECONDS:-90}
for arg in "$@"; do
    [[ $arg == --gtest_list_tests ]] && bound=15
done
#
# The program's output goes to files, never straight to the caller's pipes: a Wine
# process the run starts (a service of the prefix) can outlive it and would hold a pipe
# open, so that the caller (ctest reading a test listing) waits for its end.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
    timeout --kill-after=5 "$bound" "$wine64" "$@" </dev/null >"$out" 2>"$err"
    rc=$?
    if [[ $rc -ne 0 && $rc -ne 124 && $rc -ne 137 && ! -s $out && ! -s $err ]]; then
        echo "wine-run: failed with status $rc and no output (attempt $attempt): $*" >&2
        continue
    fi
    if [[ $rc -ne 124 && $rc -ne 137 ]]; then
        cat "$out"
        cat "$err" >&2
        if [[ $rc -eq 0 ]] && grep -q '^wine: Unhandled ' "$out" "$err"; then
            echo "wine-run: an unhandled exception ended the program: $*" >&2
            exit 1
        fi
        if [[ $rc -eq 0 ]] && grep -q '^\[==========\] Running ' "$out" &&
            ! grep -q '^\[==========\] .* ran\.' "$out"; then
            echo "wine-run: the program ended before its tests did: $*" >&2
            exit 1
        fi
        exit "$rc"
    fi
    echo "wine-run: no exit after ${bound} s (attempt $attempt): $*" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
