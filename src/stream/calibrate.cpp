/*
 * Implements the two column calibrations: a polynomial by Horner's rule and a step or
 * straight-line spline through sorted points. Each loop reads x[i] before writing out[i], so `out`
 * may alias `x`.
 */
#include "stream/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bitloom::stream {

void polynomial(const double* x, std::uint64_t count, const double* coefficients, std::size_t terms,
                double* out) noexcept {
    // With no terms every output is 0, and the coefficients are never read.
    if (terms == 0) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const double top = coefficients[terms - 1];
    for (std::uint64_t i = 0; i < count; ++i) {
        const double value = x[i];
        double sum = top;
        // For c = {1, 2, 3} and x = 2 the sum runs 3, 3*2+2 = 8, 8*2+1 = 17.
        for (std::size_t k = terms - 1; k-- > 0;) sum = sum * value + coefficients[k];
        out[i] = sum;
    }
}

void spline(const double* x, std::uint64_t count, const double* raw, const double* calibrated,
            std::size_t points, int order, bool extrapolate, double* out) noexcept {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Both ends are read unchecked, so `points` must be at least 1.
    const double low = raw[0];
    const double high = raw[points - 1];
    for (std::uint64_t i = 0; i < count; ++i) {
        const double value = x[i];
        if (std::isnan(value) || ((value < low || value > high) && !extrapolate)) {
            out[i] = kNaN;
            continue;
        }
        // The last point at or below the value (the first point for a value below them all).
        const std::size_t at = static_cast<std::size_t>(
            std::max<std::ptrdiff_t>(std::upper_bound(raw, raw + points, value) - raw - 1, 0));
        if (order == 0 || points == 1) {
            out[i] = calibrated[at];
            continue;
        }
        // The segment the value falls in, the end segments carried on beyond the points.
        const std::size_t left = std::min(at, points - 2);
        const double slope = (calibrated[left + 1] - calibrated[left]) / (raw[left + 1] - raw[left]);
        // An exact hit on the right point gives its calibrated value rather than the line's
        // rounded result.
        out[i] = value == raw[left + 1] ? calibrated[left + 1] : calibrated[left] + slope * (value - raw[left]);
    }
}

}  // namespace bitloom::stream
