"""Integer codecs against the call floor of CPython and a plain-Python version."""

import operator

import bitloom
from harness import Case


def py_encode_twos_complement(value: int, bits: int) -> int:
    low, high = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    if not low <= value <= high:
        raise ValueError(f"Value {value} out of range for {bits} bits")
    return value & ((1 << bits) - 1)


def py_decode_twos_complement(value: int, bits: int) -> int:
    return value - (1 << bits) if value >> (bits - 1) & 1 else value


def cases() -> list[Case]:
    return [
        Case(
            "encode_twos_complement(-5, 8)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.encode_twos_complement(-5, 8),
                "call floor: operator.and_(-5, 8)": lambda: operator.and_(-5, 8),
                "plain Python": lambda: py_encode_twos_complement(-5, 8),
            },
            goal="floor within 1.2x",
        ),
        Case(
            "decode_twos_complement(251, 8)",
            "bitloom",
            {
                "bitloom": lambda: bitloom.decode_twos_complement(251, 8),
                "call floor: operator.and_(251, 8)": lambda: operator.and_(251, 8),
                "plain Python": lambda: py_decode_twos_complement(251, 8),
            },
            goal="floor within 1.2x",
        ),
    ]
