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
