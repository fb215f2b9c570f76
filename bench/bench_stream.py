"""Framing a mixed stream of 10^5 CCSDS space packets (five APIDs, sizes from 12 to 1018 bytes
in a fixed pseudo-random order): Framing().frame against the Python loop a user writes over the
primary headers (offset, size, APID and sequence count of each packet), and PacketStream.decode
with no types (every packet then reported as of no type, the sequence gaps found). They are
checked to agree before they are timed.

Decoding 10^6 packets of three types with variable-size fields (an array whose count a field
gives, terminated text and a rest before a trailer, a length-led binary field) to Arrow tables,
against Layout.unpack_many over the same number of bytes as fixed-length records."""

from __future__ import annotations

import numpy as np

from harness import Case

COUNT = 10**5
ROUNDS = 5


def mixed_stream() -> bytes:
    rng = np.random.default_rng(1)
    apids = rng.choice([1, 20, 32, 41, 47], COUNT)
    bodies = rng.choice([6, 24, 40, 108, 1012], COUNT)
    packets = []
    for n, (apid, body) in enumerate(zip(apids.tolist(), bodies.tolist())):
        header = (
            (0x0800 | apid).to_bytes(2, "big")
            + (0xC000 | n % 16384).to_bytes(2, "big")
            + (body - 1).to_bytes(2, "big")
        )
        packets.append(header + bytes([n % 256]) * body)
    return b"".join(packets)


def python_walk(data: bytes) -> list[tuple[int, int, int, int]]:
    packets = []
    at = 0
    end = len(data)
    while at + 6 <= end:
        size = ((data[at + 4] << 8) | data[at + 5]) + 7
        if at + size > end:
            break
        apid = ((data[at] << 8) | data[at + 1]) & 0x7FF
        count = ((data[at + 2] << 8) | data[at + 3]) & 0x3FFF
        packets.append((at, size, apid, count))
        at += size
    return packets


def cases() -> list[Case]:
    from bitloom_layout import Framing, PacketStream

    data = mixed_stream()
    framing = Framing()
    walked = python_walk(data)
    frames = framing.frame(data)
    assert frames.offset.tolist() == [p[0] for p in walked]
    assert frames.size.tolist() == [p[1] for p in walked]
    packets = PacketStream([]).decode(data).packets
    assert packets["apid"].tolist() == [p[2] for p in walked]
    assert packets["sequence_count"].tolist() == [p[3] for p in walked]

    return [
        Case(
            f"frame {COUNT} mixed space packets",
            "Framing.frame",
            {
                "Framing.frame": lambda: framing.frame(data),
                "PacketStream([]).decode (all of no type, gaps)": lambda: PacketStream([]).decode(data),
                "Python loop over primary headers": lambda: python_walk(data),
            },
            goal="Python loop >= 20x",
            rounds=ROUNDS,
        ),
        *variable_cases(),
    ]


# ---- variable-size fields ---------------------------------------------------------------------

VARIABLE_COUNT = 10**6
PRIMARY = [
    {"name": name, "encoding": "unsigned", "bits": bits}
    for name, bits in (("version", 3), ("packet_type", 1), ("secondary_header", 1), ("apid", 11),
                       ("sequence_flags", 2), ("sequence_count", 14), ("data_length", 16))
]


def variable_types() -> list:
    from bitloom_layout import PacketType

    u = "unsigned"
    return [
        PacketType("samples", [*PRIMARY, {"name": "n", "encoding": u, "bits": 8},
                               {"name": "v", "encoding": u, "bits": 16, "count": "n"},
                               {"name": "tail", "encoding": u, "bits": 16}], {"apid": 1}),
        PacketType("event", [*PRIMARY, {"name": "source", "encoding": "utf8", "terminator": 0},
                             {"name": "code", "encoding": u, "bits": 32},
                             {"name": "dump", "encoding": "binary", "bits": "rest"},
                             {"name": "pec", "encoding": u, "bits": 16}], {"apid": 2}),
        PacketType("blob", [*PRIMARY, {"name": "kind", "encoding": u, "bits": 8},
                            {"name": "data", "encoding": "binary", "length_bits": 16},
                            {"name": "time", "encoding": u, "bits": 48}], {"apid": 3}),
    ]


def variable_stream() -> bytes:
    """10^6 packets of the three variable types, drawn from 3,000 made once."""
    rng = np.random.default_rng(2)
    made = []
    for n in range(3000):
        apid = n % 3 + 1
        if apid == 1:
            k = int(rng.integers(0, 40))
            data = bytes([k]) + rng.integers(0, 1 << 16, k, dtype=np.uint16).astype(">u2").tobytes() + b"\0\1"
        elif apid == 2:
            data = b"sensor-%d\0" % n + bytes(4) + bytes(int(rng.integers(0, 60))) + b"\0\0"
        else:
            size = int(rng.integers(0, 80))
            data = b"\x07" + size.to_bytes(2, "big") + bytes(size) + bytes(6)
        head = (0x0800 | apid).to_bytes(2, "big") + (0xC000 | n).to_bytes(2, "big")
        made.append(head + (len(data) - 1).to_bytes(2, "big") + data)
    order = rng.integers(0, len(made), VARIABLE_COUNT)
    return b"".join([made[i] for i in order.tolist()])


def variable_cases() -> list[Case]:
    from bitloom_layout import Layout, PacketStream

    data = variable_stream()
    stream = PacketStream(variable_types())
    result = stream.decode(data)
    assert sum(result.counts.values()) == VARIABLE_COUNT and not len(result.issues["offset"])
    # The same bytes as fixed-length records of the mean packet size, a header and three fields.
    size = len(data) // VARIABLE_COUNT
    layout = Layout([*PRIMARY, {"name": "n", "encoding": "unsigned", "bits": 8},
                     {"name": "code", "encoding": "unsigned", "bits": 32},
                     {"name": "time", "encoding": "unsigned", "bits": 48},
                     {"name": "body", "encoding": "binary", "bits": 8 * (size - 17)}])
    fixed = data[: size * (len(data) // size)]

    def tables() -> object:
        decoded = stream.decode(data)
        return [decoded.table(name) for name in decoded.type_names]

    return [
        Case(
            f"decode {VARIABLE_COUNT} packets of 3 variable types ({len(data) >> 20} MiB) to Arrow tables",
            "PacketStream.decode + table",
            {
                "PacketStream.decode + table": tables,
                "Layout.unpack_many, fixed records, same bytes": lambda: layout.unpack_many(fixed),
            },
            goal="unpack_many >= 0.5x (decoding at least half its bytes/s)",
            rounds=ROUNDS,
        )
    ]
