"""Integer codecs against the call floor of CPython and a plain-Python version; and the same
calls with their arguments given by keyword against the calls by position."""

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


# One field, so that binding the arguments is a visible part of the call.
ONE_FIELD = [{"name": "n", "encoding": "unsigned", "bits": 8, "byte_order": "big",
              "reverse_bits": False}]
KEYWORD_GOAL = "by keyword at 1.30x or less"


def keyword_cases() -> list[Case]:
    encode, unpack = bitloom.encode_twos_complement, bitloom.unpack_parameters
    decode_bcd = bitloom.decode_packed_bcd
    packet = b"\x2a"
    assert encode(value=-5, bits=8) == encode(-5, 8)
    assert unpack(packet_bytes=packet, offset_bits=0, recipe=ONE_FIELD) == {"n": 42}
    return [
        Case(
            "encode_twos_complement: keywords value=, bits=",
            "by position",
            {
                "by position": lambda: encode(-5, 8),
                "by keyword": lambda: encode(value=-5, bits=8),
                "by keyword, reversed": lambda: encode(bits=8, value=-5),
            },
            goal=KEYWORD_GOAL,
        ),
        Case(
            "decode_packed_bcd: keyword signed=",
            "by position",
            {
                "by position": lambda: decode_bcd(0x123C, 16, True),
                "by keyword": lambda: decode_bcd(0x123C, 16, signed=True),
            },
            goal=KEYWORD_GOAL,
        ),
        Case(
            "unpack_parameters (one field): all keywords",
            "by position",
            {
                "by position": lambda: unpack(packet, 0, ONE_FIELD),
                "by keyword": lambda: unpack(packet_bytes=packet, offset_bits=0,
                                             recipe=ONE_FIELD),
            },
            goal=KEYWORD_GOAL,
        ),
    ]


def cases() -> list[Case]:
    return keyword_cases() + [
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
