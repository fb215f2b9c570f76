"""Runs every benchmark module of this folder (bench_*.py, each with a cases() function) and
prints one markdown table of ratios, then a table of the measures (memory) of the modules that
have a measures() function. A contender slower than bitloom shows a ratio above 1.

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
    measures = []
    for path in sorted(folder.glob("bench_*.py")):
        if argv and not any(word in path.stem for word in argv):
            continue
        module = importlib.import_module(path.stem)
        cases.extend(module.cases())
        measures.extend(getattr(module, "measures", list)())
    print(report(cases))
    if measures:
        print("\n| measure | value | goal |\n|---|---:|---|")
        for title, value, goal in measures:
            print(f"| {title} | {value} | {goal} |")


if __name__ == "__main__":
    main(sys.argv[1:])
