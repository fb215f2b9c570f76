"""The legacy float formats of bitloom_layout (IEEE 754-1985 f32/f64/f80, MIL-STD-1750A, DEC,
IBM, TI) and binary128 from binary64, through encode_float and decode_float.

The reference models below are written from the format descriptions alone: decoders as an
integer mantissa times a power of two, evaluated exactly (fractions.Fraction, or numpy's ldexp
where every value is a binary64), and encoders as an exact nearest-even search with Fraction.
numpy.longdouble (x87) and ibm2ieee serve as oracles that no one here wrote."""

import math
import random
import struct
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitloom
from bitloom_layout import decode_float, encode_float

BOTH, DECODE, ENCODE, RAISES = "both", "decode", "encode", "raises"


def bits(x: float) -> int:
    return int.from_bytes(struct.pack(">d", x), "big")


def from_bits(pattern: int) -> float:
    return struct.unpack(">d", pattern.to_bytes(8, "big"))[0]


nan_bits = from_bits

WIDTH = {
    "ieee754_1985_f32": 32, "ieee754_1985_f64": 64, "ieee754_1985_f80": 80,
    "mil_std_1750a_f32": 32, "mil_std_1750a_f48": 48, "dec_f32": 32, "dec_f64": 64,
    "ibm_f32": 32, "ibm_f64": 64, "ti_f32": 32, "ti_f40": 40, "ieee754_f128": 128,
}
# The name of each format without IEEE infinities and NaN, as its error messages give it.
FMT = {
    "mil_std_1750a_f32": "MIL-STD-1750A f32", "mil_std_1750a_f48": "MIL-STD-1750A f48",
    "dec_f32": "DEC f32", "dec_f64": "DEC f64", "ibm_f32": "IBM f32", "ibm_f64": "IBM f64",
    "ti_f32": "TI f32", "ti_f40": "TI f40",
}

