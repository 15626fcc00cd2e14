#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (one a line; # starts a comment)
# that are missing. Usage: ensure-packages.sh LIST...
# As root it runs apt-get; otherwise it prints the install line and fails.
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: $0 LIST..." >&2; exit 2; }
missing=()
while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < <(cat "$@")
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
