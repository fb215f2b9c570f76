"""unpack_parameters on a 16-field housekeeping packet, against bitstruct's C extension
(compiled format, and format given per call), construct's BitStruct and a plain-Python reader.

Every field starts on a byte boundary and is a whole number of bytes wide, so all contenders
read the same values from the same packet."""

from __future__ import annotations

import struct

import bitloom
from harness import Case

# name, encoding, bits
FIELDS = [
    ("apid", "unsigned", 16),
    ("sequence", "unsigned", 16),
    ("length", "unsigned", 16),
    ("mode", "unsigned", 8),
    ("flags", "unsigned", 8),
    ("bus_voltage", "unsigned", 16),
    ("bus_current", "twos_complement", 16),
    ("temp_cpu", "twos_complement", 16),
    ("temp_battery", "twos_complement", 16),
    ("temp_panel", "twos_complement", 8),
    ("gyro_x", "ieee754_f32", 32),
    ("gyro_y", "ieee754_f32", 32),
    ("gyro_z", "ieee754_f32", 32),
    ("uptime", "unsigned", 32),
    ("resets", "unsigned", 8),
    ("checksum", "unsigned", 16),
]

RECIPE = [
    {"name": name, "encoding": encoding, "bits": bits, "byte_order": "big", "reverse_bits": False}
    for name, encoding, bits in FIELDS
]
NAMES = [name for name, _, _ in FIELDS]

PACKET = struct.pack(
    ">HHHBBHhhhbfffIBH",
    0x0123, 4711, 30, 2, 0x81, 28000, -1250, 4521, -780, -40, 0.25, -1.5, 0.015625, 86400, 3, 0xBEEF,
)

_BITSTRUCT_CODES = {"unsigned": "u", "twos_complement": "s", "ieee754_f32": "f"}
BITSTRUCT_FORMAT = "".join(f"{_BITSTRUCT_CODES[encoding]}{bits}" for _, encoding, bits in FIELDS)


def plain_python_reader(packet: bytes, offset_bits: int, recipe: list[dict]) -> dict:
    """What a caller would write without a library: the same recipe, read field by field."""
    result = {}
    cursor = offset_bits
    for spec in recipe:
        start = offset_bits + spec["offset_bits"] if "offset_bits" in spec else cursor
        bits = spec["bits"]
        first = start // 8
        field = packet[first : first + (bits + 7) // 8]
        if spec["byte_order"].lower() == "little":
            field = field[::-1]
        value = int.from_bytes(field, "big") & ((1 << bits) - 1)
        encoding = spec["encoding"].lower()
        if encoding == "twos_complement" and value >> (bits - 1):
            value -= 1 << bits
        elif encoding == "ieee754_f32":
            value = struct.unpack(">f", value.to_bytes(4, "big"))[0]
        result[spec["name"]] = value
        cursor = start + bits
    return result


def cases() -> list[Case]:
    contenders = {"bitloom": lambda: bitloom.unpack_parameters(PACKET, 0, RECIPE)}
    expected = contenders["bitloom"]()
    try:
        import bitstruct.c as bitstruct_c
    except ImportError:
        bitstruct_c = None
    if bitstruct_c is not None:
        compiled = bitstruct_c.compile(BITSTRUCT_FORMAT, NAMES)
        assert compiled.unpack(PACKET) == expected
        contenders["bitstruct.c compiled"] = lambda: compiled.unpack(PACKET)
        contenders["bitstruct.c format per call"] = lambda: bitstruct_c.unpack_dict(
            BITSTRUCT_FORMAT, NAMES, PACKET
        )
    try:
        import construct
    except ImportError:
        construct = None
    if construct is not None:
        kinds = {
            "unsigned": lambda bits: construct.BitsInteger(bits),
            "twos_complement": lambda bits: construct.BitsInteger(bits, signed=True),
            "ieee754_f32": lambda bits: construct.Bytewise(construct.Float32b),
        }
        layout = construct.BitStruct(*(name / kinds[encoding](bits) for name, encoding, bits in FIELDS))
        parsed = layout.parse(PACKET)
        assert {name: parsed[name] for name in NAMES} == expected
        contenders["construct BitStruct"] = lambda: layout.parse(PACKET)
    assert plain_python_reader(PACKET, 0, RECIPE) == expected
    contenders["plain Python"] = lambda: plain_python_reader(PACKET, 0, RECIPE)
    return [
        Case(
            "unpack 16-field housekeeping packet",
            "bitloom",
            contenders,
            goal="compiled bitstruct <= 3x, per-call bitstruct <= 2x, construct >= 10x slower",
        )
    ]