# (encoding, pattern, direction, value): BOTH means decode(pattern) == value and
# encode(value) == pattern; RAISES means encoding the value raises ValueError.
VECTORS = [
    # ieee754_1985_f32
    ("ieee754_1985_f32", 0x3F800000, BOTH, 1.0),
    ("ieee754_1985_f32", 0xC0000000, BOTH, -2.0),
    ("ieee754_1985_f32", 0x3DCCCCCD, ENCODE, 0.1),
    ("ieee754_1985_f32", 0x3DCCCCCD, DECODE, 0.10000000149011612),
    ("ieee754_1985_f32", 0x7F7FFFFF, BOTH, 3.4028234663852886e+38),
    ("ieee754_1985_f32", 0x00800000, BOTH, 1.1754943508222875e-38),
    ("ieee754_1985_f32", 0x00000001, BOTH, 1.401298464324817e-45),
    ("ieee754_1985_f32", 0x80000000, BOTH, -0.0),
    ("ieee754_1985_f32", 0x7F800000, BOTH, float('inf')),
    ("ieee754_1985_f32", 0x7F800000, ENCODE, 1e+300),
    ("ieee754_1985_f32", 0x7FC00000, BOTH, nan_bits(0x7FF8000000000000)),
    # ieee754_1985_f64
    ("ieee754_1985_f64", 0x3FF0000000000000, BOTH, 1.0),
    ("ieee754_1985_f64", 0xC000000000000000, BOTH, -2.0),
    ("ieee754_1985_f64", 0x3FB999999999999A, BOTH, 0.1),
    ("ieee754_1985_f64", 0x7FEFFFFFFFFFFFFF, BOTH, 1.7976931348623157e+308),
    ("ieee754_1985_f64", 0x0010000000000000, BOTH, 2.2250738585072014e-308),
    ("ieee754_1985_f64", 0x0000000000000001, BOTH, 5e-324),
    ("ieee754_1985_f64", 0x8000000000000000, BOTH, -0.0),
    ("ieee754_1985_f64", 0xFFF0000000000000, BOTH, float('-inf')),
    ("ieee754_1985_f64", 0x7FF8000000000000, BOTH, nan_bits(0x7FF8000000000000)),
    # ieee754_1985_f80
    ("ieee754_1985_f80", 0x3FFF8000000000000000, BOTH, 1.0),
    ("ieee754_1985_f80", 0x3FFBCCCCCCCCCCCCD000, BOTH, 0.1),
    ("ieee754_1985_f80", 0x43FEFFFFFFFFFFFFF800, BOTH, 1.7976931348623157e+308),
    ("ieee754_1985_f80", 0x3BCD8000000000000000, BOTH, 5e-324),
    ("ieee754_1985_f80", 0x80000000000000000000, BOTH, -0.0),
    ("ieee754_1985_f80", 0xFFFF8000000000000000, BOTH, float('-inf')),
    ("ieee754_1985_f80", 0x7FFFC000000000000000, BOTH, nan_bits(0x7FF8000000000000)),
    ("ieee754_1985_f80", 0xFFFFC000000000000000, DECODE, nan_bits(0xFFF8000000000000)),
    ("ieee754_1985_f80", 0x7FFEFFFFFFFFFFFFFFFF, DECODE, float('inf')),
    ("ieee754_1985_f80", 0x3FFF8000000000000C00, DECODE, 1.0000000000000004),
    ("ieee754_1985_f80", 0x3FFF8000000000000400, DECODE, 1.0),
    ("ieee754_1985_f80", 0x80008000000000000001, DECODE, -0.0),
    ("ieee754_1985_f80", 0x3FFF4000000000000000, DECODE, nan_bits(0xFFF8000000000000)),
    ("ieee754_1985_f80", 0x7FFF0000000000000000, DECODE, nan_bits(0xFFF8000000000000)),
    ("ieee754_1985_f80", 0x7FFF8000000000000001, DECODE, nan_bits(0x7FF8000000000000)),
    # mil_std_1750a_f32
    ("mil_std_1750a_f32", 0x7FFFFF7F, BOTH, 1.7014116317805963e+38),
    ("mil_std_1750a_f32", 0x4000007F, BOTH, 8.507059173023462e+37),
    ("mil_std_1750a_f32", 0x50000004, BOTH, 10.0),
    ("mil_std_1750a_f32", 0x40000001, BOTH, 1.0),
    ("mil_std_1750a_f32", 0x40000000, BOTH, 0.5),
    ("mil_std_1750a_f32", 0x400000FF, BOTH, 0.25),
    ("mil_std_1750a_f32", 0x40000080, BOTH, 1.4693679385278594e-39),
    ("mil_std_1750a_f32", 0x00000000, BOTH, 0.0),
    ("mil_std_1750a_f32", 0x80000000, BOTH, -1.0),
    ("mil_std_1750a_f32", 0xBFFFFF80, BOTH, -1.4693682888524755e-39),
    ("mil_std_1750a_f32", 0x9FFFFF04, BOTH, -12.000001907348633),
    ("mil_std_1750a_f32", 0x8000007F, BOTH, -1.7014118346046923e+38),
    ("mil_std_1750a_f32", 0x666666FD, ENCODE, 0.1),
    ("mil_std_1750a_f32", 0x99999AFD, ENCODE, -0.1),
    ("mil_std_1750a_f32", 0x40000101, ENCODE, 1.0000001201406121),
    ("mil_std_1750a_f32", 0xBFFFFF01, ENCODE, -1.0000001201406121),
    ("mil_std_1750a_f32", None, RAISES, 1.7014117331926443e+38),
    ("mil_std_1750a_f32", 0x00000000, ENCODE, 1e-40),
    ("mil_std_1750a_f32", 0x20000002, DECODE, 1.0),
    # mil_std_1750a_f48
    ("mil_std_1750a_f48", 0x4000007F0000, BOTH, 8.507059173023462e+37),
    ("mil_std_1750a_f48", 0x400000000000, BOTH, 0.5),
    ("mil_std_1750a_f48", 0x400000FF0000, BOTH, 0.25),
    ("mil_std_1750a_f48", 0x400000800000, BOTH, 1.4693679385278594e-39),
    ("mil_std_1750a_f48", 0x8000007F0000, BOTH, -1.7014118346046923e+38),
    ("mil_std_1750a_f48", 0x800000000000, BOTH, -1.0),
    ("mil_std_1750a_f48", 0x800000FF0000, BOTH, -0.5),
    ("mil_std_1750a_f48", 0x800000800000, BOTH, -2.938735877055719e-39),
    ("mil_std_1750a_f48", 0x000000000000, BOTH, 0.0),
    ("mil_std_1750a_f48", 0xA00000FF0000, BOTH, -0.375),
    ("mil_std_1750a_f48", 0x69A3B50754AB, BOTH, 105.63948563742451),
    ("mil_std_1750a_f48", 0x666666FD6666, BOTH, 0.09999999999990905),
    ("mil_std_1750a_f48", 0x666666FD6666, ENCODE, 0.1),
    ("mil_std_1750a_f48", 0x999999FD999A, ENCODE, -0.1),
    ("mil_std_1750a_f48", None, RAISES, 1.7014118346046923e+38),
    # dec_f32
    ("dec_f32", 0x40800000, BOTH, 1.0),
    ("dec_f32", 0xC0800000, BOTH, -1.0),
    ("dec_f32", 0x41600000, BOTH, 3.5),
    ("dec_f32", 0xC1600000, BOTH, -3.5),
    ("dec_f32", 0x41490FD0, BOTH, 3.141590118408203),
    ("dec_f32", 0x7DF0BDC2, BOTH, 9.999999933815813e+36),
    ("dec_f32", 0x03081CEA, BOTH, 9.99999991097579e-38),
    ("dec_f32", 0x409E0652, BOTH, 1.2345678806304932),
    ("dec_f32", 0x7FFFFFFF, BOTH, 1.7014117331926443e+38),
    ("dec_f32", 0x00800000, BOTH, 2.938735877055719e-39),
    ("dec_f32", 0x00000000, BOTH, 0.0),
    ("dec_f32", 0x00001234, DECODE, 0.0),
    ("dec_f32", 0x80000000, DECODE, nan_bits(0x7FF8000000000000)),
    ("dec_f32", 0x00000000, ENCODE, -0.0),
    ("dec_f32", None, RAISES, 1.7014118346046923e+38),
    ("dec_f32", 0x3ECCCCCD, ENCODE, 0.1),
    ("dec_f32", 0x0159C7DD, ENCODE, 1e-38),
    ("dec_f32", 0x00800001, ENCODE, 2.938736227380335e-39),
    # dec_f64
    ("dec_f64", 0x4080000000000000, BOTH, 1.0),
    ("dec_f64", 0xC080000000000000, BOTH, -1.0),
    ("dec_f64", 0x4160000000000000, BOTH, 3.5),
    ("dec_f64", 0x41490FDAA22168BE, DECODE, 3.141592653589793),
    ("dec_f64", 0x41490FDAA22168C0, ENCODE, 3.141592653589793),
    ("dec_f64", 0x7DF0BDC21ABB48DB, DECODE, 1e+37),
    ("dec_f64", 0x03081CEA14545C75, DECODE, 1e-37),
    ("dec_f64", 0x409E06521462CEE7, DECODE, 1.23456789012345),
    ("dec_f64", 0x7FFFFFFFFFFFFFF8, BOTH, 1.7014118346046921e+38),
    ("dec_f64", 0x7FFFFFFFFFFFFFFF, DECODE, 1.7014118346046923e+38),
    ("dec_f64", 0x0080000000000000, BOTH, 2.938735877055719e-39),
    ("dec_f64", 0x8000000000000000, DECODE, nan_bits(0x7FF8000000000000)),
    ("dec_f64", 0x0000000000000000, ENCODE, 1e-39),
    ("dec_f64", None, RAISES, 1e+300),
    # ibm_f32
    ("ibm_f32", 0x41100000, BOTH, 1.0),
    ("ibm_f32", 0x40800000, BOTH, 0.5),
    ("ibm_f32", 0xC276A000, BOTH, -118.625),
    ("ibm_f32", 0x42010000, DECODE, 1.0),
    ("ibm_f32", 0x46000001, DECODE, 1.0),
    ("ibm_f32", 0x00100000, BOTH, 5.397605346934028e-79),
    ("ibm_f32", 0x7FFFFFFF, BOTH, 7.2370051459731155e+75),
    ("ibm_f32", 0x00000001, DECODE, 5.147557589468029e-85),
    ("ibm_f32", 0x00000000, BOTH, 0.0),
    ("ibm_f32", 0x80000000, BOTH, -0.0),
    ("ibm_f32", 0x4019999A, BOTH, 0.10000002384185791),
    ("ibm_f32", 0x4019999A, ENCODE, 0.1),
    ("ibm_f32", 0x41100002, ENCODE, 1.0000014305114746),
    ("ibm_f32", 0x41100000, ENCODE, 1.0000001192092896),
    ("ibm_f32", 0x41100001, ENCODE, 1.0000004917383194),
    ("ibm_f32", 0x621D632A, ENCODE, 1e+40),
    ("ibm_f32", 0x173BDCF5, ENCODE, 1e-50),
    ("ibm_f32", None, RAISES, 7.237005577332262e+75),
    ("ibm_f32", 0x80000000, ENCODE, -1e-300),
    # ibm_f64
    ("ibm_f64", 0x4110000000000000, BOTH, 1.0),
    ("ibm_f64", 0xC276A00000000000, BOTH, -118.625),
    ("ibm_f64", 0x4310880000000000, BOTH, 264.5),
    ("ibm_f64", 0x40C0000000000000, BOTH, 0.75),
    ("ibm_f64", 0xBF50000000000000, BOTH, -0.01953125),
    ("ibm_f64", 0x401999999999999A, BOTH, 0.1),
    ("ibm_f64", 0x0010000000000000, BOTH, 5.397605346934028e-79),
    ("ibm_f64", 0x7FFFFFFFFFFFFFFF, DECODE, 7.237005577332262e+75),
    ("ibm_f64", 0x4120000000000001, DECODE, 2.0),
    ("ibm_f64", 0x4120000000000003, DECODE, 2.000000000000001),
    ("ibm_f64", None, RAISES, 1e+300),
    ("ibm_f64", 0x8000000000000000, ENCODE, -1e-300),
    # ti_f32
    ("ti_f32", 0x00000000, BOTH, 1.0),
    ("ti_f32", 0x80000000, BOTH, 0.0),
    ("ti_f32", 0x02400000, BOTH, 6.0),
    ("ti_f32", 0x01C00000, BOTH, -3.0),
    ("ti_f32", 0xFB400000, BOTH, 0.046875),
    ("ti_f32", 0xFF800000, BOTH, -1.0),
    ("ti_f32", 0x01000000, BOTH, 2.0),
    ("ti_f32", 0x7F7FFFFF, BOTH, 3.4028234663852886e+38),
    ("ti_f32", 0x81000000, BOTH, 5.877471754111438e-39),
    ("ti_f32", 0x81FFFFFF, BOTH, -5.87747245476067e-39),
    ("ti_f32", 0x7F800000, BOTH, -3.402823669209385e+38),
    ("ti_f32", 0x80FFFFFF, DECODE, 0.0),
    ("ti_f32", 0x80000000, ENCODE, -5.877471754111438e-39),
    ("ti_f32", 0x80000000, ENCODE, -0.0),
    ("ti_f32", None, RAISES, math.nan),
    ("ti_f32", 0xFC4CCCCD, ENCODE, 0.1),
    ("ti_f32", None, RAISES, 3.402823669209385e+38),
    ("ti_f32", 0x81000001, ENCODE, 5.87747245476067e-39),
    # ti_f40
    ("ti_f40", 0x0000000000, BOTH, 1.0),
    ("ti_f40", 0x8000000000, BOTH, 0.0),
    ("ti_f40", 0x01C0000000, BOTH, -3.0),
    ("ti_f40", 0xFF80000000, BOTH, -1.0),
    ("ti_f40", 0x7F7FFFFFFF, BOTH, 3.402823668417103e+38),
    ("ti_f40", 0x7F80000000, BOTH, -3.402823669209385e+38),
    ("ti_f40", 0x8100000000, BOTH, 5.877471754111438e-39),
    ("ti_f40", 0x81FFFFFFFF, BOTH, -5.877471756848349e-39),
    ("ti_f40", 0xFC4CCCCCCD, ENCODE, 0.1),
    ("ti_f40", 0xFCB3333333, ENCODE, -0.1),
    ("ti_f40", None, RAISES, 3.402823668813244e+38),
    ("ti_f40", 0x8000000000, ENCODE, 1e-39),

    # ieee754_f128: binary64 values are exact in binary128
    ("ieee754_f128", 0x3FFF << 112, BOTH, 1.0),
    ("ieee754_f128", 0x3FFB999999999999A000000000000000, BOTH, 0.1),
    ("ieee754_f128", 0x3BCD << 112, BOTH, 5e-324),
]


