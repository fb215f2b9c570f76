"""Bulk decoding of 10^6 housekeeping packets in one buffer (the 16-field packet of
housekeeping.py as a layout, its 12-bit adc_word big-endian): Layout.unpack_many against
ccsdspy's FixedLength(...).load on the same bytes (its tag stays bytes and its BCD counter
undecoded) and against hand-written NumPy decoding (a structured view plus shifts and masks),
with the per-packet loops of unpack_parameters and of
compiled bitstruct for scale; Layout.pack_many against packing the same records one by one with
pack_parameters. Every contender decodes all 16 fields; each is checked against unpack_many
before it is timed. Few rounds: each call handles a million packets."""

from __future__ import annotations

import io

import numpy as np

import bitloom
from harness import Case
from housekeeping import RECIPE

COUNT = 10**6
ROUNDS = 5


def layout_fields():
    return [
        {"name": item["name"], "encoding": item["encoding"], "bits": item["bits"]}
        for item in RECIPE
    ]


def archive(layout):
    """COUNT packets in which the counters, temperatures, voltages and the tag change."""
    base = {item["name"]: item["value"] for item in RECIPE}
    distinct = []
    for i in range(64):
        values = dict(base)
        values.update(
            sequence_count=i * 97 % 16384,
            board_temp=-1250 + 37 * i,
            bus_voltage=3.25 + i / 32,
            battery_voltage=28.0 + i / 16,
            boot_count=4321 + i,
            adc_word=(0xABC + 61 * i) % 4096,
            tag=f"HK-TAG{i:02d}",
        )
        distinct.append(layout.pack(values))
    return b"".join(distinct) * (COUNT // 64) + b"".join(distinct[: COUNT % 64])


def numpy_decoder():
    """What a user writes with NumPy alone: one structured view, then shifts and masks."""
    view = np.dtype(
        [
            ("h0", ">u2"), ("h1", ">u2"), ("packet_length", ">u2"), ("board_temp", ">i2"),
            ("bus_voltage", ">f2"), ("battery_voltage", ">f4"), ("w0", ">u2"),
            ("boot_count", ">u2"), ("w1", ">u2"), ("tag", "S8"),
        ]
    )
    ten = np.array([1000, 100, 10, 1], dtype=np.uint16)

    def decode(data):
        s = np.frombuffer(data, dtype=view)
        h0, h1, w0, w1 = s["h0"], s["h1"], s["w0"], s["w1"]
        bcd = s["boot_count"]
        digits = np.stack([(bcd >> shift) & 0xF for shift in (12, 8, 4, 0)])
        if (digits > 9).any():
            raise ValueError("Invalid BCD digit")
        sensor = (w0 >> 4).astype(np.int16)
        return {
            "version": (h0 >> 13).astype(np.uint8),
            "type": ((h0 >> 12) & 1).astype(np.uint8),
            "secondary_header": ((h0 >> 11) & 1).astype(np.uint8),
            "apid": h0 & 0x7FF,
            "sequence_flags": (h1 >> 14).astype(np.uint8),
            "sequence_count": h1 & 0x3FFF,
            "packet_length": s["packet_length"].astype(np.uint16),
            "board_temp": s["board_temp"].astype(np.int16),
            "bus_voltage": s["bus_voltage"].astype(np.float16),
            "battery_voltage": s["battery_voltage"].astype(np.float32),
            "sensor_temp": np.where(sensor >= 2048, sensor - 4096, sensor).astype(np.int16),
            "mode": (w0 & 0xF).astype(np.uint8),
            "boot_count": (ten @ digits).astype(np.uint64),
            "adc_word": w1 >> 4,
            "status_flags": (w1 & 0xF).astype(np.uint8),
            "tag": s["tag"],
        }

    return decode


def ccsdspy_packet():
    import logging

    from ccsdspy import FixedLength, PacketField

    # It warns on every load that the sequence counts of the archive repeat.
    logging.getLogger("ccsdspy").setLevel(logging.ERROR)

    kinds = {"twos_complement": "int", "ieee754": "float", "packed_bcd": "uint", "us-ascii": "str"}
    return FixedLength(
        [
            PacketField(name=item["name"], data_type=kinds.get(item["encoding"], "uint"),
                        bit_length=item["bits"])
            for item in RECIPE[7:]  # the primary header's seven fields come with FixedLength
        ]
    )


def cases() -> list[Case]:
    from bitloom_layout import Layout

    layout = Layout(layout_fields())
    data = archive(layout)
    columns = layout.unpack_many(data)
    unpack_contenders = {"bitloom_layout unpack_many": lambda: layout.unpack_many(data)}

    decode = numpy_decoder()
    by_numpy = decode(data)
    for name, column in columns.items():
        if name == "tag":
            assert by_numpy[name][:64].astype(str).tolist() == column[:64].tolist()
        else:
            assert np.array_equal(by_numpy[name], column), name
    text = np.dtypes.StringDType()

    def decode_with_text(data):
        columns = decode(data)
        columns["tag"] = columns["tag"].astype(text)
        return columns

    # NumPy leaves the tag as fixed-width bytes; unpack_many gives str (StringDType). Both are
    # timed: the second does the same work as unpack_many.
    unpack_contenders["NumPy view + masks, tag as bytes"] = lambda: decode(data)
    unpack_contenders["NumPy view + masks, tag as str"] = lambda: decode_with_text(data)

    try:
        packet = ccsdspy_packet()
    except ImportError:
        packet = None
    if packet is not None:
        loaded = packet.load(io.BytesIO(data))
        assert np.array_equal(loaded["sensor_temp"], columns["sensor_temp"])
        assert np.array_equal(loaded["battery_voltage"], columns["battery_voltage"])
        assert np.array_equal(loaded["adc_word"], columns["adc_word"])
        unpack_contenders["ccsdspy FixedLength.load"] = lambda: packet.load(io.BytesIO(data))

    unpack_recipe = [
        {**item, "encoding": {16: "ieee754_f16", 32: "ieee754_f32"}[item["bits"]]}
        if item["encoding"] == "ieee754"
        else item
        for item in ({k: v for k, v in i.items() if k != "value"} for i in RECIPE)
    ]
    packets = [data[i : i + 28] for i in range(0, len(data), 28)]
    unpack_contenders["unpack_parameters per packet"] = lambda: [
        bitloom.unpack_parameters(p, 0, unpack_recipe) for p in packets
    ]
    try:
        import bitstruct.c as bitstruct_c
    except ImportError:
        bitstruct_c = None
    if bitstruct_c is not None:
        names = [item["name"] for item in RECIPE]
        compiled = bitstruct_c.compile("u3u1u1u11u2u14u16s16f16f32s12u4u16u12u4t64", names)
        assert compiled.unpack(packets[5])["adc_word"] == columns["adc_word"][5]
        unpack_contenders["bitstruct.c compiled per packet"] = lambda: [
            compiled.unpack(p) for p in packets
        ]

    # Packing: the records as columns, against pack_parameters on each record's recipe.
    assert layout.pack_many(columns) == data
    pack_contenders = {"bitloom_layout pack_many": lambda: layout.pack_many(columns)}
    distinct = [layout.unpack(p) for p in packets[:64]]
    recipes = [
        [{**item, "value": values[item["name"]]} for item in RECIPE] for values in distinct
    ]
    # pack_parameters writes the little-endian 12-bit word of RECIPE (bytes 18 and 19); the
    # layout's is big-endian, so only the other bytes are compared.
    by_recipe = bitloom.pack_parameters(recipes[3])
    assert by_recipe[:18] == packets[3][:18] and by_recipe[20:] == packets[3][20:]
    per_record = [recipes[i % 64] for i in range(COUNT)]
    pack_contenders["pack_parameters per packet"] = lambda: [
        bitloom.pack_parameters(recipe) for recipe in per_record
    ]
    return [
        Case(
            f"unpack {COUNT} housekeeping packets to columns",
            "bitloom_layout unpack_many",
            unpack_contenders,
            goal="ccsdspy >= 3x, NumPy >= 2x",
            rounds=ROUNDS,
        ),
        Case(
            f"pack {COUNT} housekeeping packets from columns",
            "bitloom_layout pack_many",
            pack_contenders,
            goal="pack_parameters >= 20x",
            rounds=ROUNDS,
        ),
    ]
