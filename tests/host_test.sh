#!/usr/bin/env bash
# Runs the example host on a small index file written here and checks what it prints.
# Usage: host_test.sh COMMAND... (the host program, with its emulator if any)
set -euo pipefail
file=host-test-$$.vtrx
trap 'rm -f "$file"' EXIT
record() { printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'; printf "$1"'\0\0\0\0\0\0\0'; }
{
    printf 'VTRX\x01\0\0\0''opaque!!''\x03\0\0\0\0\0\0\0''\x18\0\0\0''pad!'
    record '\x01'; record '\x03'; record '\x07'
} >"$file"
[[ $(stat -c %s "$file") -eq 104 ]] || { echo "FAIL: index file not written right"; exit 1; }
output=$("$@" "$file" | tr -d '\r')
expected='records: 3
record 2: score 3
record 1: score 2
record 0: score 1'
if [[ "$output" != "$expected" ]]; then
    echo "FAIL: the host printed:"; echo "$output"; echo "expected:"; echo "$expected"; exit 1
fi
# A missing file: a failing exit status and the status by name.
if err=$("$@" missing-$$.vtrx 2>&1); then echo "FAIL: a missing file succeeded"; exit 1; fi
[[ $err == *"Vantrel_IndexUnavailable (no such file"* ]] || { echo "FAIL: said: $err"; exit 1; }
# A mask that is not hexadecimal: a usage error that says what a mask is.
if err=$("$@" "$file" 0xfz 2>&1); then echo "FAIL: mask 0xfz succeeded"; exit 1; fi
[[ $err == *"MASK must be a nonzero hexadecimal number"*"bit k for tag k"* ]] ||
    { echo "FAIL: said: $err"; exit 1; }
[[ $("$@" "$file" 0x4 | tr -d '\r') == *"record 2: score 1" ]] || { echo "FAIL: mask 0x4"; exit 1; }
echo "PASS: the host printed the expected records"
