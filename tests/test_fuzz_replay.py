"""The fuzzer's saved inputs, replayed: every input that `make fuzz` found crashing bitloom
(tests/fuzz/crashes/) and the seeds of its corpus (tests/fuzz/corpus/) go through the same
target function. The target raises when bitloom raises an exception its function must never
raise; under `make sanitize` a memory fault anywhere on the way aborts the run."""

import importlib.util
import pathlib

import pytest

FUZZ = pathlib.Path(__file__).parent / "fuzz"
_spec = importlib.util.spec_from_file_location("fuzz_target", FUZZ / "target.py")
target = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(target)

SAVED = sorted(
    path
    for folder in ("crashes", "corpus")
    for path in (FUZZ / folder).iterdir()
    if path.is_file() and path.name != "README.md"
)


@pytest.mark.parametrize("path", SAVED, ids=[f"{p.parent.name}/{p.name}" for p in SAVED])
def test_a_saved_input(path):
    target.one_input(path.read_bytes())