@pytest.mark.parametrize(
    "encoding, pattern, direction, value",
    VECTORS,
    ids=[f"{v[0]}-{v[2]}-{v[3]!r}" for v in VECTORS],
)
def test_document_vectors(encoding, pattern, direction, value):
    if direction in (BOTH, DECODE):
        assert bits(decode_float(encoding, pattern)) == bits(value)
    if direction in (BOTH, ENCODE):
        assert encode_float(encoding, value) == pattern
    if direction == RAISES:
        expected = f"Cannot encode NaN as {FMT[encoding]}" if math.isnan(value) else (
            f"Value out of range for {FMT[encoding]}")
        with pytest.raises(ValueError) as caught:
            encode_float(encoding, value)
        assert caught.value.args == (expected,)


@pytest.mark.parametrize("encoding", sorted(FMT))
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_formats_without_infinity_or_nan_refuse_them(encoding, value):
    expected = f"Cannot encode NaN as {FMT[encoding]}" if math.isnan(value) else (
        f"Value out of range for {FMT[encoding]}")
    with pytest.raises(ValueError) as caught:
        encode_float(encoding, value)
    assert caught.value.args == (expected,)


# ---- decoding models -------------------------------------------------------------------------


def signed(value: int, width: int) -> int:
    return value - (1 << width) if value >> (width - 1) else value


