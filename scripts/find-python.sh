#!/usr/bin/env bash
# Prints the path of a Python interpreter of version 3.13 or later that actually runs and can
# create virtual environments. Looks at $PYTHON first, then names on PATH, then pyenv's versions,
# then the usual system locations. Exits 1 with a message when there is none.
set -u

works() {
    "$1" -c 'import sys, venv; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1
}

candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
for name in python3.13 python3.14 python3.15 python3 python; do
    path=$(command -v "$name" 2>/dev/null) && candidates+=("$path")
done
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for dir in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -t. -k2,2nr -k3,3nr); do
    candidates+=("$dir/bin/python3")
done
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.14 /usr/local/bin/python3.14)

for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && works "$candidate"; then
        "$candidate" -c 'import sys; print(sys.executable)'
        exit 0
    fi
done

echo "error: bitloom needs Python 3.13 or later with the venv module, and none was found." >&2
echo "       Looked at \$PYTHON, python3.13/python3 on PATH, pyenv versions under $root," >&2
echo "       and /usr/bin/python3.13. Install one (for example: apt-get install python3.13" >&2
echo "       python3.13-venv python3.13-dev) or set PYTHON=/path/to/python3.13." >&2
exit 1
