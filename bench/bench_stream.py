"""Framing a mixed stream of 10^5 CCSDS space packets (five APIDs, sizes from 12 to 1018 bytes
in a fixed pseudo-random order): Framing().frame against the Python loop a user writes over the
primary headers (offset, size, APID and sequence count of each packet), and PacketStream.decode
with no types (every packet then reported as of no type, the sequence gaps found). They are
checked to agree before they are timed."""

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
        )
    ]
