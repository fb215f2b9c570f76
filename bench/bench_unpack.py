"""unpack_parameters on the 16-field housekeeping packet (bench/housekeeping.py), against
bitstruct's C extension (compiled format, and format given per call), construct's BitStruct and
a plain-Python reader of the same recipe.

bitloom reads fields as whole bytes with the value right-aligned, so its fields that do not
start on a byte boundary or are not whole bytes wide come from other bits than bitstruct's and
construct's bit-exact reading; every contender still decodes the same 16 fields of the same
28 bytes, and the byte-aligned ones agree (checked below)."""

from __future__ import annotations

import copy
import itertools
import struct

import bitloom
from harness import Case
from housekeeping import PACKET, RECIPE as PACK_RECIPE, STREAM_VALUES

# The packing spellings that this direction names differently.
_UNPACK_NAMES = {("ieee754", 16): "ieee754_f16", ("ieee754", 32): "ieee754_f32"}

RECIPE = [
    {
        "name": item["name"],
        "encoding": _UNPACK_NAMES.get((item["encoding"], item["bits"]), item["encoding"]),
        "bits": item["bits"],
        "byte_order": item["byte_order"],
        "reverse_bits": item["reverse_bits"],
    }
    for item in PACK_RECIPE
]
NAMES = [item["name"] for item in RECIPE]
BYTE_ALIGNED = ["packet_length", "board_temp", "bus_voltage", "battery_voltage", "tag"]

_BITSTRUCT_CODES = {
    "unsigned": "u",
    "twos_complement": "s",
    "ieee754_f16": "f",
    "ieee754_f32": "f",
    "packed_bcd": "u",
    "us-ascii": "t",
}
BITSTRUCT_FORMAT = "".join(f"{_BITSTRUCT_CODES[item['encoding']]}{item['bits']}" for item in RECIPE)


def _packed_bcd(value: int, bits: int) -> int:
    result, scale = 0, 1
    for _ in range(bits // 4):
        digit = value & 0xF
        if digit > 9:
            raise ValueError(f"Invalid BCD digit: {digit} (must be 0-9)")
        result += digit * scale
        value >>= 4
        scale *= 10
    return result


def plain_python_reader(packet: bytes, offset_bits: int, recipe: list[dict]) -> dict:
    """What a caller would write without a library: the same recipe, read field by field."""
    result: dict = {}
    cursor = offset_bits
    for entry in recipe:
        start = offset_bits + entry["offset_bits"] if "offset_bits" in entry else cursor
        bits = entry["bits"]
        first = start // 8
        field = packet[first : first + (bits + 7) // 8]
        if entry["byte_order"].lower() == "little":
            field = field[::-1]
        encoding = entry["encoding"].lower()
        value: object
        if encoding == "us-ascii":
            value = field.decode("ascii")
        else:
            number = int.from_bytes(field[:8], "big") & ((1 << bits) - 1)
            if encoding == "twos_complement" and number >> (bits - 1):
                number -= 1 << bits
            if encoding == "ieee754_f16":
                value = struct.unpack(">e", (number & 0xFFFF).to_bytes(2, "big"))[0]
            elif encoding == "ieee754_f32":
                value = struct.unpack(">f", (number & 0xFFFFFFFF).to_bytes(4, "big"))[0]
            elif encoding == "packed_bcd":
                value = _packed_bcd(number, bits)
            else:
                value = number
        result[entry["name"]] = value
        cursor = start + bits
    return result


def cases() -> list[Case]:
    expected = bitloom.unpack_parameters(PACKET, 0, RECIPE)
    assert plain_python_reader(PACKET, 0, RECIPE) == expected
    contenders = {
        "bitloom": lambda: bitloom.unpack_parameters(PACKET, 0, RECIPE),
        "plain Python": lambda: plain_python_reader(PACKET, 0, RECIPE),
    }
    try:
        import bitstruct.c as bitstruct_c
    except ImportError:
        bitstruct_c = None
    if bitstruct_c is not None:
        compiled = bitstruct_c.compile(BITSTRUCT_FORMAT, NAMES)
        read = compiled.unpack(PACKET)
        assert all(read[name] == expected[name] for name in BYTE_ALIGNED)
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
            "packed_bcd": lambda bits: construct.BitsInteger(bits),
            "twos_complement": lambda bits: construct.BitsInteger(bits, signed=True),
            "ieee754_f16": lambda bits: construct.Bytewise(construct.Float16b),
            "ieee754_f32": lambda bits: construct.Bytewise(construct.Float32b),
            "us-ascii": lambda bits: construct.Bytewise(construct.PaddedString(bits // 8, "ascii")),
        }
        layout = construct.BitStruct(*(item["name"] / kinds[item["encoding"]](item["bits"]) for item in RECIPE))
        parsed = layout.parse(PACKET)
        assert all(parsed[name] == expected[name] for name in BYTE_ALIGNED)
        contenders["construct BitStruct"] = lambda: layout.parse(PACKET)
    return [
        Case(
            "unpack 16-field housekeeping packet",
            "bitloom",
            contenders,
            goal="compiled bitstruct <= 3x, per-call bitstruct <= 2x, construct >= 10x slower",
        ),
        *stream_cases(),
    ]


def _stream_packets() -> list[bytes]:
    """The 64 packets of the housekeeping stream: 6 of the 16 fields change from one to the next."""
    values = {item["name"]: item for item in PACK_RECIPE}
    packets = []
    for changes in STREAM_VALUES:
        recipe = [dict(item, value=changes.get(item["name"], item["value"])) for item in values.values()]
        packets.append(bitloom.pack_parameters(recipe))
    return packets


# More recipes than bitloom keeps compiled or remembers having met, used in turn: every call
# meets a recipe it has not seen lately, as a caller that builds its recipe afresh for every
# packet would.
_FRESH_POOL = 24


def stream_cases() -> list[Case]:
    """The stream of 64 packets, read with the same recipe object (which bitloom may keep
    compiled between calls) and with a different copy of it for every packet."""
    import bitstruct.c as bitstruct_c

    packets = _stream_packets()
    compiled = bitstruct_c.compile(BITSTRUCT_FORMAT, NAMES)
    for packet in packets:
        read = compiled.unpack(packet)
        expected = bitloom.unpack_parameters(packet, 0, copy.deepcopy(RECIPE))
        assert all(read[name] == expected[name] for name in BYTE_ALIGNED)
        assert bitloom.unpack_parameters(packet, 0, RECIPE) == expected
    # One rotation over all calls: each recipe comes back only after _FRESH_POOL others.
    pool = itertools.cycle([copy.deepcopy(RECIPE) for _ in range(_FRESH_POOL)])

    def bitloom_reused() -> None:
        for packet in packets:
            bitloom.unpack_parameters(packet, 0, RECIPE)

    def bitloom_fresh() -> None:
        for packet in packets:
            bitloom.unpack_parameters(packet, 0, next(pool))

    def bitstruct_compiled() -> None:
        for packet in packets:
            compiled.unpack(packet)

    return [
        Case(
            "unpack stream of 64 packets, recipe reused",
            "bitloom",
            {"bitloom": bitloom_reused, "bitstruct.c compiled": bitstruct_compiled},
            goal="compiled bitstruct >= 1.67x (bitloom at most 0.6x of it)",
        ),
        Case(
            "unpack stream of 64 packets, fresh recipe every call",
            "bitloom",
            {"bitloom": bitloom_fresh, "bitstruct.c compiled": bitstruct_compiled},
            goal="compiled bitstruct >= 0.625x (bitloom at most 1.6x of it)",
        ),
    ]
