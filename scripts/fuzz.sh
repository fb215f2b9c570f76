#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [MINUTES]   (make fuzz MINUTES=5)
# Coverage-guided fuzzing of pack_parameters, unpack_parameters, every codec function and
# bitloom_layout's Layout (construction, pack, unpack, unpack_many and pack_many), by
# tests/fuzz/target.py, for the given number of minutes, on a build of bitloom instrumented for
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
# The compiler is called through a wrapper that adds the coverage instrumentation after the
# build's own flags, and leaves out two UBSan checks whose handlers the preloaded runtime below
# does not carry in the form this clang calls: vptr (a C++ part of the runtime it lacks) and
# function (renamed in newer runtimes).
mkdir -p build
wrapper=$PWD/build/fuzz-clang++
script=$(printf '#!/bin/sh\nexec "%s" "$@" -fsanitize=fuzzer-no-link -fno-sanitize=vptr,function' "$clangxx")
if [ "$(cat "$wrapper" 2>/dev/null)" != "$script" ]; then
    rm -rf build/fuzz  # built by another compiler or with other flags
    printf '%s\n' "$script" > "$wrapper"
    chmod +x "$wrapper"
fi
scripts/venv.sh "$venv" "" \
    build-dir=build/fuzz cmake.build-type=Debug cmake.define.BITLOOM_SANITIZE=ON \
    cmake.define.CMAKE_CXX_COMPILER="$wrapper"

# atheris ships libFuzzer merged with the AddressSanitizer runtime (which also serves UBSan):
# preloaded, because the interpreter itself is not instrumented.
preload=$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')
[ -e "$preload" ] || missing "atheris's asan_with_fuzzer.so" \
    "It was not found at $preload; reinstall atheris with CLANG_BIN=$clang set."

mkdir -p "$crashes" "$corpus"
saved() { find "$crashes" -type f ! -name README.md | wc -l; }
before=$(saved)
echo "== fuzzing for $minutes minute(s); crashing inputs go to $crashes/"
# libFuzzer stops at the first crash (having saved the input): it is started again on the same
# corpus until the time is up, so that every crashing input of the run is saved.
deadline=$(( $(date +%s) + minutes * 60 ))
while :; do
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || break
    found=$(saved)
    status=0
    LD_PRELOAD=$preload \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$venv/bin/python" tests/fuzz/target.py \
            -max_total_time="$left" -timeout=30 -report_slow_units=30 -rss_limit_mb=4096 -max_len=2048 \
            -artifact_prefix="$crashes/" "$corpus" tests/fuzz/corpus || status=$?
    [ "$status" -eq 0 ] && break
    if [ "$(saved)" -eq "$found" ]; then
        echo "error: the fuzzer stopped (exit status $status) without saving an input; see its output above." >&2
        exit "$status"
    fi
done
after=$(saved)
echo "== fuzzing ended; $((after - before)) new input(s) in $crashes/"
if [ "$after" -gt "$before" ]; then
    echo "   Fix what they show, then replay them: .venv/bin/python -m pytest tests/test_fuzz_replay.py"
    exit 1
fi
