#!/usr/bin/env bash
# Usage: scripts/fuzz_native.sh [MINUTES]   (make fuzz-native MINUTES=5)
# Coverage-guided fuzzing of the pure core (src/codec, src/bits) with no Python at all: the
# libFuzzer target tests/fuzz/native/codecs.cpp checks the codecs against naive reference code.
# Needs clang with its fuzzer and sanitizer runtimes (Debian: clang-14 libclang-rt-14-dev).
# Inputs that fail are written to build/native-fuzz/ as crash-* files. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
case $minutes in
    '' | *[!0-9]*) echo "error: run it as: make fuzz-native MINUTES=5" >&2; exit 1 ;;
esac
clangxx=${CLANGXX_BIN:-$(command -v clang++ 2>/dev/null || ls /usr/bin/clang++-* 2>/dev/null | sort -V | tail -n 1 || true)}
if [ -z "$clangxx" ] || [ ! -x "$clangxx" ]; then
    echo "error: make fuzz-native needs clang++ (apt-get install clang-14 libclang-rt-14-dev)," >&2
    echo "       or CLANGXX_BIN=/path/to/clang++." >&2
    exit 1
fi
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build/native-fuzz "${generator[@]}" -DBITLOOM_NATIVE_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$clangxx" >/dev/null
cmake --build build/native-fuzz
mkdir -p build/native-fuzz-corpus
echo "== fuzzing the pure core for $minutes minutes"
cd build/native-fuzz
./bitloom_fuzz_codecs -max_total_time=$((minutes * 60)) -max_len=1024 ../native-fuzz-corpus
