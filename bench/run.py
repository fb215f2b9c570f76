"""Runs every benchmark module of this folder (bench_*.py, each with a cases() function) and
prints one markdown table of ratios. A contender slower than bitloom shows a ratio above 1.

    python bench/run.py [substring ...]   only the modules whose name holds a substring
"""

from __future__ import annotations

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from harness import report  # noqa: E402


def main(argv: list[str]) -> None:
    folder = pathlib.Path(__file__).parent
    cases = []
    for path in sorted(folder.glob("bench_*.py")):
        if argv and not any(word in path.stem for word in argv):
            continue
        cases.extend(importlib.import_module(path.stem).cases())
    print(report(cases))


if __name__ == "__main__":
    main(sys.argv[1:])