def exact(mantissa: int, exponent: int, negative_zero: bool = False) -> float:
    """mantissa * 2^exponent rounded once to binary64, nearest even (int true division is
    correctly rounded, subnormals included); overflow gives an infinity."""
    q = Fraction(mantissa) * Fraction(2) ** exponent
    try:
        value = float(q)
    except OverflowError:
        value = math.copysign(math.inf, mantissa)
    return -0.0 if negative_zero and value == 0 else value


QUIET = 0x7FF8 << 48
INDEFINITE = 0xFFF8 << 48


def decode_model(encoding: str, p: int) -> float:
    """The value of pattern p, from the layouts and value rules of each format."""
    if encoding == "mil_std_1750a_f32":
        return exact(signed(p >> 8, 24), signed(p & 0xFF, 8) - 23)
    if encoding == "mil_std_1750a_f48":
        mantissa = signed((p >> 24) << 16 | (p & 0xFFFF), 40)
        return exact(mantissa, signed((p >> 16) & 0xFF, 8) - 39)
    if encoding in ("ti_f32", "ti_f40"):
        w = 23 if encoding == "ti_f32" else 31
        e, s, f = signed(p >> (w + 1), 8), (p >> w) & 1, p & ((1 << w) - 1)
        if e == -128:
            return 0.0
        return exact(f - (1 << (w + 1)) if s else f + (1 << w), e - w)
    if encoding in ("dec_f32", "dec_f64"):
        w = 23 if encoding == "dec_f32" else 55
        s, e, f = p >> (w + 8), (p >> w) & 0xFF, p & ((1 << w) - 1)
        if e == 0:
            return from_bits(QUIET) if s else 0.0
        return exact((-1) ** s * ((1 << w) + f), e - 128 - (w + 1))
    if encoding in ("ibm_f32", "ibm_f64"):
        n = 24 if encoding == "ibm_f32" else 56
        s, c, f = p >> (n + 7), (p >> n) & 0x7F, p & ((1 << n) - 1)
        return exact((-1) ** s * f, 4 * (c - 64) - n, negative_zero=bool(s))
    if encoding == "ieee754_1985_f32":
        s, e, f = p >> 31, (p >> 23) & 0xFF, p & 0x7FFFFF
        if e == 255:
            return from_bits(s << 63 | QUIET | f << 29) if f else math.copysign(math.inf, -s or 1)
        return exact((-1) ** s * (f if e == 0 else f | 1 << 23), max(e, 1) - 150, bool(s))
    if encoding == "ieee754_1985_f80":
        s, e, j, f = p >> 79, (p >> 64) & 0x7FFF, (p >> 63) & 1, p & ((1 << 63) - 1)
        if e == 0x7FFF:
            if not j:
                return from_bits(INDEFINITE)  # pseudo-infinity, pseudo-NaN
            return from_bits(s << 63 | QUIET | f >> 11) if f else math.copysign(math.inf, -s or 1)
        if e != 0 and not j:
            return from_bits(INDEFINITE)  # unnormal
        return exact((-1) ** s * (j << 63 | f), max(e, 1) - 16383 - 63, bool(s))
    if encoding == "ieee754_f128":
        s, e, f = p >> 127, (p >> 112) & 0x7FFF, p & ((1 << 112) - 1)
        if e == 0x7FFF:
            return from_bits(s << 63 | QUIET | f >> 60) if f else math.copysign(math.inf, -s or 1)
        return exact((-1) ** s * (f if e == 0 else f | 1 << 112), max(e, 1) - 16383 - 112, bool(s))
    raise AssertionError(encoding)


