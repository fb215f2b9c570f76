#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [MINUTES]   (make fuzz MINUTES=5)
# Coverage-guided fuzzing of pack_parameters, unpack_parameters and every codec function
# (tests/fuzz/target.py) for the given number of minutes, on a build of bitloom instrumented for
# coverage and checked by AddressSanitizer and UBSan. The engine is atheris (libFuzzer for
# Python, from PyPI); the instrumentation needs clang (Debian: clang-14 and libclang-rt-14-dev,
# or newer). Every input that crashes bitloom, or makes it raise an exception it must not, is
# saved in tests/fuzz/crashes/, which the test suite replays (tests/test_fuzz_replay.py). The
# inputs that reached new code are kept in build/fuzz-corpus/ for the next run.
#
# Not part of CI: a run takes minutes and its findings are fixed and replayed by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
venv=${FUZZ_VENV:-.venv-fuzz}
crashes=tests/fuzz/crashes
corpus=build/fuzz-corpus

missing() {
    echo "error: make fuzz needs $1." >&2
    echo "       $2" >&2
    exit 1
}

case $minutes in
    '' | *[!0-9]*) missing "a whole number of minutes" "Run it as: make fuzz MINUTES=5" ;;
esac

# clang: $CLANG_BIN, else clang on PATH, else the newest /usr/lib/llvm-*/bin/clang.
clang=${CLANG_BIN:-}
if [ -z "$clang" ]; then
    clang=$(command -v clang 2>/dev/null || ls -d /usr/lib/llvm-*/bin/clang 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$clang" ] || [ ! -x "$clang" ]; then
    missing "clang, for the coverage instrumentation" \
        "Install it (apt-get install clang-14 libclang-rt-14-dev) or set CLANG_BIN=/path/to/clang."
fi
clangxx=${clang%/*}/$(basename "$clang" | sed 's/^clang/clang++/')
[ -x "$clangxx" ] || missing "clang++ beside $clang" "Install the clang package that provides it."
runtime=$("$clang" -print-resource-dir)/lib/linux
for library in libclang_rt.fuzzer_no_main-x86_64.a libclang_rt.asan-x86_64.so; do
    [ -e "$runtime/$library" ] || missing "$library in $runtime (clang's sanitizer and fuzzer runtimes)" \
        "Install them: apt-get install libclang-rt-$("$clang" -dumpversion | cut -d. -f1)-dev"
done
echo "== fuzzing with $clangxx"

# The interpreter and its virtual environment, with atheris; then bitloom built by clang.
if [ ! -x "$venv/bin/python" ]; then
    python=$(scripts/find-python.sh)
    "$python" -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import atheris' 2>/dev/null; then
    echo "== installing atheris into $venv"
    CLANG_BIN=$clang "$venv/bin/python" -m pip --disable-pip-version-check -q install atheris ||
        missing "atheris from PyPI" "pip could not install it into $venv; see its message above."
fi
scripts/venv.sh "$venv" "" \
    build-dir=build/fuzz cmake.build-type=Debug cmake.define.BITLOOM_SANITIZE=ON \
    cmake.define.CMAKE_CXX_COMPILER="$clangxx" cmake.define.CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link

# atheris ships libFuzzer merged with the AddressSanitizer runtime (which also serves UBSan):
# preloaded, because the interpreter itself is not instrumented.
preload=$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
[ -e "$preload" ] || missing "atheris's asan_with_fuzzer.so" \
    "It was not found at $preload; reinstall atheris with CLANG_BIN=$clang set."

mkdir -p "$crashes" "$corpus"
before=$(find "$crashes" -type f ! -name README.md | wc -l)
echo "== fuzzing for $minutes minute(s); crashing inputs go to $crashes/"
# Fork mode runs the target in child processes and carries on after a crash, a timeout or an
# out-of-memory, so that every such input of the run is saved.
status=0
LD_PRELOAD=$preload \
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$venv/bin/python" tests/fuzz/target.py \
        -max_total_time=$((minutes * 60)) -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -timeout=30 -rss_limit_mb=4096 -max_len=2048 \
        -artifact_prefix="$crashes/" "$corpus" tests/fuzz/corpus || status=$?
after=$(find "$crashes" -type f ! -name README.md | wc -l)
echo "== fuzzing ended (libFuzzer's exit status $status); $((after - before)) new input(s) in $crashes/"
if [ "$after" -gt "$before" ]; then
    echo "   Replay them with: .venv/bin/python -m pytest tests/test_fuzz_replay.py"
    exit 1
fi
