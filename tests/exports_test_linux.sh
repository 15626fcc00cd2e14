#!/usr/bin/env bash
# Linux: libvantrel.so defines exactly the six exports in its dynamic symbol table, and
# nothing else of ours. Usage: exports_test_linux.sh NM LIBRARY
set -euo pipefail
nm=$1 library=$2
expected="Vantrel_CacheHits
Vantrel_CacheMisses
Vantrel_ClearCache
Vantrel_RecordsScanned
Vantrel_TopTags
Vantrel_Warm"
# Symbols the linker itself may define in any shared object.
toolchain='^(_init|_fini|_edata|_end|__bss_start)$'
defined=$("$nm" -D --defined-only "$library" | awk '{print $NF}' | grep -Ev "$toolchain" | sort)
functions=$("$nm" -D --defined-only "$library" | awk '$2 == "T" {print $NF}' | sort)
status=0
if [[ "$defined" != "$expected" ]]; then
    echo "FAIL: dynamic symbols defined by $library:"; echo "$defined"
    echo "expected exactly:"; echo "$expected"
    status=1
fi
if [[ "$functions" != "$expected" ]]; then
    echo "FAIL: the six must be functions (T); found:"; echo "$functions"
    status=1
fi
[[ $status -eq 0 ]] && echo "PASS: exactly the six exports: $(echo $defined)"
exit $status