def numpy_decode_model(encoding: str, p: np.ndarray) -> np.ndarray:
    """decode_model over an array of 32-bit patterns. Every value of these formats is a binary64
    (an integer mantissa below 2^25 times a power of two far above 2^-1022), so np.ldexp of the
    integer mantissa is exact."""
    p = p.astype(np.int64)
    sign = p >> 31
    special = np.zeros(p.shape, bool)  # patterns whose binary64 bits are given in `special_bits`
    special_bits = np.zeros(p.shape, np.uint64)
    if encoding == "mil_std_1750a_f32":
        mantissa, exponent = ((p >> 8) ^ 0x800000) - 0x800000, ((p & 0xFF) ^ 0x80) - 0x80 - 23
    elif encoding == "ti_f32":
        e, s, f = ((p >> 24) ^ 0x80) - 0x80, (p >> 23) & 1, p & 0x7FFFFF
        mantissa, exponent = np.where(s == 1, f - 2**24, f + 2**23), e - 23
        special, special_bits = e == -128, np.zeros(p.shape, np.uint64)
    elif encoding == "dec_f32":
        e, f = (p >> 23) & 0xFF, p & 0x7FFFFF
        mantissa, exponent = (1 - 2 * sign) * (f + 2**23), e - 152
        special = e == 0
        special_bits = np.where(sign == 1, np.uint64(QUIET), np.uint64(0))
    elif encoding == "ibm_f32":
        c, f = (p >> 24) & 0x7F, p & 0xFFFFFF
        mantissa, exponent = (1 - 2 * sign) * f, 4 * (c - 64) - 24
        special = f == 0
        special_bits = sign.astype(np.uint64) << np.uint64(63)
    elif encoding == "ieee754_1985_f32":
        e, f = (p >> 23) & 0xFF, p & 0x7FFFFF
        mantissa = (1 - 2 * sign) * np.where(e == 0, f, f + 2**23)
        exponent = np.maximum(e, 1) - 150
        special = (e == 255) | (p & 0x7FFFFFFF == 0)
        nan = (sign.astype(np.uint64) << np.uint64(63)) | np.uint64(QUIET) | (
            f.astype(np.uint64) << np.uint64(29))
        infinity_or_zero = (sign.astype(np.uint64) << np.uint64(63)) | np.where(
            e == 255, np.uint64(0x7FF << 52), np.uint64(0))
        special_bits = np.where(f != 0, nan, infinity_or_zero)
    else:
        raise AssertionError(encoding)
    assert np.abs(mantissa).max() < 2**25 and exponent.min() > -1000
    values = np.ldexp(mantissa.astype(np.float64), exponent.astype(np.int32)).view(np.uint64)
    return np.where(special, special_bits, values)


FORMATS_32 = ["ieee754_1985_f32", "mil_std_1750a_f32", "dec_f32", "ibm_f32", "ti_f32"]


def sweep_patterns() -> np.ndarray:
    """Every value of the top 16 bits with the low half zero, and every value of the top and
    bottom bytes (where MIL-STD-1750A keeps its exponent) with the bits between them all ones."""
    k = np.arange(1 << 16, dtype=np.uint64)
    ends = ((k >> np.uint64(8)) << np.uint64(24)) | (k & np.uint64(0xFF))
    return np.concatenate([k << np.uint64(16), ends | np.uint64(0xFFFF00)])


@pytest.mark.parametrize("encoding", FORMATS_32)
def test_every_top_half_decodes_as_the_model(encoding):
    patterns = sweep_patterns()
    got = np.array([decode_float(encoding, p) for p in patterns.tolist()]).view(np.uint64)
    expected = numpy_decode_model(encoding, patterns)
    wrong = np.flatnonzero(got != expected)
    assert wrong.size == 0, [
        (hex(int(patterns[i])), hex(int(got[i])), hex(int(expected[i]))) for i in wrong[:5]
    ]


def test_the_numpy_model_is_the_exact_model():
    """The vectorised model and the Fraction model agree (on a sample)."""
    rng = random.Random(14)
    patterns = np.array([rng.getrandbits(32) for _ in range(500)], dtype=np.uint64)
    for encoding in FORMATS_32:
        expected = [bits(decode_model(encoding, int(p))) for p in patterns]
        assert numpy_decode_model(encoding, patterns).tolist() == expected


def random_wide_pattern(rng: random.Random, encoding: str) -> int:
    """A pattern with its exponent field often near the edges of binary64's range (where f80 and
    binary128 round to subnormals or overflow) and its low bits often at a rounding tie."""
    width = WIDTH[encoding]
    p = rng.getrandbits(width)
    if encoding in ("ieee754_1985_f80", "ieee754_f128") and rng.random() < 0.7:
        exponent = 16383 + rng.choice([rng.randint(-1080, -1015), rng.randint(1015, 1025)])
        shift = 64 if encoding == "ieee754_1985_f80" else 112
        p = p & ~(0x7FFF << shift) | exponent << shift
        if encoding == "ieee754_1985_f80" and rng.random() < 0.9:
            p |= 1 << 63  # mostly normal numbers
    if rng.random() < 0.5:
        cut = rng.randint(1, min(64, width - 9))
        p = p & ~((1 << cut) - 1) | 1 << (cut - 1)  # a one followed by zeros: a tie somewhere
    return p


WIDE = ["mil_std_1750a_f48", "ti_f40", "dec_f64", "ibm_f64", "ieee754_1985_f80", "ieee754_f128"]


@pytest.mark.parametrize("encoding", WIDE)
def test_wide_formats_decode_as_the_exact_model(encoding):
    rng = random.Random(encoding)
    for _ in range(3000):
        p = random_wide_pattern(rng, encoding)
        assert bits(decode_float(encoding, p)) == bits(decode_model(encoding, p)), hex(p)


# ---- oracles ---------------------------------------------------------------------------------

x87 = pytest.mark.skipif(
    np.finfo(np.longdouble).nmant != 63, reason="numpy.longdouble is not x87 double extended")


