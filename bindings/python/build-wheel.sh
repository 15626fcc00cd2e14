#!/usr/bin/env bash
# Builds the Python package's wheel with a library inside, offline:
#   build-wheel.sh LIBRARY VERSION OUT_DIR [NATIVE]
# LIBRARY is libvantrel.so.1 (a linux_x86_64 wheel) or Vantrel.dll (win_amd64); NATIVE, the
# compiled half _native.abi3.so to carry beside it (Linux). It uses
# Debian's interpreter with python3-build, -wheel and -setuptools, in no isolated
# environment: nothing is downloaded. Prints the wheel's path.
set -euo pipefail
library=$1
version=$2
out=$3
native=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# A copy, so that the source folder gets no build output and carries no library.
mkdir "$stage/vantrel"
cp "$here/pyproject.toml" "$here/setup.py" "$stage/"
cp "$here"/vantrel/*.py "$here"/vantrel/py.typed "$stage/vantrel/"
cp -L "$library" "$stage/vantrel/"
if [[ -n $native ]]; then
    cp "$native" "$stage/vantrel/_native.abi3.so"
fi
mkdir -p "$out"
rm -f "$out"/vantrel-*.whl
if ! VANTREL_VERSION=$version /usr/bin/python3 -m build --no-isolation --wheel \
    --outdir "$out" "$stage" >"$stage/build.log" 2>&1; then
    cat "$stage/build.log" >&2
    exit 1
fi
ls "$out"/vantrel-"$version"-*.whl
