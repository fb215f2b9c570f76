"""Layout.unpack and Layout.pack(dict) on a stream of 64 housekeeping packets in which 6 of the
16 fields change from packet to packet, against compiled bitstruct's dict formats (its C
extension). The layout is the housekeeping recipe with its 12-bit adc_word big-endian: a layout
refuses a little-endian field that does not fill its last byte."""

import struct

from harness import Case
from housekeeping import RECIPE

from bitloom_layout import Layout

FORMAT = "u3u1u1u11u2u14u16s16f16f32s12u4u16u12u4t64"
NAMES = [item["name"] for item in RECIPE]
CHANGING = ("sequence_count", "packet_length", "board_temp", "bus_voltage", "battery_voltage",
            "sensor_temp")
COUNT = 64


def stream():
    """The field values of 64 packets: six fields change, ten stay as they are."""
    base = {item["name"]: item["value"] for item in RECIPE}
    packets = []
    for k in range(COUNT):
        values = dict(base)
        values["sequence_count"] = 1000 + k
        values["packet_length"] = 21 + k % 7
        values["board_temp"] = -1250 + 3 * k
        values["bus_voltage"] = struct.unpack(">e", struct.pack(">e", 3.3 + k / 64))[0]
        values["battery_voltage"] = struct.unpack(">f", struct.pack(">f", 28.05 - k / 32))[0]
        values["sensor_temp"] = -40 + k
        packets.append(values)
    return packets


def bitstruct_values(values):
    """The same values as bitstruct takes them: it has no BCD, so the field value precomputed."""
    out = dict(values)
    out["boot_count"] = int(str(values["boot_count"]), 16)
    return out


def cases():
    import bitstruct.c

    layout = Layout([
        {key: item[key] for key in ("name", "encoding", "bits")}
        | ({"byte_order": "little"} if item["byte_order"] == "little" and item["bits"] % 8 == 0 else {})
        for item in RECIPE
    ])
    compiled = bitstruct.c.compile(FORMAT, NAMES)
    values = stream()
    packets = [layout.pack(v) for v in values]
    alien = [bitstruct_values(v) for v in values]
    for v, a, packet in zip(values, alien, packets):
        assert compiled.pack(a) == packet
        assert layout.unpack(packet) == v

    def layout_unpack():
        for packet in packets:
            layout.unpack(packet)

    def bitstruct_unpack():
        for packet in packets:
            compiled.unpack(packet)

    def layout_pack():
        for v in values:
            layout.pack(v)

    def bitstruct_pack():
        for a in alien:
            compiled.pack(a)

    return [
        Case(
            "Layout.unpack, 64 housekeeping packets (6 of 16 fields change)",
            "bitloom_layout",
            {"bitloom_layout": layout_unpack, "bitstruct.c compiled unpack_dict": bitstruct_unpack},
            goal="bitstruct >= 2x slower (Layout.unpack <= 0.5x)",
        ),
        Case(
            "Layout.pack(dict), 64 housekeeping packets",
            "bitloom_layout",
            {"bitloom_layout": layout_pack, "bitstruct.c compiled pack_dict": bitstruct_pack},
            goal="bitstruct >= 1.67x slower (Layout.pack <= 0.6x)",
        ),
    ]