@x87
def test_f80_decodes_as_numpy_longdouble():
    rng = random.Random(80)
    patterns = [random_wide_pattern(rng, "ieee754_1985_f80") for _ in range(10000)]
    raw = b"".join(p.to_bytes(16, "little") for p in patterns)
    with np.errstate(all="ignore"):
        expected = np.frombuffer(raw, np.longdouble).astype(np.float64).view(np.uint64)
    got = np.array([decode_float("ieee754_1985_f80", p) for p in patterns]).view(np.uint64)
    wrong = np.flatnonzero(got != expected)
    assert wrong.size == 0, [(hex(patterns[i]), hex(int(got[i])), hex(int(expected[i])))
                             for i in wrong[:5]]


@x87
@given(st.floats())
def test_f80_encodes_as_numpy_longdouble(x):
    expected = int.from_bytes(np.array([x], np.float64).astype(np.longdouble).tobytes()[:10],
                              "little")
    assert encode_float("ieee754_1985_f80", x) == expected


@given(st.floats())
def test_f32_encodes_as_numpy_float32(x):
    with np.errstate(all="ignore"):
        expected = int(np.array([x], np.float64).astype(np.float32).view(np.uint32)[0])
    assert encode_float("ieee754_1985_f32", x) == expected


def test_ibm_decodes_as_ibm2ieee():
    ibm2ieee = pytest.importorskip("ibm2ieee")
    short = sweep_patterns().astype(np.uint32)
    got = np.array([decode_float("ibm_f32", p) for p in short.tolist()])
    assert np.array_equal(got.view(np.uint64), ibm2ieee.ibm2float64(short).view(np.uint64))
    rng = random.Random(360)
    long = np.array([random_wide_pattern(rng, "ibm_f64") for _ in range(10000)], np.uint64)
    got = np.array([decode_float("ibm_f64", p) for p in long.tolist()])
    assert np.array_equal(got.view(np.uint64), ibm2ieee.ibm2float64(long).view(np.uint64))


# ---- encoding model --------------------------------------------------------------------------


def floor_log2(q: Fraction) -> int:
    """k with 2^k <= q < 2^(k+1), for q > 0."""
    k = q.numerator.bit_length() - q.denominator.bit_length()
    return k if Fraction(2) ** k <= q else k - 1


def ceil_log2(q: Fraction) -> int:
    """k with 2^(k-1) < q <= 2^k, for q > 0."""
    k = floor_log2(q)
    return k if Fraction(2) ** k == q else k + 1


class OutOfRange(Exception):
    pass


def encode_model(encoding: str, x: float) -> int:
    """The pattern of the format's value nearest to x (ties to the even mantissa), computed with
    exact arithmetic from the encoding rules; OutOfRange where the encoder must refuse x."""
    if math.isnan(x) or math.isinf(x):
        raise OutOfRange
    q = Fraction(x)
    if encoding.startswith("mil_std_1750a"):
        w = 23 if encoding.endswith("f32") else 39
        if q == 0:
            return 0
        e = floor_log2(q) + 1 if q > 0 else ceil_log2(-q)
        m = round(q * Fraction(2) ** (w - e))  # round() of a Fraction: nearest, ties to even
        if m == 2**w:
            m, e = 2 ** (w - 1), e + 1
        if m == -(2 ** (w - 1)):
            m, e = -(2**w), e - 1
        if e > 127:
            raise OutOfRange
        if e < -128:
            return 0
        m, e = m % 2 ** (w + 1), e % 256
        return m << 8 | e if w == 23 else (m >> 16) << 24 | e << 16 | (m & 0xFFFF)
    if encoding.startswith("ti"):
        w = 23 if encoding == "ti_f32" else 31
        zero = 0x80 << (w + 1)
        if q == 0:
            return zero
        e = floor_log2(q) if q > 0 else ceil_log2(-q) - 1
        m = round(q * Fraction(2) ** (w - e))
        if m == 2 ** (w + 1):
            m, e = 2**w, e + 1
        if m == -(2**w):
            m, e = -(2 ** (w + 1)), e - 1
        if e > 127:
            raise OutOfRange
        if e < -127:
            return zero
        s = int(m < 0)
        f = m + 2 ** (w + 1) if s else m - 2**w
        return (e % 256) << (w + 1) | s << w | f
    if encoding.startswith("dec"):
        w = 24 if encoding == "dec_f32" else 56
        if q == 0:
            return 0
        t = floor_log2(abs(q))
        significand, e = round(abs(q) * Fraction(2) ** (w - 1 - t)), t + 1 + 128
        if significand == 2**w:
            significand, e = significand // 2, e + 1
        if e > 255:
            raise OutOfRange
        if e < 1:
            return 0
        return int(q < 0) << (w + 7) | e << (w - 1) | significand - 2 ** (w - 1)
    if encoding.startswith("ibm"):
        n = 24 if encoding == "ibm_f32" else 56
        sign = int(math.copysign(1, x) < 0) << (n + 7)
        if q == 0:
            return sign
        c = floor_log2(abs(q)) // 4 + 65
        f = round(abs(q) * Fraction(2) ** (n - 4 * (c - 64)))
        if f == 2**n:
            f, c = 2 ** (n - 4), c + 1
        if c > 127:
            raise OutOfRange
        if c < 0:
            return sign
        return sign | c << n | f
    raise AssertionError(encoding)


def scaled(k: int, e: int) -> float:
    try:
        return math.ldexp(k, e)
    except OverflowError:
        return math.inf


# Any binary64, plus values built to land on or next to a rounding tie of some format and
# near the edges of the formats' ranges.
values = st.one_of(
    st.floats(),
    st.builds(scaled, st.integers(-(2**53), 2**53), st.integers(-340, 260)),
    st.builds(
        lambda high, cut, nudge, e: scaled(((high << cut) | 1 << (cut - 1)) + nudge, e),
        st.integers(-(2**32), 2**32), st.integers(1, 20), st.sampled_from([-1, 0, 1]),
        st.integers(-300, 200)),
)


