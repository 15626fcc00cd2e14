#!/usr/bin/env bash
# Boots the Wine prefix the Windows tests run in and keeps its server up while they run,
# so that no test pays for starting either. Usage: wine-prefix.sh PREFIX [SECONDS]
set -euo pipefail
export WINEPREFIX=$(realpath -m "$1") WINEDEBUG=-all
linger=${2:-120}
mkdir -p "$WINEPREFIX"
# wineserver -p exits 2 when a server already runs for this prefix; that one stays up.
keep_server() { /usr/lib/wine/wineserver -p"$linger" || [[ $? -eq 2 ]]; }
keep_server
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
fi
keep_server
