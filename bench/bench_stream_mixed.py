"""A mixed stream of 10^6 CCSDS space packets of three types and three sizes (a housekeeping
packet of 24 bytes, an attitude packet of 64 and a science packet of 262) in a pseudo-random
order: PacketStream.decode into one table per type, against Layout.unpack_many over three
fixed-length files holding the same packets type by type (the same bytes and fields, with no
framing or dispatch to do). Checked to agree before they are timed."""

from __future__ import annotations

import numpy as np

from harness import Case

COUNT = 10**6
ROUNDS = 5
U = "unsigned"
HEADER = [{"name": n, "encoding": U, "bits": b} for n, b in
          [("version", 3), ("packet_type", 1), ("secondary_header", 1), ("apid", 11),
           ("sequence_flags", 2), ("sequence_count", 14), ("data_length", 16)]]
TIME = [{"name": "coarse", "encoding": U, "bits": 32}, {"name": "fine", "encoding": U, "bits": 16}]
TYPES = {
    "hk": (1, [*TIME, {"name": "mode", "encoding": U, "bits": 8},
               {"name": "temp", "encoding": "twos_complement", "bits": 12},
               {"name": "flags", "encoding": U, "bits": 4},
               *[{"name": f"volt{i}", "encoding": U, "bits": 16} for i in range(4)]]),
    "attitude": (2, [*TIME, *[{"name": f"q{i}", "encoding": "ieee754", "bits": 64} for i in range(4)],
                     {"name": "rate", "encoding": "ieee754", "bits": 32},
                     {"name": "status", "encoding": U, "bits": 16}]),
    "science": (3, [*TIME, {"name": "gain", "encoding": U, "bits": 8},
                    {"name": "samples", "encoding": "binary", "bits": 8 * 249}]),
}


def build():
    from bitloom_layout import Layout, PacketStream, PacketType

    rng = np.random.default_rng(3)
    kinds = rng.choice(len(TYPES), COUNT, p=[0.5, 0.3, 0.2])
    layouts = {}
    records = {}
    for k, (name, (apid, fields)) in enumerate(TYPES.items()):
        layout = Layout([*HEADER, *fields])
        layouts[name] = layout
        n = int((kinds == k).sum())
        columns = {}
        for f, field in zip(layout.names, layout.fields):
            if field["encoding"] == "binary":
                columns[f] = rng.integers(0, 256, (n, field["bits"] // 8), dtype=np.uint8)
            elif field["encoding"] == "ieee754":
                columns[f] = rng.standard_normal(n)
            elif field["encoding"] == "twos_complement":
                columns[f] = rng.integers(-2048, 2048, n)
            else:
                columns[f] = rng.integers(0, 1 << min(field["bits"], 16), n)
        columns.update(version=np.zeros(n, int), packet_type=np.zeros(n, int), secondary_header=np.ones(n, int),
                       apid=np.full(n, apid), sequence_flags=np.full(n, 3),
                       sequence_count=np.arange(n) % 16384, data_length=np.full(n, layout.size_bytes - 7))
        records[name] = np.frombuffer(layout.pack_many(columns), dtype=np.uint8).reshape(n, layout.size_bytes)
    # Interleave: the packets of each type in their order, the types in the drawn order.
    taken = {name: 0 for name in TYPES}
    names = list(TYPES)
    sizes = np.array([layouts[name].size_bytes for name in names])[kinds]
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    stream = np.empty(int(sizes.sum()), dtype=np.uint8)
    for k, name in enumerate(names):
        at = starts[kinds == k]
        width = layouts[name].size_bytes
        stream[(at[:, None] + np.arange(width)).ravel()] = records[name].ravel()
        taken[name] = len(at)
    files = {name: records[name].tobytes() for name in names}
    decoder = PacketStream([PacketType(name, layouts[name], {"apid": TYPES[name][0]}) for name in names])
    return stream.tobytes(), files, layouts, decoder


def cases() -> list[Case]:
    stream, files, layouts, decoder = build()
    result = decoder.decode(stream)
    for name, layout in layouts.items():
        want = layout.unpack_many(files[name])
        got = result[name]
        assert len(got["offset"]) == len(want["apid"])
        for field, column in want.items():
            assert np.array_equal(got[field], column), (name, field)
    assert len(result.issues["offset"]) == 0

    def fixed():
        return [layout.unpack_many(files[name]) for name, layout in layouts.items()]

    return [
        Case(
            f"{COUNT} packets of 3 types and sizes ({len(stream) >> 20} MiB)",
            "PacketStream.decode",
            {
                "PacketStream.decode": lambda: decoder.decode(stream),
                "unpack_many over a fixed-length file per type": fixed,
            },
            goal="unpack_many >= 0.5x (the stream at least half its bytes per second)",
            rounds=ROUNDS,
        )
    ]