def check_encoder(encoding: str, x: float) -> None:
    try:
        expected = encode_model(encoding, x)
    except OutOfRange:
        with pytest.raises(ValueError):
            encode_float(encoding, x)
    else:
        assert encode_float(encoding, x) == expected, (encoding, x)


@settings(max_examples=300)
@given(st.sampled_from(sorted(FMT)), values)
def test_encoders_give_the_nearest_value(encoding, x):
    check_encoder(encoding, x)


@pytest.mark.parametrize("encoding", sorted(FMT))
def test_encoders_give_the_nearest_value_at_ties(encoding):
    """Values a hair off, or exactly on, the midpoint between two neighbours of the format."""
    rng = random.Random(encoding)
    # Significant bits of a normalised positive mantissa (IBM's vary by up to three).
    precision = {"mil_std_1750a_f32": 23, "mil_std_1750a_f48": 39, "dec_f32": 24, "dec_f64": 56,
                 "ibm_f32": 24, "ibm_f64": 56, "ti_f32": 24, "ti_f40": 32}[encoding]
    for _ in range(1500):
        # A mantissa of about the format's precision, then a one below it (maybe nudged).
        kept = rng.randint(min(precision - 3, 48), min(precision + 1, 50))
        extra = rng.randint(1, 53 - kept)
        mantissa = rng.getrandbits(kept - 1) | 1 << (kept - 1)
        mantissa = (mantissa << extra | 1 << (extra - 1)) + rng.choice([-1, 0, 0, 1])
        x = math.copysign(math.ldexp(mantissa, rng.randint(-200, 150)), rng.choice([-1, 1]))
        check_encoder(encoding, x)


# Section 2's thresholds: (encoding, refused from `high` up, refused below `low`, zero below
# `tiny`, zero from `negative_tiny` to 0), each a midpoint that rounds as the table says.
THRESHOLDS = [
    ("mil_std_1750a_f32", (1 - 2**-24) * 2**127, -(2**127 + 2**104),
     (1 - 2**-24) * 2**-129, -(2**-129 + 2**-152)),
    ("mil_std_1750a_f48", (1 - 2**-40) * 2**127, -(2**127 + 2**88),
     (1 - 2**-40) * 2**-129, -(2**-129 + 2**-168)),
    ("dec_f32", (1 - 2**-25) * 2**127, None, (1 - 2**-25) * 2**-128, None),
    ("dec_f64", 2.0**127, None, 2.0**-128, None),
    ("ibm_f32", (1 - 2**-25) * 2**252, None, (1 - 2**-25) * 2**-260, None),
    ("ibm_f64", 2.0**252, None, 2.0**-260, None),
    ("ti_f32", (2 - 2**-24) * 2**127, -(2**128 + 2**104),
     (1 - 2**-25) * 2**-127, -(2**-127 + 2**-151)),
    ("ti_f40", (2 - 2**-32) * 2**127, -(2**128 + 2**96),
     (1 - 2**-33) * 2**-127, -(2**-127 + 2**-159)),
]


def outcome(encoding: str, x: float) -> str:
    try:
        pattern = encode_float(encoding, x)
    except ValueError:
        return "refused"
    return "zero" if decode_float(encoding, pattern) == 0 else "value"


@pytest.mark.parametrize("encoding, high, low, tiny, negative_tiny", THRESHOLDS,
                         ids=[t[0] for t in THRESHOLDS])
def test_range_thresholds(encoding, high, low, tiny, negative_tiny):
    def below(b):
        return math.nextafter(b, -math.inf)

    def above(b):
        return math.nextafter(b, math.inf)

    if low is None:  # symmetric: |x| >= high is refused, |x| < tiny is zero
        low, negative_tiny = above(-high), above(-tiny)
    cases = [
        (below(high), "value"), (high, "refused"), (low, "value"), (below(low), "refused"),
        (below(tiny), "zero"), (tiny, "value"),
        (negative_tiny, "zero"), (below(negative_tiny), "value"),
    ]
    assert [(x, outcome(encoding, x)) for x, _ in cases] == cases


# ---- round trips -----------------------------------------------------------------------------


def canonical(encoding: str, p: int) -> bool:
    """Whether p is the pattern the encoder gives for its value: normalised, one zero."""
    if encoding.startswith("mil_std_1750a"):
        width = WIDTH[encoding]
        return p == 0 or (p >> (width - 1)) != (p >> (width - 2)) & 1  # top mantissa bits differ
    if encoding.startswith("dec"):
        return (p >> (WIDTH[encoding] - 9)) & 0xFF != 0 or p == 0
    if encoding.startswith("ibm"):
        n = WIDTH[encoding] - 8
        return (p >> (n - 4)) & 0xF != 0 or p & ((1 << (n + 7)) - 1) == 0
    if encoding.startswith("ti"):
        w = WIDTH[encoding] - 8
        return p >> w != 0x80 or p == 0x80 << w
    return True  # the IEEE formats: every pattern of a value the encoder can produce


# Formats that hold more than binary64: their decoders round.
ROUNDING_DECODERS = ("ieee754_1985_f80", "ieee754_f128", "dec_f64", "ibm_f64")

# Magnitudes (and below) that only unnormalised patterns hold.
UNNORMALISED_ONLY = {"ibm_f32": 16.0**-65, "ibm_f64": 16.0**-65,
                     "mil_std_1750a_f32": 2.0**-129, "mil_std_1750a_f48": 2.0**-129}


