#!/usr/bin/env bash
# The library runs no code of its own at load or unload: none of its objects has a global
# constructor or destructor (.init_array, .fini_array, .ctors, .dtors), registers an exit
# routine or guards a function-local static, and the linked library holds no
# _GLOBAL__sub_I_/_GLOBAL__sub_D_ function. What the toolchain's start files bring is not
# ours and is not looked at.
# Usage: no_global_constructors.sh NM OBJDUMP LIBRARY OBJECT... (objects may be ;-lists)
set -euo pipefail
nm=$1 objdump=$2 library=$3
shift 3
objects=()
for arg in "$@"; do
    IFS=';' read -r -a parts <<<"$arg"
    objects+=("${parts[@]}")
done
status=0
if [[ ${#objects[@]} -eq 0 ]]; then echo "FAIL: no objects given"; exit 1; fi
for object in "${objects[@]}"; do
    sections=$("$objdump" -h "$object" | awk '{print $2}' |
        grep -E '^\.(init_array|fini_array|ctors|dtors)' || true)
    if [[ -n "$sections" ]]; then
        echo "FAIL: $object has start-up or shut-down sections: $sections"; status=1
    fi
    calls=$("$nm" -u "$object" | awk '{print $NF}' |
        grep -E '^_*(atexit|__cxa_atexit|_onexit|__cxa_guard_acquire)$' || true)
    if [[ -n "$calls" ]]; then
        echo "FAIL: $object refers to $calls"; status=1
    fi
done
functions=$("$nm" "$library" | awk '{print $NF}' | grep -E '_GLOBAL__sub_[ID]_' || true)
if [[ -n "$functions" ]]; then
    echo "FAIL: $library holds global constructors or destructors: $functions"; status=1
fi
[[ $status -eq 0 ]] && echo "PASS: ${#objects[@]} objects and $(basename "$library") have no global constructor or destructor"
exit $status
