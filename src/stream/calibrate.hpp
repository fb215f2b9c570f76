// Calibrations: a raw column of numbers turned into engineering values, one pass over the whole
// column. No Python here; the passes read and write plain memory and run without the
// interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitloom::stream {

// out[i] = c[0] + c[1] * x[i] + c[2] * x[i]^2 + ..., by Horner's rule in double. `out` may be `x`.
void polynomial(const double* x, std::uint64_t count, const double* coefficients, std::size_t terms,
                double* out) noexcept;

// A piecewise function through `points` points (raw[k], calibrated[k]), raw strictly increasing
// (the caller makes sure). Order 0: the calibrated value of the last point at or below x (flat
// steps); order 1: the straight line between the points on either side of x. A raw value
// outside [raw[0], raw[points - 1]] gives NaN, or with `extrapolate` the end step (order 0) or
// the end segment's line (order 1) carried on. NaN gives NaN. `out` may be `x`.
void spline(const double* x, std::uint64_t count, const double* raw, const double* calibrated,
            std::size_t points, int order, bool extrapolate, double* out) noexcept;

}  // namespace bitloom::stream
