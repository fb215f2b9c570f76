"""pack_parameters on the housekeeping packet against bitstruct (its C extension, with a
compiled format and with the format given each call), construct's BitStruct and a plain-Python
builder that reads the same recipe."""

import struct

import bitloom
from harness import Case
from housekeeping import PACKET, RECIPE, STREAM_FIELDS, STREAM_VALUES

FORMAT = "u3u1u1u11u2u14u16s16f16f32s12u4u16u12u4t64"


def bitstruct_values():
    values = []
    for item in RECIPE:
        value = item["value"]
        if item["encoding"] == "packed_bcd":
            value = int(str(value), 16)  # bitstruct has no BCD: the field value, precomputed
        elif item["byte_order"] == "little":
            value = int.from_bytes(value.to_bytes(2, "big"), "little") & 0xFFF  # pre-swapped
        values.append(value)
    return values


def plain_python(recipe):
    """The same packing in Python: every field is accumulated into one integer."""
    acc = 0
    total = 0
    for item in recipe:
        bits = item["bits"]
        value = item["value"]
        encoding = item["encoding"].lower()
        if encoding == "unsigned":
            if value >> bits:
                raise ValueError(f"Value {value} is too large for {bits} bits")
            field = value
        elif encoding == "twos_complement":
            field = value & ((1 << bits) - 1)
        elif encoding == "ieee754":
            field = int.from_bytes(struct.pack(">e" if bits == 16 else ">f", value), "big")
        elif encoding == "packed_bcd":
            field = int(str(value), 16)
        elif encoding == "us-ascii":
            data = value.encode("ascii")[-(bits // 8):]
            field = int.from_bytes(data.ljust(bits // 8, b"\0"), "big")
        else:
            raise ValueError(f"Unsupported encoding type: {encoding}")
        if item["byte_order"].lower() == "little":
            size = (bits + 7) // 8
            field = int.from_bytes(field.to_bytes(size, "big"), "little") & ((1 << bits) - 1)
        acc = (acc << bits) | field
        total += bits
    pad = -total % 8
    return (acc << pad).to_bytes((total + pad) // 8, "big")


def cases():
    import bitstruct.c
    import construct as cs

    values = bitstruct_values()
    compiled = bitstruct.c.compile(FORMAT)
    layout = cs.BitStruct(
        "version" / cs.BitsInteger(3),
        "type" / cs.BitsInteger(1),
        "secondary_header" / cs.BitsInteger(1),
        "apid" / cs.BitsInteger(11),
        "sequence_flags" / cs.BitsInteger(2),
        "sequence_count" / cs.BitsInteger(14),
        "packet_length" / cs.BitsInteger(16),
        "board_temp" / cs.BitsInteger(16, signed=True),
        "bus_voltage" / cs.Bytewise(cs.Float16b),
        "battery_voltage" / cs.Bytewise(cs.Float32b),
        "sensor_temp" / cs.BitsInteger(12, signed=True),
        "mode" / cs.BitsInteger(4),
        "boot_count" / cs.BitsInteger(16),
        "adc_word" / cs.BitsInteger(12),
        "status_flags" / cs.BitsInteger(4),
        "tag" / cs.Bytewise(cs.PaddedString(8, "ascii")),
    )
    named = {item["name"]: value for item, value in zip(RECIPE, values)}

    contenders = {
        "bitloom": lambda: bitloom.pack_parameters(RECIPE),
        "bitstruct.c compiled": lambda: compiled.pack(*values),
        "bitstruct.c format per call": lambda: bitstruct.c.pack(FORMAT, *values),
        "construct BitStruct": lambda: layout.build(named),
        "plain Python": lambda: plain_python(RECIPE),
    }
    for name, build in contenders.items():
        assert build() == PACKET, name
    return [
        Case(
            "pack 16-field housekeeping packet",
            "bitloom",
            contenders,
            goal="compiled bitstruct within 3x, bitstruct per call within 2x, construct 10x slower",
        ),
        stream_case(),
    ]


def stream_case():
    """The housekeeping stream: before every packet the caller sets the 6 values that change
    in the recipe it keeps (bitloom) or in the dict of values it keeps (bitstruct's compiled
    format with names), then packs."""
    import bitstruct.c

    names = [item["name"] for item in RECIPE]
    compiled = bitstruct.c.compile(FORMAT, names)
    recipe = [dict(item) for item in RECIPE]
    items = {item["name"]: item for item in recipe}
    values = dict(zip(names, bitstruct_values()))
    for changes in STREAM_VALUES:  # the changing fields need no precomputation for bitstruct
        for name in STREAM_FIELDS:
            items[name]["value"] = values[name] = changes[name]
        assert bitloom.pack_parameters(recipe) == compiled.pack(values)
    changes = [[(items[name], values, name, new[name]) for name in STREAM_FIELDS] for new in STREAM_VALUES]

    def bitloom_stream():
        for packet in changes:
            for item, _, _, value in packet:
                item["value"] = value
            bitloom.pack_parameters(recipe)

    def bitstruct_stream():
        for packet in changes:
            for _, kept, name, value in packet:
                kept[name] = value
            compiled.pack(values)

    return Case(
        "pack stream of 64 packets, 6 values set before each",
        "bitloom",
        {"bitloom": bitloom_stream, "bitstruct.c compiled, dict": bitstruct_stream},
        goal="compiled bitstruct >= 1.0x (bitloom at most 1.0x of it)",
    )
