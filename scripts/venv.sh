#!/usr/bin/env bash
# Usage: scripts/venv.sh DIR EXTRAS [pip config settings...]
# Creates (or reuses) the virtual environment DIR with a Python of 3.13 or later, installs the
# build tools, then builds and installs bitloom from this checkout with the given extras.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
extras=$2
shift 2

if [ ! -x "$dir/bin/python" ] || ! "$dir/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 13))' 2>/dev/null; then
    python=$(scripts/find-python.sh)
    echo "== creating $dir with $python"
    rm -rf "$dir"
    "$python" -m venv "$dir"
fi
pip=("$dir/bin/python" -m pip --disable-pip-version-check -q)
# setuptools builds the test tools that the package index serves only as source (ibm2ieee),
# since bitloom itself is installed without build isolation.
"${pip[@]}" install "scikit-build-core>=0.10" ninja "numpy>=2.0" setuptools
command -v cmake >/dev/null 2>&1 || "${pip[@]}" install cmake
settings=()
for setting in "$@"; do settings+=(--config-settings="$setting"); done
echo "== building and installing bitloom into $dir"
"${pip[@]}" install --no-build-isolation "${settings[@]}" ".${extras:+[$extras]}"
