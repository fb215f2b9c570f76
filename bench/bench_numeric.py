"""binary16 and packed BCD codecs against what a user writes today: struct, numpy scalars and a
plain-Python version, with the call floor of CPython alongside: a builtin of the same arity
doing trivial work (abs of a float returns a new float; abs of a positive int returns the int
itself, allocating nothing; operator.or_ of two ints beyond the small-int cache returns a new
int, as the BCD codecs do). A second floor returns the same kind of new object as the codec:
math.floor of a float returns a new int, as encode_ieee754_f16 does; abs of a negative float
returns a new float, as decode_ieee754_f16 does."""

import math
import operator
import struct

import numpy as np

import bitloom
from harness import Case

HALF = struct.Struct(">e")


def py_encode_packed_bcd(value: int, bits: int, signed: bool = False) -> int:
    if bits < 4:
        raise ValueError("bits must be >= 4 for packed BCD")
    if value < 0 and not signed:
        raise ValueError("Cannot encode negative value in unsigned BCD")
    capacity = min(bits // 4, 16) - (1 if signed else 0)
    magnitude = -value if value < 0 else value
    field, shift = 0, 0
    if signed:
        field, shift = (0xD if value < 0 else 0xC), 4
    for _ in range(capacity):
        if magnitude == 0:
            break
        magnitude, digit = divmod(magnitude, 10)
        field |= digit << shift
        shift += 4
    if magnitude:
        raise ValueError(f"Value {value} has too many digits for {capacity} BCD digits")
    return field


def cases() -> list[Case]:
    x = 0.1
    p = 0x2E66
    return [
        Case(
            "encode_ieee754_f16(0.1)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.encode_ieee754_f16(x),
                "call floor: abs(0.1)": lambda: abs(x),
                "call floor, new int result: math.floor(11878.5)": lambda: math.floor(11878.5),
                "struct.pack('>e') + int.from_bytes": lambda: int.from_bytes(
                    struct.pack(">e", x), "big"
                ),
                "precompiled Struct('>e') + int.from_bytes": lambda: int.from_bytes(
                    HALF.pack(x), "big"
                ),
                "numpy float16(float32(x)).view(uint16)": lambda: int(
                    np.float16(np.float32(x)).view(np.uint16)
                ),
            },
            goal=">= 3x faster than struct; floor within 1.3x",
        ),
        Case(
            "decode_ieee754_f16(0x2E66)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.decode_ieee754_f16(p),
                "call floor: abs(0x2E66)": lambda: abs(p),
                "call floor, new float result: abs(-0.5)": lambda: abs(-0.5),
                "struct.unpack('>e', p.to_bytes(2))": lambda: struct.unpack(
                    ">e", p.to_bytes(2, "big")
                )[0],
                "precompiled Struct('>e').unpack": lambda: HALF.unpack(p.to_bytes(2, "big"))[0],
                "numpy uint16(p).view(float16)": lambda: float(np.uint16(p).view(np.float16)),
            },
            goal=">= 3x faster than struct; floor within 1.3x",
        ),
        Case(
            "encode_packed_bcd(1234, 16)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.encode_packed_bcd(1234, 16),
                "call floor: operator.or_(1234, 16)": lambda: operator.or_(1234, 16),
                "plain Python": lambda: py_encode_packed_bcd(1234, 16),
                "plain Python: int(str(v), 16), unchecked": lambda: int(str(1234), 16),
            },
            goal="floor within 1.3x",
        ),
        Case(
            "decode_packed_bcd(0x1234C, 20, signed=True)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.decode_packed_bcd(0x1234C, 20, True),
                "call floor: operator.or_(0x1234C, 20)": lambda: operator.or_(0x1234C, 20),
                "plain Python: int(hex(v)[2:-1])": lambda: int(hex(0x1234C)[2:-1]),
            },
            goal="floor within 1.3x",
        ),
    ]