@settings(max_examples=400)
@given(st.data())
def test_round_trips(data):
    """decode(encode(x)) == x for every x a format holds in normalised form, x taken as the value
    of any pattern; canonical patterns come back unchanged."""
    encoding = data.draw(st.sampled_from(sorted(WIDTH)))
    p = data.draw(st.integers(0, 2 ** WIDTH[encoding] - 1))
    x = decode_float(encoding, p)
    if math.isnan(x) or math.isinf(x):
        return
    try:
        q = encode_float(encoding, x)
    except ValueError:
        # Only the long formats decode their largest values rounded up out of their range.
        assert encoding in ("dec_f64", "ibm_f64") and abs(x) in (2.0**127, 16.0**63)
        return
    if x != 0 and decode_float(encoding, q) == 0:
        # An unnormalised pattern below the smallest normalised magnitude flushes to zero.
        assert not canonical(encoding, p) and abs(x) <= UNNORMALISED_ONLY[encoding]
        return
    assert bits(decode_float(encoding, q)) == bits(x)
    if canonical(encoding, p) and encoding not in ROUNDING_DECODERS:
        assert q == p
    assert canonical(encoding, q)


@settings(max_examples=300)
@given(st.sampled_from(["ieee754_1985_f64", "ieee754_1985_f80", "ieee754_f128"]), st.floats())
def test_wide_ieee_formats_hold_every_binary64(encoding, x):
    assert bits(decode_float(encoding, encode_float(encoding, x))) == bits(x) or (
        math.isnan(x) and math.isnan(decode_float(encoding, encode_float(encoding, x))))


# ---- names and arguments ---------------------------------------------------------------------


@pytest.mark.parametrize("spelling, canonical_name", [
    ("IBM_F32", "ibm_f32"), ("ibm-f32", "ibm_f32"), ("Mil-Std-1750A-F48", "mil_std_1750a_f48"),
    ("IEEE754-1985-F80", "ieee754_1985_f80"), ("DEC_f64", "dec_f64"), ("ti-F40", "ti_f40"),
    ("ieee754-F128", "ieee754_f128"),
])
def test_spellings_of_the_unpacking_direction(spelling, canonical_name):
    assert encode_float(spelling, -118.625) == encode_float(canonical_name, -118.625)
    pattern = encode_float(canonical_name, 0.75)
    assert decode_float(spelling, pattern) == 0.75


@pytest.mark.parametrize("value", [1.0, -2.5, 1e-5, 70000.0, 1e300, -0.0, math.inf, math.nan,
                                   float.fromhex("0x1.0020000000001p0")])
def test_ieee754_names_agree_with_the_packet_functions(value):
    for width in (16, 32, 64):
        pattern = encode_float(f"ieee754_f{width}", value)
        assert pattern == getattr(bitloom, f"encode_ieee754_f{width}")(value)
        assert bits(decode_float(f"ieee754_f{width}", pattern)) == bits(
            getattr(bitloom, f"decode_ieee754_f{width}")(pattern))


@pytest.mark.parametrize("name", ["ieee754", "ibm", "dec", "ti", "mil_std_1750a", "ibm_f16",
                                  "utf8", "unsigned", "ieee754_1985_f32 ", "", "x" * 100])
def test_unknown_encodings_are_named(name):
    for call in (lambda: encode_float(name, 1.0), lambda: decode_float(name, 0)):
        with pytest.raises(ValueError) as caught:
            call()
        message = caught.value.args[0]
        assert message.startswith(f"Unsupported float encoding: {name!r}")
        assert message.endswith("; the float encodings are ieee754_f16, ieee754_f32, ieee754_f64, "
                                "ieee754_f128, ieee754_1985_f32, ieee754_1985_f64, ieee754_1985_f80, "
                                "mil_std_1750a_f32, mil_std_1750a_f48, ibm_f32, ibm_f64, dec_f32, "
                                "dec_f64, ti_f32, ti_f40")


@pytest.mark.parametrize("name, hint", [
    ("ibm", " (did you mean 'ibm_f32', 'ibm_f64'?)"),
    ("mil_std_1750a", " (did you mean 'mil_std_1750a_f32', 'mil_std_1750a_f48'?)"),
    ("ibm_f16", " (did you mean 'ibm_f32'?)"),
    ("utf8", ""),
])
def test_unknown_float_encodings_suggest_the_formats(name, hint):
    with pytest.raises(ValueError) as caught:
        encode_float(name, 1.0)
    assert caught.value.args[0].startswith(f"Unsupported float encoding: {name!r}{hint};")


@pytest.mark.parametrize("encoding", sorted(WIDTH))
def test_patterns_out_of_the_width(encoding):
    width = WIDTH[encoding]
    decode_float(encoding, 2**width - 1)  # the widest pattern decodes
    message = (f"Pattern out of range for {encoding!r}: a {width}-bit pattern is an int from 0 "
               f"to 2**{width} - 1")
    for pattern in (2**width, -1, 2**300):
        with pytest.raises(OverflowError) as caught:
            decode_float(encoding, pattern)
        assert caught.value.args == (message,)


def test_argument_errors():
    with pytest.raises(TypeError, match="argument 'pattern'"):
        decode_float("ibm_f32", 1.5)
    with pytest.raises(TypeError, match="argument 'value'"):
        encode_float("ibm_f32", "1.0")
    with pytest.raises(TypeError, match="argument 'encoding'"):
        encode_float(b"ibm_f32", 1.0)
    with pytest.raises(TypeError, match="missing"):
        decode_float("ibm_f32")
    assert decode_float(pattern=0x41100000, encoding="ibm_f32") == 1.0
    assert encode_float(value=True, encoding="dec_f32") == 0x40800000
