"""IEEE 754 binary16/32/64/128 codecs, checked against struct and numpy where they apply."""

import math
import struct
import warnings
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import bitloom

NAN = float("nan")
INF = float("inf")


def f64_bits(x: float) -> int:
    return int.from_bytes(struct.pack(">d", x), "big")


def f32_from_bits(pattern: int) -> float:
    return struct.unpack(">f", pattern.to_bytes(4, "big"))[0]


def numpy_f16(x: float) -> int:
    """binary16 pattern of x rounded to binary32 first, then to binary16 (numpy's route)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # overflow to infinity is the point
        return int(np.float16(np.float32(x)).view(np.uint16))


def nan_sign_and_quiet(pattern: int, width: int) -> tuple[int, int]:
    fraction_bits = {16: 10, 32: 23, 64: 52}[width]
    return pattern >> (width - 1), (pattern >> (fraction_bits - 1)) & 1


def is_nan16(p: int) -> bool:
    return (p & 0x7C00) == 0x7C00 and (p & 0x3FF) != 0


def is_nan32(p: int) -> bool:
    return (p & 0x7F800000) == 0x7F800000 and (p & 0x7FFFFF) != 0


def is_nan64(p: int) -> bool:
    return (p >> 52) & 0x7FF == 0x7FF and p & ((1 << 52) - 1) != 0


def test_registration_order():
    names = bitloom.__all__
    start = names.index("decode_packed_bcd") + 1
    assert names[start : start + 4] == [f"decode_ieee754_f{w}" for w in (16, 32, 64, 128)]
    start = names.index("encode_packed_bcd") + 1
    assert names[start : start + 4] == [f"encode_ieee754_f{w}" for w in (16, 32, 64, 128)]
    assert bitloom.encode_ieee754_f16.__text_signature__ == "(value)"
    assert bitloom.encode_ieee754_f128.__text_signature__ == "(_value)"
    assert bitloom.decode_ieee754_f128.__text_signature__ == "(value)"


# ---- binary16 encoding ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, pattern",
    [
        (1.0, 0x3C00),
        (-2.0, 0xC000),
        (0.1, 0x2E66),
        (-0.0, 0x8000),
        (0.0, 0x0000),
        (65504.0, 0x7BFF),
        (65519.0, 0x7BFF),  # just below the midpoint to infinity
        (65520.0, 0x7C00),  # the midpoint rounds to even: infinity
        (1e300, 0x7C00),  # infinity after narrowing to binary32
        (-1e300, 0xFC00),
        (65536.0, 0x7C00),
        (INF, 0x7C00),
        (-INF, 0xFC00),
        (2.0**-24, 0x0001),
        (2.0**-25, 0x0000),  # a tie between 0 and the smallest subnormal: even
        (1.5 * 2.0**-25, 0x0001),
        (-(2.0**-26), 0x8000),
        (2.0**-26, 0x0000),
        (3 * 2.0**-25, 0x0002),  # tie between 1 and 2 subnormal steps: even
        (1023 * 2.0**-24, 0x03FF),  # largest subnormal
        (1023.5 * 2.0**-24, 0x0400),  # carry out of the subnormal range
        (6.103515625e-05, 0x0400),
        (1e-45, 0x0000),  # a binary32 subnormal
        (1 + 2.0**-11, 0x3C00),  # tie, to even
        (1 + 3 * 2.0**-11, 0x3C02),  # tie, to even (upwards)
        (1 + 2.0**-11 + 2.0**-30, 0x3C00),  # binary32 first makes it a tie: rounds twice
        (1 + 2.0**-11 + 2.0**-20, 0x3C01),  # above the tie even after binary32
        (2047.25, 0x67FF),
        (2047.5, 0x6800),  # a tie with an odd neighbour: the carry runs into the exponent
        (NAN, 0x7E00),
        (-NAN, 0xFE00),
    ],
)
def test_encode_f16(value, pattern):
    assert bitloom.encode_ieee754_f16(value) == pattern


@pytest.mark.parametrize(
    "fraction, pattern",
    [
        (0x000000, 0x7E00),  # no payload
        (0x3FFFFF, 0x7FFF),  # the payload's top bits are kept
        (0x001FFF, 0x7E00),  # payload only below the kept bits
        (0x200000, 0x7F00),
    ],
)
def test_encode_f16_nan_payload(fraction, pattern):
    # A binary32 NaN built from its pattern, widened by struct; the narrowing keeps the top 22
    # payload bits and sets the quiet bit, then binary16 keeps the top 10 and sets it again.
    value = f32_from_bits(0x7F800000 | fraction | 0x400000)
    assert bitloom.encode_ieee754_f16(value) == pattern | 0x0200
    assert bitloom.encode_ieee754_f16(-value) == pattern | 0x8200


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_encode_f16_agrees_with_numpy(x):
    ours, theirs = bitloom.encode_ieee754_f16(x), numpy_f16(x)
    if math.isnan(x):
        assert is_nan16(ours) and is_nan16(theirs)
        assert nan_sign_and_quiet(ours, 16) == nan_sign_and_quiet(theirs, 16)
    else:
        assert ours == theirs


@given(st.integers(0, 2**32 - 1))
def test_encode_f16_agrees_with_numpy_on_every_binary32_range(pattern):
    # Drawing binary32 patterns spreads the inputs evenly over the exponents, subnormals and
    # the rounding boundaries of binary16 included.
    x = f32_from_bits(pattern)
    ours, theirs = bitloom.encode_ieee754_f16(x), numpy_f16(x)
    if math.isnan(x):
        assert nan_sign_and_quiet(ours, 16) == nan_sign_and_quiet(theirs, 16) == (pattern >> 31, 1)
    else:
        assert ours == theirs


def test_encode_f16_at_every_rounding_boundary():
    # Every midpoint between neighbouring binary16 numbers (65520 between the largest finite
    # number and the next step, 2^16), and the binary32 numbers on either side of it: the ties
    # and near-ties that random inputs almost never reach.
    low = np.arange(0, 0x7C00, dtype=np.uint16).view(np.float16).astype(np.float32)
    high = np.arange(1, 0x7C01, dtype=np.uint16).view(np.float16).astype(np.float32)
    high[-1] = 65536.0
    mid = (low + high) / np.float32(2)  # exact: 12 significant bits at most
    near = [mid, np.nextafter(mid, np.float32(0)), np.nextafter(mid, np.float32(INF))]
    inputs = np.concatenate(near + [-x for x in near])
    with np.errstate(over="ignore"):
        expected = inputs.astype(np.float16).view(np.uint16)
    for x, pattern in zip(inputs.tolist(), expected.tolist()):
        assert bitloom.encode_ieee754_f16(x) == pattern, x


# ---- binary16 decoding ------------------------------------------------------------------------


def test_decode_f16_every_pattern_matches_struct():
    for p in range(0x10000):
        ours = bitloom.decode_ieee754_f16(p)
        theirs = struct.unpack(">e", p.to_bytes(2, "big"))[0]
        if is_nan16(p):
            assert math.isnan(ours) and math.copysign(1, ours) == math.copysign(1, theirs)
            # The 10 fraction bits stand at the top of the binary64 fraction, made quiet.
            bits = f64_bits(ours)
            assert (bits >> 42) & 0x3FF == (p & 0x3FF) | 0x200
            assert bits & ((1 << 42) - 1) == 0
        else:
            assert f64_bits(ours) == f64_bits(theirs), hex(p)


@pytest.mark.parametrize(
    "pattern, value",
    [
        (0x3C00, 1.0),
        (0x7BFF, 65504.0),
        (0x0001, 5.960464477539063e-08),
        (0x8000, -0.0),
        (0x7C00, INF),
        (0xFC00, -INF),
        (0x13C00, 1.0),  # bits above 15 are ignored
        (0xFFFFFFFFFFFF3C00, 1.0),
    ],
)
def test_decode_f16(pattern, value):
    assert f64_bits(bitloom.decode_ieee754_f16(pattern)) == f64_bits(value)


def test_f16_round_trip_every_pattern():
    for p in range(0x10000):
        if not is_nan16(p):
            assert bitloom.encode_ieee754_f16(bitloom.decode_ieee754_f16(p)) == p


# ---- binary32 and binary64 ----------------------------------------------------------------------


def struct_f32_pattern(x: float) -> int:
    """binary32 pattern of x by struct, with the infinity that struct refuses to produce."""
    try:
        return int.from_bytes(struct.pack(">f", x), "big")
    except OverflowError:
        return 0xFF800000 if x < 0 else 0x7F800000


@pytest.mark.parametrize(
    "value, pattern",
    [
        (1.0, 0x3F800000),
        (0.1, 0x3DCCCCCD),
        (1e300, 0x7F800000),
        (-1e300, 0xFF800000),
        (-0.0, 0x80000000),
        (float.fromhex("0x1.FFFFFEFFFFFFFp127"), 0x7F7FFFFF),  # below the midpoint to 2^128
        (float.fromhex("0x1.FFFFFFp127"), 0x7F800000),  # the midpoint itself: infinity (even)
        (1e-46, 0x00000000),  # below half the smallest subnormal
        (1.401298464324817e-45, 0x00000001),
        (NAN, 0x7FC00000),
        (2**24 + 1, 0x4B800000),  # an int, converted to a float then narrowed
    ],
)
def test_encode_f32(value, pattern):
    assert bitloom.encode_ieee754_f32(value) == pattern


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_encode_f32_agrees_with_struct(x):
    ours, theirs = bitloom.encode_ieee754_f32(x), struct_f32_pattern(x)
    if math.isnan(x):
        assert nan_sign_and_quiet(ours, 32) == nan_sign_and_quiet(theirs, 32)
    else:
        assert ours == theirs


@given(st.integers(0, 2**64 - 1))
def test_decode_f32_agrees_with_struct(value):
    ours = bitloom.decode_ieee754_f32(value)  # only the low 32 bits count
    pattern = value & 0xFFFFFFFF
    theirs = f32_from_bits(pattern)
    if is_nan32(pattern):
        assert math.isnan(ours) and math.copysign(1, ours) == math.copysign(1, theirs)
    else:
        assert f64_bits(ours) == f64_bits(theirs)
        assert bitloom.encode_ieee754_f32(ours) == pattern


@pytest.mark.parametrize(
    "value, pattern",
    [
        (1.0, 0x3FF0000000000000),
        (-2.0, 13835058055282163712),
        (-0.0, 0x8000000000000000),
        (INF, 0x7FF0000000000000),
        (5e-324, 0x0000000000000001),
    ],
)
def test_encode_f64(value, pattern):
    assert bitloom.encode_ieee754_f64(value) == pattern


@given(st.floats(allow_nan=True, allow_infinity=True))
def test_encode_f64_agrees_with_struct(x):
    assert bitloom.encode_ieee754_f64(x) == f64_bits(x)


@given(st.integers(0, 2**64 - 1))
def test_decode_f64_agrees_with_struct(pattern):
    ours = bitloom.decode_ieee754_f64(pattern)
    theirs = struct.unpack(">d", pattern.to_bytes(8, "big"))[0]
    if is_nan64(pattern):
        assert math.isnan(ours) and math.copysign(1, ours) == math.copysign(1, theirs)
    else:
        assert f64_bits(ours) == pattern
        assert bitloom.encode_ieee754_f64(ours) == pattern


# ---- binary128 -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "pattern, value",
    [
        (0x3FFF0000000000000000000000000000, 1.0),
        (0xC0000000000000000000000000000000, -2.0),
        (0x7FFF0000000000000000000000000000, INF),
        (0xFFFF0000000000000000000000000000, -INF),
        (0x80000000000000000000000000000001, -0.0),  # a subnormal: not kept
        (0x00000000000000000000000000000000, 0.0),
        (0x3C000000000000000000000000000000, 0.0),  # a binary64 subnormal: flushed
        (0xBC000000000000000000000000000000, -0.0),
        (0x3C010000000000000000000000000000, 2.2250738585072014e-308),
        (0x43FEFFFFFFFFFFFFFFFFFFFFFFFFFFFF, 1.7976931348623157e308),
        (0x43FF0000000000000000000000000000, INF),
        (0xC3FF0000000000000000000000000000, -INF),
        (0x3FFF0000000000001000000000000000, 1.0000000000000002),
        (0x3FFF0000000000000FFFFFFFFFFFFFFF, 1.0),  # truncated, not rounded
        (0xBFFF0000000000000FFFFFFFFFFFFFFF, -1.0),  # toward zero for negatives too
    ],
)
def test_decode_f128(pattern, value):
    assert f64_bits(bitloom.decode_ieee754_f128(pattern)) == f64_bits(value)


@pytest.mark.parametrize(
    "pattern",
    [0x7FFF8000000000000000000000000000, 0xFFFF8000000000000000000000000000,
     0xFFFF0000000000000000000000000001, 0x7FFF0000000000010000000000000000],
)
def test_decode_f128_nan_is_positive_and_quiet(pattern):
    assert f64_bits(bitloom.decode_ieee754_f128(pattern)) == 0x7FF8000000000000


@given(st.integers(0, 2**128 - 1))
def test_decode_f128_truncates_toward_zero(pattern):
    sign = -1 if pattern >> 127 else 1
    exponent = (pattern >> 112) & 0x7FFF
    fraction = pattern & ((1 << 112) - 1)
    result = bitloom.decode_ieee754_f128(pattern)
    if exponent == 0x7FFF:
        assert math.isnan(result) if fraction else result == sign * INF
        return
    assert math.copysign(1, result) == sign
    if exponent == 0 or exponent < 16383 - 1022:
        assert result == 0
    elif exponent > 16383 + 1023:
        assert math.isinf(result)
    else:
        exact = (1 + Fraction(fraction, 2**112)) * Fraction(2) ** (exponent - 16383)
        magnitude = abs(result)
        assert Fraction(magnitude) <= exact < Fraction(math.nextafter(magnitude, INF))


# ---- arguments --------------------------------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 1.0


class IndexLike:
    def __index__(self):
        return 0x3C00


def test_encoders_accept_numbers():
    assert bitloom.encode_ieee754_f16(FloatLike()) == 0x3C00
    assert bitloom.encode_ieee754_f16(1) == 0x3C00
    assert bitloom.encode_ieee754_f32(True) == 0x3F800000
    assert bitloom.encode_ieee754_f64(value=FloatLike()) == 0x3FF0000000000000
    assert bitloom.decode_ieee754_f16(IndexLike()) == 1.0
    assert bitloom.decode_ieee754_f16(value=0x3C00) == 1.0


@pytest.mark.parametrize(
    "function, argument, exception, message",
    [
        (bitloom.encode_ieee754_f16, "1.0", TypeError, "argument 'value': "),
        (bitloom.encode_ieee754_f32, None, TypeError, "argument 'value': "),
        (bitloom.encode_ieee754_f64, 10**400, OverflowError, ""),
        (bitloom.encode_ieee754_f16, 10**400, OverflowError, ""),
        (bitloom.encode_ieee754_f128, "x", TypeError, "argument '_value': "),
        (bitloom.encode_ieee754_f128, 10**400, OverflowError, ""),
        (bitloom.decode_ieee754_f16, 1.0, TypeError, "argument 'value': "),
        (bitloom.decode_ieee754_f32, -1, OverflowError, ""),
        (bitloom.decode_ieee754_f64, 2**64, OverflowError, ""),
        (bitloom.decode_ieee754_f128, -1, ValueError, ""),
        (bitloom.decode_ieee754_f128, 2**128, OverflowError, "Python int larger than 128 bits"),
        (bitloom.decode_ieee754_f128, "x", TypeError, "argument 'value': "),
    ],
)
def test_argument_conversion_failures(function, argument, exception, message):
    with pytest.raises(exception) as info:
        function(argument)
    assert str(info.value).startswith(message)


def test_decode_f128_takes_the_whole_128_bit_range():
    assert math.isnan(bitloom.decode_ieee754_f128(2**128 - 1))
    assert bitloom.decode_ieee754_f128(IndexLike()) == 0.0


@pytest.mark.parametrize("value", [1.0, 0, -INF, NAN, 1e308, FloatLike()])
def test_encode_f128_converts_then_refuses(value):
    with pytest.raises(NotImplementedError) as info:
        bitloom.encode_ieee754_f128(value)
    assert info.value.args == ("IEEE 754 f128 encoding not yet implemented",)
    with pytest.raises(NotImplementedError):
        bitloom.encode_ieee754_f128(_value=value)
