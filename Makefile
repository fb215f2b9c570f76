# Two commands do everything on a fresh machine:
#   make demo   builds bitloom into .venv and runs the example
#   make test   builds bitloom with its test tools into .venv and runs the test suite
# and one more for the sanitizer run:
#   make sanitize   builds with AddressSanitizer and UBSan into .venv-asan and runs the suite
# and one for the wheel users install:
#   make wheel      builds the sdist and a manylinux wheel into dist/, installs the wheel into a
#                   fresh .venv-wheel without compiling anything and runs the suite against it

VENV := .venv
ASAN_VENV := .venv-asan

.PHONY: demo test sanitize wheel bench clean

demo:
	scripts/venv.sh $(VENV) ""
	$(VENV)/bin/python examples/housekeeping.py

test:
	scripts/venv.sh $(VENV) test cmake.define.BITLOOM_WERROR=ON
	$(VENV)/bin/python -m pytest -q


sanitize:
	scripts/sanitize.sh $(ASAN_VENV)

wheel:
	scripts/wheel.sh

bench:
	scripts/venv.sh $(VENV) bench
	$(VENV)/bin/python bench/run.py

clean:
	rm -rf build dist $(VENV) $(ASAN_VENV) .venv-wheel .venv-wheel-tools
