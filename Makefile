# Two commands do everything on a fresh machine:
#   make demo   builds bitloom into .venv and runs the example
#   make test   builds bitloom with its test tools into .venv and runs the test suite
# and one more for the sanitizer run:
#   make sanitize   builds with AddressSanitizer and UBSan into .venv-asan and runs the suite
# Fuzzing, by hand and never in CI (it needs clang; the script says what else is missing):
#   make fuzz MINUTES=5   fuzzes the packet entries, the codec functions and bitloom_layout's
#                         Layout, saving crashing inputs in tests/fuzz/crashes/ for the suite
#                         to replay

VENV := .venv
ASAN_VENV := .venv-asan
MINUTES ?= 5
# demo and test build with the same settings, so that one after the other reuses the build.
BUILD := cmake.define.BITLOOM_WERROR=ON

.PHONY: demo test sanitize fuzz fuzz-native bench wheel clean

demo:
	scripts/venv.sh $(VENV) "" $(BUILD)
	$(VENV)/bin/python examples/housekeeping.py

test:
	scripts/venv.sh $(VENV) test $(BUILD)
	$(VENV)/bin/python -m pytest -q


sanitize:
	scripts/sanitize.sh $(ASAN_VENV)

fuzz:
	scripts/fuzz.sh $(MINUTES)

# The pure core alone (no Python), against naive reference code; by hand, needs clang.
fuzz-native:
	scripts/fuzz_native.sh $(MINUTES)

bench:
	scripts/venv.sh $(VENV) bench $(BUILD)
	$(VENV)/bin/python bench/run.py

# make wheel builds the sdist and a manylinux wheel into dist/, installs the wheel into a fresh
# .venv-wheel without compiling anything and runs the test suite against it.
wheel:
	scripts/wheel.sh

clean:
	rm -rf build dist $(VENV) $(ASAN_VENV) .venv-fuzz .venv-wheel .venv-wheel-tools
