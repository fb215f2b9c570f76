"""Calibrations: raw columns turned into engineering values, in one native pass over the whole
column without the interpreter lock. Raw values are taken as float64 (integers beyond 2**53
round to the nearest float64); the results are float64 columns."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np

from bitloom_layout import _native


def _column(column: Any) -> np.ndarray:
    values = np.asarray(column)
    if values.dtype.kind not in "biuf":
        raise TypeError(f"a calibration takes a column of numbers, not of dtype {values.dtype}")
    return np.ascontiguousarray(values, dtype=np.float64)


def polynomial(column: Any, coefficients: Sequence[float]) -> np.ndarray:
    """``c[0] + c[1] * x + c[2] * x**2 + ...`` of every value ``x`` of the column, the
    coefficients in rising order of power (as an XTCE PolynomialCalibrator lists its terms)."""
    x = _column(column)
    out = np.empty_like(x)
    _native._polynomial(x, coefficients, out)
    return out.reshape(np.shape(column))


def spline(
    column: Any, points: Iterable[tuple[float, float]], *, order: int = 1, extrapolate: bool = False
) -> np.ndarray:
    """The piecewise function through ``points``, pairs of (raw, calibrated) values with the raw
    values strictly increasing. ``order`` 0 gives the calibrated value of the last point at or
    below each value (flat steps), 1 the straight line between the points on either side.
    Values outside the points' raw range give NaN, or with ``extrapolate`` the end step or the
    end line carried on. NaN gives NaN."""
    pairs = [tuple(point) for point in points]
    if any(len(pair) != 2 for pair in pairs):
        raise ValueError("spline points must be (raw, calibrated) pairs")
    x = _column(column)
    out = np.empty_like(x)
    _native._spline(x, [p[0] for p in pairs], [p[1] for p in pairs], order, extrapolate, out)
    return out.reshape(np.shape(column))
