#!/usr/bin/env bash
# Builds bitloom with AddressSanitizer and UndefinedBehaviorSanitizer into a virtual environment
# of its own and runs the test suite under it. The ASan runtime is preloaded into python (the
# interpreter itself is not instrumented); leak detection is off because the interpreter keeps
# its own allocations alive until exit. PYTHONMALLOC=malloc routes every object through malloc,
# so ASan also sees overruns inside small Python objects. An allocation too large for the
# machine returns NULL, as the plain allocator does, so that the MemoryError paths run instead
# of aborting.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${1:-.venv-asan}
shift $(( $# > 0 ? 1 : 0 ))
scripts/venv.sh "$venv" test \
    build-dir=build/sanitize cmake.build-type=Debug \
    cmake.define.BITLOOM_SANITIZE=ON cmake.define.BITLOOM_WERROR=ON
asan=$(${CXX:-g++} -print-file-name=libasan.so)
ubsan=$(${CXX:-g++} -print-file-name=libubsan.so)
if [ ! -e "$asan" ]; then
    echo "error: the AddressSanitizer runtime (libasan.so) was not found; install g++." >&2
    exit 1
fi
echo "== running the test suite under AddressSanitizer and UBSan"
# BITLOOM_SANITIZED tells the tests that start worker processes (a Dask cluster) that every
# process would carry the sanitizer runtime: they skip, saying so.
BITLOOM_SANITIZED=1 \
LD_PRELOAD="$asan $ubsan" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
