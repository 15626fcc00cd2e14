#!/usr/bin/env bash
# Installs the Debian packages named in the given lists that are missing.
#   ensure-packages.sh [--for TARGET] LIST...
# A list has a package a line, optionally followed by the make targets that need it; # starts
# a comment. With --for, a package that names targets is taken only if TARGET is among
# them. As root it runs apt-get; otherwise it prints the install line and fails. Off
# Debian (no dpkg-query) it checks nothing: the lists say what to install.
set -euo pipefail
target=
if [[ ${1:-} == --for ]]; then
    target=${2:?--for needs a target}
    shift 2
fi
[[ $# -gt 0 ]] || { echo "usage: $0 [--for TARGET] LIST..." >&2; exit 2; }
if ! command -v dpkg-query >/dev/null; then
    echo "Not a Debian system: no packages checked (see $*${target:+, lines for $target})" >&2
    exit 0
fi
missing=()
while read -r pkg targets; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if [[ -n "$target" && -n "$targets" && " $targets " != *" $target "* ]]; then
        continue
    fi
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
