"""Side-by-side timing: each case runs its contenders interleaved in one process and reports
ratios, never absolute times alone (these machines are noisy)."""

from __future__ import annotations

import statistics
import timeit
from dataclasses import dataclass
from typing import Callable


@dataclass
class Case:
    title: str
    subject: str  # the contender the ratios are taken against (bitloom's)
    contenders: dict[str, Callable[[], object]]
    goal: str = ""
    rounds: int | None = None  # fewer for cases whose calls take seconds


def _calibrate(fn: Callable[[], object], target: float = 0.02) -> int:
    number = 1
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed >= target:
            return max(1, int(number * target / elapsed))
        number *= 4


def measure(case: Case, rounds: int = 15) -> tuple[dict[str, float], dict[str, float]]:
    """Best time per call of every contender, in seconds, over interleaved rounds; and the
    median over the rounds of each contender's time relative to the subject's in the same
    round. These machines switch between speed states every few seconds: the best times of two
    contenders may come from different states, while a round's two times come from one."""
    numbers = {name: _calibrate(fn) for name, fn in case.contenders.items()}
    best = {name: float("inf") for name in case.contenders}
    ratios: dict[str, list[float]] = {name: [] for name in case.contenders}
    for _ in range(rounds):
        times = {}
        for name, fn in case.contenders.items():
            times[name] = timeit.timeit(fn, number=numbers[name]) / numbers[name]
            best[name] = min(best[name], times[name])
        for name, seconds in times.items():
            ratios[name].append(seconds / times[case.subject])
    return best, {name: statistics.median(values) for name, values in ratios.items()}


def report(cases: list[Case], rounds: int = 15) -> str:
    lines = [
        "| case | contender | ns/call | ratio to bitloom |",
        "|---|---|---:|---:|",
    ]
    for case in cases:
        best, ratios = measure(case, case.rounds or rounds)
        for name, seconds in best.items():
            lines.append(f"| {case.title} | {name} | {seconds * 1e9:.0f} | {ratios[name]:.2f}x |")
        if case.goal:
            lines.append(f"| {case.title} | goal | | {case.goal} |")
    return "\n".join(lines)
