"""Calibrations against NumPy's own polynomial and interpolation, at the edges that matter:
the ends of a spline, values between and on its points, NaN, and bad arguments."""

import numpy as np
import pytest

from bitloom_layout import calibrate

X = np.array([-1e6, -3.5, -1, 0, 0.25, 1, 2, 7.75, 1e6, np.nan, np.inf])


@pytest.mark.parametrize(
    "coefficients",
    [[], [4.5], [0.5, 2], [1, -2, 3], [-0.01, 1.5e-3, 0, 2.5e-7, -1e-9]],
)
@pytest.mark.parametrize("dtype", [np.float64, np.int16, np.uint32, np.float32])
def test_polynomial_is_numpys_in_rising_order(coefficients, dtype):
    x = np.array([0, 1, 2, 7, 100, 4000, 30000], dtype=dtype)
    if dtype != np.uint32:
        x = -x
    got = calibrate.polynomial(x, coefficients)
    want = np.polynomial.polynomial.polyval(x.astype(np.float64), coefficients) if coefficients else np.zeros(len(x))
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-300)


def test_polynomial_keeps_the_shape_and_nan():
    x = np.array([[1.0, np.nan], [2.0, 3.0]])
    got = calibrate.polynomial(x, [1, 1])
    assert got.shape == (2, 2)
    np.testing.assert_array_equal(got, [[2.0, np.nan], [3.0, 4.0]])


POINTS = [(-2.0, 10.0), (0.0, 20.0), (1.0, -5.0), (5.0, 3.0)]


def reference(x, points, order, extrapolate):
    raw = np.array([p[0] for p in points])
    cal = np.array([p[1] for p in points])
    out = np.empty(len(x))
    for i, v in enumerate(x):
        if np.isnan(v) or (not extrapolate and not raw[0] <= v <= raw[-1]):
            out[i] = np.nan
            continue
        k = max(int(np.searchsorted(raw, v, side="right")) - 1, 0)
        if order == 0 or len(raw) == 1:
            out[i] = cal[k]
        else:
            k = min(k, len(raw) - 2)
            out[i] = cal[k] + (cal[k + 1] - cal[k]) / (raw[k + 1] - raw[k]) * (v - raw[k])
    return out


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("extrapolate", [False, True])
@pytest.mark.parametrize("points", [POINTS, POINTS[:2], POINTS[:1]])
def test_spline_between_on_and_beyond_its_points(order, extrapolate, points):
    x = np.concatenate([X, [p[0] for p in points], [-2.0 + 1e-12, 4.999]])
    got = calibrate.spline(x, points, order=order, extrapolate=extrapolate)
    np.testing.assert_allclose(got, reference(x, points, order, extrapolate), rtol=1e-15, equal_nan=True)
    # On the points, the calibrated values exactly; linear between them as np.interp has it.
    np.testing.assert_array_equal(calibrate.spline([p[0] for p in points], points, order=order), [p[1] for p in points])
    if order == 1 and len(points) > 1:
        inside = np.linspace(points[0][0], points[-1][0], 101)
        np.testing.assert_allclose(calibrate.spline(inside, points), np.interp(inside, *zip(*points)), rtol=1e-14)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: calibrate.spline([1.0], [(1, 2), (1, 3)]), ValueError, "strictly increasing"),
        (lambda: calibrate.spline([1.0], [(2, 2), (1, 3)]), ValueError, "spline point 1"),
        (lambda: calibrate.spline([1.0], [(np.nan, 2)]), ValueError, "finite"),
        (lambda: calibrate.spline([1.0], []), ValueError, "at least one point"),
        (lambda: calibrate.spline([1.0], [(1, 2, 3)]), ValueError, "pairs"),
        (lambda: calibrate.spline([1.0], [(1, 2)], order=3), ValueError, "spline order 3"),
        (lambda: calibrate.polynomial([1.0], [1, "x"]), TypeError, "coefficients: item 1 is not a number"),
        (lambda: calibrate.polynomial(["a"], [1]), TypeError, "column of numbers"),
    ],
)
def test_bad_calibrations_are_refused(call, error, words):
    with pytest.raises(error, match=words):
        call()


@pytest.mark.parametrize(
    "args, error, words",
    [
        ((np.zeros(3, np.float32), [1], np.zeros(3)), TypeError, "column must be a buffer of float64"),
        ((np.zeros(3), [1], np.zeros(3).astype(">f8")), TypeError, "out must be a buffer of float64"),
        ((np.zeros(3), [1], np.zeros(2)), ValueError, "out holds 2 values, the column 3"),
        ((np.zeros(3), [1], bytes(24)), BufferError, "not writable"),
    ],
)
def test_the_native_pass_checks_its_columns(args, error, words):
    from bitloom_layout import _native

    with pytest.raises(error, match=words):
        _native._polynomial(*args)
