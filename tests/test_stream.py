"""Packet streams: framing, type dispatch, per-type tables and integrity as data, checked on real
archives against a plain-Python walk over the primary headers (and space_packet_parser and
ccsdspy where installed), and on small streams built here with Layout.pack."""

import binascii
import csv
import os
import pickle
import re
import threading
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from bitloom_layout import Framing, Layout, PacketStream, PacketType, StreamResult, _native

# The real archives lie in the shared folder beside the project (as in CI), or where
# BITLOOM_PACKET_DATA points.
DATA = Path(os.environ.get(
    "BITLOOM_PACKET_DATA",
    Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "space_packet_parser"))
CTIM = DATA / "ctim" / "ccsds_2021_155_14_39_51"
JPSS = DATA / "jpss" / "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1"
JPSS_FIELDS = DATA / "jpss" / "ccsdspy_jpss1_geolocation.csv"

U = "unsigned"
PRIMARY = [
    {"name": "version", "encoding": U, "bits": 3},
    {"name": "packet_type", "encoding": U, "bits": 1},
    {"name": "secondary_header", "encoding": U, "bits": 1},
    {"name": "apid", "encoding": U, "bits": 11},
    {"name": "sequence_flags", "encoding": U, "bits": 2},
    {"name": "sequence_count", "encoding": U, "bits": 14},
    {"name": "data_length", "encoding": U, "bits": 16},
]
HEADER = PacketType("header", PRIMARY)


def data(path):
    if not path.exists():
        pytest.skip(f"{path} is not here (set BITLOOM_PACKET_DATA to the folder of the archives)")
    return path.read_bytes()


def walk(buffer, prefix=0, suffix=0):
    """The reference: each packet's (offset, size, apid, sequence count) read header by header,
    and the offset of the bytes left over."""
    packets = []
    at = 0
    while at + prefix + 6 <= len(buffer):
        start = at + prefix
        size = int.from_bytes(buffer[start + 4 : start + 6], "big") + 7
        if at + prefix + size + suffix > len(buffer):
            break
        apid = int.from_bytes(buffer[start : start + 2], "big") & 0x7FF
        count = int.from_bytes(buffer[start + 2 : start + 4], "big") & 0x3FFF
        packets.append((start, size, apid, count))
        at += prefix + size + suffix
    return packets, at


def reference_gaps(packets):
    last = {}
    gaps = []
    for offset, _size, apid, count in packets:
        if apid in last and count != (last[apid] + 1) % 16384:
            expected = (last[apid] + 1) % 16384
            gaps.append((apid, offset, expected, count, (count - expected) % 16384))
        last[apid] = count
    return gaps


def space_packet(apid, count, body, *, flags=3, secondary=0):
    """A CCSDS space packet of the given user data (at least one byte)."""
    layout = Layout(PRIMARY + [{"name": "body", "encoding": "binary", "bits": 8 * len(body)}])
    return layout.pack(
        version=0,
        packet_type=0,
        secondary_header=secondary,
        apid=apid,
        sequence_flags=flags,
        sequence_count=count,
        data_length=len(body) - 1,
        body=body,
    )


def body_type(name, apid, size, **extra):
    return PacketType(
        name, [{"name": "body", "encoding": "binary", "bits": 8 * (size - 6)}], {"apid": apid, **extra}, base=HEADER
    )


# ---- framing ------------------------------------------------------------------------------------


def test_ctim_framing_matches_a_walk_over_the_headers():
    buffer = data(CTIM)
    packets, end = walk(buffer)
    result = PacketStream([]).decode(buffer)
    got = list(
        zip(
            result.packets["offset"].tolist(),
            result.packets["size"].tolist(),
            result.packets["apid"].tolist(),
            result.packets["sequence_count"].tolist(),
        )
    )
    assert got == packets
    assert end == len(buffer) and result.tail is None
    assert len(set(p[2] for p in packets)) == 9  # the archive as described: nine APIDs
    # Every packet is of no type here, and each is reported as such.
    assert result.issues["offset"].tolist() == [p[0] for p in packets]
    assert set(result.issues["kind"].tolist()) == {"no type"}


def test_ctim_framing_matches_space_packet_parser():
    spp = pytest.importorskip("space_packet_parser")
    buffer = data(CTIM)
    theirs = list(spp.ccsds_generator(buffer))
    frames = Framing().frame(buffer)
    assert frames.size.tolist() == [len(p) for p in theirs]
    assert frames.offset.tolist() == np.cumsum([0] + [len(p) for p in theirs])[:-1].tolist()
    result = PacketStream([]).decode(buffer)
    assert result.packets["apid"].tolist() == [p.apid for p in theirs]
    assert result.packets["sequence_count"].tolist() == [p.sequence_count for p in theirs]


def test_ctim_sequence_gaps_come_out_as_a_table():
    buffer = data(CTIM)
    packets, _ = walk(buffer)
    expected = reference_gaps(packets)
    assert expected and {gap[0] for gap in expected} == {20}
    gaps = PacketStream([]).decode(buffer).gaps
    got = list(
        zip(*(gaps[name].tolist() for name in ("apid", "offset", "expected", "found", "missing")))
    )
    assert got == expected


def test_gaps_wrap_at_16384_and_are_kept_per_apid():
    counts = [(5, 16382), (6, 0), (5, 16383), (5, 0), (6, 2), (5, 3), (6, 3), (5, 1)]
    stream = b"".join(space_packet(apid, count, b"\0\0") for apid, count in counts)
    packets, _ = walk(stream)
    gaps = PacketStream([]).decode(stream).gaps
    got = list(zip(*(gaps[n].tolist() for n in ("apid", "offset", "expected", "found", "missing"))))
    assert got == reference_gaps(packets)
    assert [g[0] for g in got] == [6, 5, 5]  # 16383 -> 0 is no gap; a count going back is one


@pytest.mark.parametrize("cut", [1, 5, 6, 7, 37])
def test_a_truncated_stream_keeps_its_partial_packet(cut):
    whole = b"".join(space_packet(9, n, bytes(range(30 + n))) for n in range(3))
    last = len(whole) - 38
    buffer = whole[: last + cut]
    stream = PacketStream([body_type(f"size{size}", 9, size) for size in (36, 37, 38)])
    result = stream.decode(buffer)
    assert result.tail is not None
    assert (result.tail.offset, result.tail.available, result.tail.reason) == (last, cut, "truncated")
    # With the length field there, the packet's whole size; without it, the bytes to read it.
    needed = 38 if cut >= 6 else 6
    assert result.tail.needed == needed
    assert result.issues["offset"].tolist() == [last]
    assert result.issues["kind"].tolist() == ["truncated"]
    # The packets before it are framed and decoded as ever; the partial one is not read.
    assert result.packets["offset"].tolist() == [0, 36]
    assert result.counts == {"size36": 1, "size37": 1, "size38": 0}
    with pytest.raises(ValueError, match=f"^Packet at byte {last} \\(no type\\): truncated: {cut} of {needed} bytes$"):
        stream.decode(buffer, strict=True)


def test_prefix_and_suffix_framing_reads_archive_records():
    packets = [space_packet(3, n, bytes([n]) * (4 + 3 * n)) for n in range(5)]
    ground = [n.to_bytes(8, "big") for n in range(5)]  # an 8-byte ground header before each
    trailer = b"\xee\xee"
    cases = [
        (8, 0, b"".join(g + p for g, p in zip(ground, packets))),
        (0, 2, b"".join(p + trailer for p in packets)),
        (8, 2, b"".join(g + p + trailer for g, p in zip(ground, packets))),
    ]
    for prefix, suffix, stream in cases:
        reference, end = walk(stream, prefix, suffix)
        frames = Framing.ccsds(prefix_bytes=prefix, suffix_bytes=suffix).frame(stream)
        assert list(zip(frames.offset.tolist(), frames.size.tolist())) == [r[:2] for r in reference]
        assert end == len(stream) and frames.tail is None
        assert frames.offset.flags.writeable and frames.size.dtype == np.uint64
        cut = Framing.ccsds(prefix_bytes=prefix, suffix_bytes=suffix).frame(stream[:-1])
        assert len(cut.offset) == 4 and cut.tail.needed == prefix + len(packets[4]) + suffix


def generic_stream(values, header):
    """Records whose size is 2 * (a 12-bit length at bit 4 of a 3-byte header) + 3."""
    out = b""
    for value in values:
        head = Layout(header).pack(flag=5, length=value, tag=0xA)
        out += head + bytes([value & 0xFF]) * (2 * value)
    return out


def test_generic_length_field_framing():
    header = [
        {"name": "flag", "encoding": U, "bits": 4},
        {"name": "length", "encoding": U, "bits": 12},
        {"name": "tag", "encoding": U, "bits": 8},
    ]
    values = [0, 1, 7, 300, 2]
    stream = generic_stream(values, header)
    framing = Framing(header_bytes=3, length_offset_bits=4, length_bits=12, scale=2, bias=3)
    frames = framing.frame(stream)
    sizes = [2 * v + 3 for v in values]
    assert frames.size.tolist() == sizes
    assert frames.offset.tolist() == np.cumsum([0] + sizes)[:-1].tolist()
    assert frames.tail is None
    # A length that gives a packet shorter than its header stops the framing: nothing after it
    # can be found, and it is reported, not read.
    short = Framing(header_bytes=3, length_offset_bits=4, length_bits=12, scale=2, bias=-5)
    frames = short.frame(stream)
    assert frames.tail == (0, len(stream), 0, "bad length")
    result = PacketStream([], framing=short).decode(stream)
    assert result.issues["kind"].tolist() == ["bad length"]
    assert len(result.gaps["apid"]) == 0  # sequence counts belong to space packets only


@pytest.mark.parametrize(
    "kwargs, buffer, tail",
    [
        # The largest sizes a 64-bit field can give: no overflow, the size said as it is or
        # clamped to 2**64 - 1.
        ({"scale": 2**63 - 1, "bias": 2**63 - 1}, b"\xff" * 8, (0, 8, 2**64 - 1, "truncated")),
        ({"scale": 1, "bias": 0}, b"\xff" * 8, (0, 8, 2**64 - 1, "truncated")),
        ({"scale": 1, "bias": 0, "prefix_bytes": 2**64 - 1}, b"\0" * 8, (0, 8, 2**64 - 1, "truncated")),
        ({"scale": 0, "bias": 8, "suffix_bytes": 2**64 - 8}, b"\0" * 8, (0, 8, 2**64 - 1, "truncated")),
        # Sizes below the header, negative ones included, reported as 0.
        ({"scale": 1, "bias": -(2**63)}, b"\x00" * 7 + b"\x05", (0, 8, 0, "bad length")),
        ({"scale": 1, "bias": 0}, b"\x00" * 7 + b"\x07", (0, 8, 7, "bad length")),
        # A size of exactly the header: packets of no body, back to back.
        ({"scale": 1, "bias": 0}, b"\x00" * 7 + b"\x08", None),
    ],
)
def test_generic_framing_at_the_limits_of_its_arithmetic(kwargs, buffer, tail):
    framing = Framing(header_bytes=8, length_offset_bits=0, length_bits=64, **kwargs)
    frames = framing.frame(buffer)
    assert frames.tail == tail
    assert frames.offset.tolist() == ([] if tail else [0])


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        ({"length_offset_bits": 40}, ValueError, "does not lie in the header"),
        ({"length_bits": 0}, ValueError, "length_bits must be 1 to 64"),
        ({"header_bytes": 0}, ValueError, "header_bytes must be 1"),
        ({"scale": -1}, ValueError, "scale must be 0 to"),
        ({"prefix_bytes": -1}, ValueError, "prefix_bytes must be 0 to"),
        ({"bias": 1.5}, TypeError, "bias must be an integer"),
    ],
)
def test_unusable_framings_are_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        Framing(**kwargs)


def test_framing_a_buffer_that_is_changed_meanwhile():
    """The framing pass runs without the interpreter lock; other threads may write the buffer
    all along. Every packet framed lies in the buffer, whatever the bytes were."""
    buffer = bytearray(b"".join(space_packet(1, n, bytes(50)) for n in range(2000)))
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(0)
        view = np.frombuffer(buffer, dtype=np.uint8)
        while not stop.is_set():
            view[rng.integers(0, len(view), 64)] = rng.integers(0, 256, 64, dtype=np.uint8)

    thread = threading.Thread(target=scribble)
    thread.start()
    try:
        for _ in range(50):
            frames = Framing().frame(buffer)
            assert ((frames.offset + frames.size) <= len(buffer)).all()
    finally:
        stop.set()
        thread.join()


# ---- dispatch and tables -----------------------------------------------------------------------


def jpss_layout():
    fields = list(PRIMARY)
    text = data(JPSS_FIELDS).decode()
    for row in csv.DictReader(text.splitlines()):
        encoding = {"uint": U, "float": "ieee754"}[row["data_type"]]
        fields.append({"name": row["name"], "encoding": encoding, "bits": int(row["bit_length"])})
    return Layout(fields)


def test_jpss_decodes_as_unpack_many_over_the_same_records():
    buffer = data(JPSS)
    layout = jpss_layout()
    assert layout.size_bytes == 71
    result = PacketStream([PacketType("geo", layout, {"apid": 11})]).decode(buffer)
    table = result["geo"]
    expected = layout.unpack_many(buffer)
    assert list(table) == [*layout.names, "offset"]
    assert len(table["offset"]) == 7200
    for name in layout.names:
        assert table[name].dtype == expected[name].dtype
        np.testing.assert_array_equal(table[name], expected[name])
    np.testing.assert_array_equal(table["offset"], np.arange(7200, dtype=np.uint64) * 71)
    assert len(result.issues["offset"]) == 0 and result.tail is None


def test_jpss_time_field_holds_the_secondary_header_bytes():
    """The day-segmented time of the secondary header read whole (a field going back over the
    day, millisecond and microsecond fields) is each packet's bytes 6 to 13."""
    buffer = data(JPSS)
    layout = Layout([*jpss_layout().fields, {"name": "time", "encoding": "binary", "bits": 64, "offset_bits": 48}])
    table = PacketStream([PacketType("geo", layout, {"apid": 11})]).decode(buffer)["geo"]
    packets = np.frombuffer(buffer, dtype=np.uint8).reshape(-1, 71)
    np.testing.assert_array_equal(table["time"], packets[:, 6:14])
    time = table["time"].astype(np.uint64)
    np.testing.assert_array_equal(time[:, 0] << 8 | time[:, 1], table["DOY"])
    np.testing.assert_array_equal(
        time[:, 2] << 24 | time[:, 3] << 16 | time[:, 4] << 8 | time[:, 5], table["MSEC"])
    np.testing.assert_array_equal(time[:, 6] << 8 | time[:, 7], table["USEC"])
    assert 0 < table["MSEC"].min() and table["MSEC"].max() < 86_400_000


# ccsdspy sets the dtype of an array in place, which NumPy 2.5 deprecates: its warning, not ours.
@pytest.mark.filterwarnings("ignore:Setting the dtype:DeprecationWarning")
def test_jpss_decodes_as_ccsdspy_does():
    ccsdspy = pytest.importorskip("ccsdspy")
    buffer = data(JPSS)
    theirs = ccsdspy.FixedLength.from_file(str(JPSS_FIELDS)).load(str(JPSS), include_primary_header=True)
    table = PacketStream([PacketType("geo", jpss_layout(), {"apid": 11})]).decode(buffer)["geo"]
    renamed = {
        "CCSDS_VERSION_NUMBER": "version",
        "CCSDS_PACKET_TYPE": "packet_type",
        "CCSDS_SECONDARY_FLAG": "secondary_header",
        "CCSDS_APID": "apid",
        "CCSDS_SEQUENCE_FLAG": "sequence_flags",
        "CCSDS_SEQUENCE_COUNT": "sequence_count",
        "CCSDS_PACKET_LENGTH": "data_length",
    }
    assert len(theirs) == len(table) - 1
    for name, column in theirs.items():
        np.testing.assert_array_equal(table[renamed.get(name, name)], column, err_msg=name)


def mixed_stream():
    """Packets of three APIDs and several sizes, one of unknown APID, one of a wrong size."""
    parts = [
        space_packet(20, 0, bytes(range(24))),  # 30 bytes
        space_packet(20, 1, bytes(range(40))),  # 46 bytes
        space_packet(41, 0, b"\x07" + bytes(9)),  # 16 bytes, secondary field 7
        space_packet(99, 0, bytes(4)),  # unknown APID
        space_packet(41, 1, b"\x02" + bytes(9)),  # 16 bytes, secondary field 2
        space_packet(42, 0, b"\x07" + bytes(9)),
        space_packet(20, 2, bytes(30)),  # 36 bytes: no type of APID 20 has this size
        space_packet(20, 3, bytes(range(24))),
    ]
    offsets = np.cumsum([0] + [len(p) for p in parts])[:-1].tolist()
    return b"".join(parts), offsets


def numpy_dispatched(types):
    """Copies of the types that the stream tests with NumPy, as it does types whose conditions
    the native dispatch pass cannot read: both ways must give the same result."""
    copies = [pickle.loads(pickle.dumps(packet_type)) for packet_type in types]
    for packet_type in copies:
        object.__setattr__(packet_type, "_test", None)
    return copies


DISPATCHES = [pytest.param(list, id="native"), pytest.param(numpy_dispatched, id="numpy")]


@pytest.mark.parametrize("dispatched", DISPATCHES)
def test_dispatch_by_value_set_range_base_and_size(dispatched):
    stream, offsets = mixed_stream()
    mode = [{"name": "mode", "encoding": U, "bits": 8}, {"name": "rest", "encoding": "binary", "bits": 72}]
    housekeeping = PacketType("hk", mode, {"apid": range(40, 48)}, base=HEADER)
    types = dispatched([
        body_type("short", {20, 21}, 30),
        body_type("long", 20, 46),
        PacketType("hk7", [], {"mode": 7}, base=housekeeping),  # a field of the secondary header
        housekeeping,
    ])
    result = PacketStream(types).decode(stream)
    assert result["short"]["offset"].tolist() == [offsets[0], offsets[7]]
    assert result["short"]["sequence_count"].tolist() == [0, 3]
    assert result["long"]["offset"].tolist() == [offsets[1]]
    assert result["hk7"]["offset"].tolist() == [offsets[2], offsets[5]]
    assert result["hk7"]["apid"].tolist() == [41, 42]
    assert result["hk"]["offset"].tolist() == [offsets[4]]  # mode 2: the child's condition fails
    assert result.counts == {"short": 2, "long": 1, "hk7": 2, "hk": 1}
    assert result.packets["type"].tolist() == [0, 1, 2, -1, 3, 2, -1, 0]
    # The unknown APID and the packet of a size no type of its APID has are reported.
    issues = list(zip(result.issues["offset"].tolist(), result.issues["type"].tolist(), result.issues["kind"].tolist()))
    assert issues == [(offsets[3], "", "no type"), (offsets[6], "short", "size")]
    assert result.issues["message"].tolist()[1] == "36 bytes, type 'short' is 30"
    with pytest.raises(ValueError, match=f"^Packet at byte {offsets[3]} \\(no type\\): no type matches"):
        PacketStream(types).decode(stream, strict=True)
    # The first type met wins: hk before hk7 takes every housekeeping packet.
    first = PacketStream([types[3], types[2]]).decode(stream)
    assert first.counts == {"hk": 3, "hk7": 0}


def test_strict_names_a_wrong_size_with_its_type():
    stream, offsets = mixed_stream()
    types = [body_type("short", 20, 30), body_type("other", 99, 10), PacketType("any", [], base=HEADER)]
    # 'any' (no condition, the 6-byte header alone) meets every packet but fits none.
    result = PacketStream(types).decode(stream)
    assert result.issues["kind"].tolist() == ["size"] * 5
    with pytest.raises(ValueError, match=f"^Packet at byte {offsets[1]} \\(type 'short'\\): 46 bytes, type 'short' is 30$"):
        PacketStream(types).decode(stream, strict=True)


def test_many_blocks_of_interleaved_types_decode_as_unpack_many():
    """Thousands of packets of types decoded in the dispatch pass (numbers, a binary field, one
    of no bytes, a field ending at the packet's last byte) and of a type with text, decoded
    apart, interleaved over many blocks: each table is unpack_many over the type's packets."""
    types = [
        PacketType("numbers", [{"name": "a", "encoding": U, "bits": 3}, {"name": "b", "encoding": "twos_complement", "bits": 13},
                               {"name": "none", "encoding": "binary", "bits": 0},
                               {"name": "c", "encoding": "ieee754", "bits": 64}, {"name": "d", "encoding": U, "bits": 12},
                               *({"name": f"{encoding}{bits}", "encoding": encoding, "bits": bits}
                                 for encoding, widths in ((U, (8, 32, 64)), ("twos_complement", (8, 32, 64)),
                                                          ("ieee754", (16, 32)), ("ones_complement", (16,)))
                                 for bits in widths)],
                   {"apid": 1}, base=HEADER),
        PacketType("bytes", [{"name": "raw", "encoding": "binary", "bits": 8 * 300}, {"name": "e", "encoding": U, "bits": 8}],
                   {"apid": 2}, base=HEADER),
        PacketType("text", [{"name": "name", "encoding": "us_ascii", "bits": 64}, {"name": "f", "encoding": U, "bits": 16}],
                   {"apid": 3}, base=HEADER),
    ]
    rng = np.random.default_rng(5)
    kinds = rng.choice(3, 6000, p=[0.6, 0.1, 0.3])
    packets = {k: [] for k in range(3)}
    stream = []
    for n, kind in enumerate(kinds.tolist()):
        size = types[kind].layout.size_bytes
        body = rng.integers(0, 256, size - 6, dtype=np.uint8).tobytes()
        if kind == 2:
            body = b"name%04d" % n + body[8:]
        packet = space_packet(kind + 1, n % 16384, body)
        packets[kind].append(packet)
        stream.append(packet)
    result = PacketStream(types).decode(b"".join(stream))
    assert not len(result.issues["offset"])
    for kind, packet_type in enumerate(types):
        want = packet_type.layout.unpack_many(b"".join(packets[kind]))
        got = result[packet_type.name]
        assert np.array_equal(got["offset"], result.packets["offset"][kinds == kind])
        for name, column in want.items():
            assert got[name].dtype == column.dtype and got[name].shape == column.shape, name
            if column.dtype.kind == "f":  # random bits: NaNs among them, compared bit for bit
                got[name], column = got[name].view(np.uint8), column.view(np.uint8)
            assert np.array_equal(got[name], column), name


def test_a_packet_that_does_not_decode_is_reported_and_the_rest_decoded():
    digits = PacketType(
        "bcd", [{"name": "value", "encoding": "packed_bcd", "bits": 16}], {"apid": 5}, base=HEADER
    )
    values = [b"\x12\x34", b"\x1f\x00", b"\x00\x99", b"\xaa\xaa", b"\x56\x78"]
    packets = [space_packet(5, n, value) for n, value in enumerate(values)]
    stream = b"".join(packets)
    result = PacketStream([digits]).decode(stream)
    assert result["bcd"]["value"].tolist() == [1234, 99, 5678]
    assert result["bcd"]["offset"].tolist() == [0, 16, 32]
    assert result.issues["offset"].tolist() == [8, 24]
    assert set(result.issues["kind"].tolist()) == {"undecodable"}
    with pytest.raises(ValueError) as raised:
        digits.layout.unpack(packets[1])
    assert result.issues["message"].tolist()[0] == str(raised.value)
    with pytest.raises(ValueError, match="^Packet at byte 8 \\(type 'bcd'\\): "):
        PacketStream([digits]).decode(stream, strict=True)


def test_definitions_are_immutable_and_pickle():
    child = PacketType("hk7", [{"name": "mode", "encoding": U, "bits": 8}], {"mode": {7, 8}}, base=body_type("b", 41, 6))
    stream = PacketStream([child, body_type("r", range(1, 9, 2), 12)], framing=Framing.ccsds(prefix_bytes=4))
    for thing in (child, stream, stream.framing):
        copy = pickle.loads(pickle.dumps(thing))
        assert copy == thing and hash(copy) == hash(thing) and copy is not thing
        with pytest.raises(AttributeError):
            thing.name = "x"
    copy = pickle.loads(pickle.dumps(stream))
    assert copy.types[0].layout == child.layout and copy.types[0].conditions == child.conditions
    assert copy.types[1].where == {"apid": frozenset({1, 3, 5, 7})}
    assert child.conditions == (("apid", 41), ("mode", frozenset({7, 8})))


@pytest.mark.parametrize(
    "fields, where, error, words",
    [
        (PRIMARY, {"apd": 3}, ValueError, "a field its layout does not have \\(did you mean 'apid'\\?\\)"),
        (PRIMARY, {"apid": 1.0}, TypeError, "must be an integer, a set of integers or a range"),
        (PRIMARY, {"apid": {1, "a"}}, TypeError, "must be an integer"),
        (PRIMARY, {"apid": range(0, 10**6, 3)}, ValueError, "checked as a set"),
        ([{"name": "x", "encoding": "ieee754", "bits": 32}], {"x": 1}, TypeError, "conditions take integer fields"),
        ([{"name": "offset", "encoding": U, "bits": 8}], None, ValueError, "clash with the offset column"),
    ],
)
def test_bad_definitions_are_refused(fields, where, error, words):
    with pytest.raises(error, match=words):
        PacketType("t", fields, where)


@pytest.mark.parametrize("dispatched", DISPATCHES)
def test_conditions_on_values_outside_the_field_never_match(dispatched):
    stream, _ = mixed_stream()
    types = [body_type("big", {5000, -1}, 30), body_type("neg", range(-10, 0), 30), body_type("all", range(-5, 2**70), 30)]
    result = PacketStream(dispatched(types)).decode(stream)
    assert result.counts == {"big": 0, "neg": 0, "all": 2}


# ---- the offsets runner ------------------------------------------------------------------------


def test_records_at_offsets_decode_as_records_at_a_stride():
    fields = [
        {"name": "a", "encoding": U, "bits": 3},
        {"name": "b", "encoding": "twos_complement", "bits": 24, "byte_order": "little"},
        {"name": "c", "encoding": "ieee754", "bits": 16},
        {"name": "d", "encoding": "packed_bcd", "bits": 12, "offset_bits": 44},
        {"name": "e", "encoding": "us_ascii", "bits": 24},
        {"name": "f", "encoding": "binary", "bits": 13, "reverse_bits": True},
        {"name": "g", "encoding": "ibm_f32", "bits": 32},
    ]
    layout = Layout(fields)
    rng = np.random.default_rng(7)
    records = [
        layout.pack(a=n % 8, b=int(rng.integers(-(2**23), 2**23)), c=float(n) / 3, d=n % 1000,
                    e="x" * (n % 4), f=bytes([n % 31, n % 256]), g=float(n))
        for n in range(300)
    ]
    stride = layout.size_bytes + 3
    buffer = b"".join(r + b"\xff" * 3 for r in records)[:-3]
    expected = layout.unpack_many(buffer, stride_bytes=stride, count=300)
    # In any order, repeated, and the last one against the end of the buffer.
    order = np.array([299, 0, 5, 5, 17, 298, 299], dtype=np.uint64)
    columns = [np.empty((len(order), row) if form == "b" else len(order), dtype=dtype)
               for dtype, row, form in _native._column_plan(layout)]
    assert _native._unpack_at(layout, buffer, order * stride, columns) is None
    for name, column in zip(layout.names, columns):
        np.testing.assert_array_equal(column, expected[name][order.astype(np.intp)], err_msg=name)


@pytest.mark.parametrize(
    "offsets, error, words",
    [
        (np.array([0, 7], dtype=np.uint64), ValueError, "record 1: 4 bytes from byte 7 do not fit a buffer of 10 bytes"),
        (np.array([2**64 - 1], dtype=np.uint64), ValueError, "record 0"),
        (np.array([0], dtype=np.int64), TypeError, "offsets must be a buffer of uint64"),
        (np.array([0], dtype=np.uint32), TypeError, "offsets must be a buffer of uint64"),
    ],
)
def test_records_at_offsets_outside_the_buffer_are_refused(offsets, error, words):
    layout = Layout([{"name": "x", "encoding": U, "bits": 32}])
    with pytest.raises(error, match=words):
        _native._unpack_at(layout, bytes(10), offsets, [np.empty(len(offsets), dtype=np.uint32)])


# ---- packet error control -----------------------------------------------------------------------


def crc16_reference(data):
    """CRC-16/CCITT bit by bit: polynomial 0x1021, initial 0xFFFF, no reflection, no final xor."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def iso_reference(data):
    """The ISO 8473 checksum as its general rule puts it in octets n and n+1 (1-based) of L octets:
    the sums run over the data with the two check octets zero, then X = ((L - n) C0 - C1) and
    Y = (C1 - (L - n + 1) C0) modulo 255, 0 written as 255. Here the field ends the octets."""
    octets = bytes(data) + b"\0\0"
    c0 = c1 = 0
    for byte in octets:
        c0 = (c0 + byte) % 255
        c1 = (c1 + c0) % 255
    length, n = len(octets), len(octets) - 1
    x = ((length - n) * c0 - c1) % 255 or 255
    y = (c1 - (length - n + 1) * c0) % 255 or 255
    return x << 8 | y


def iso_sums(data):
    c0 = c1 = 0
    for byte in data:
        c0 = (c0 + byte) % 255
        c1 = (c1 + c0) % 255
    return c0, c1


@pytest.mark.parametrize(
    "data, crc, iso",
    [
        (b"123456789", 0x29B1, None),  # the CRC's published check value
        (b"", 0xFFFF, 0xFFFF),  # nothing: both sums 0, written as 255
        # 01 02: C0 = 3 and C1 = 4, so CK1 = -(3 + 4) = 248 and CK2 = 4.
        (b"\x01\x02", None, 0xF804),
        (bytes(range(256)) * 3, None, None),
        (b"\xff" * 5000, None, None),  # past the native loop's 4096-byte runs
    ],
)
def test_check_values_match_the_references(data, crc, iso):
    assert crc16_reference(data) == binascii.crc_hqx(data, 0xFFFF)
    if crc is not None:
        assert crc16_reference(data) == crc
    if iso is not None:
        assert iso_reference(data) == iso
    # The field made by the reference checks out: the sums over data and field are both 0.
    assert iso_sums(data + iso_reference(data).to_bytes(2, "big")) == (0, 0)
    packet = data + crc16_reference(data).to_bytes(2, "big") + iso_reference(data).to_bytes(2, "big")
    offsets = np.array([0], dtype=np.uint64)
    computed, ok = _native._check(packet, offsets, len(data), "crc16")
    assert np.frombuffer(computed, np.uint16).tolist() == [crc16_reference(data)] and ok == b"\x01"
    computed, ok = _native._check(packet[: len(data)] + packet[-2:], offsets, len(data), "iso")
    assert np.frombuffer(computed, np.uint16).tolist() == [iso_reference(data)] and ok == b"\x01"


def checked_types():
    crc = PacketType(
        "crc",
        [{"name": "data", "encoding": "binary", "bits": 64}, {"name": "pec", "encoding": U, "bits": 16}],
        {"apid": 5},
        base=HEADER,
        check="crc16",
    )
    iso = PacketType(
        "iso",
        [{"name": "sum", "encoding": U, "bits": 16}, {"name": "data", "encoding": "binary", "bits": 32}],
        {"apid": 6},
        base=HEADER,
        check=("iso", "sum"),
    )
    return crc, iso


def checked_packet(apid, count, data, *, bad=False):
    """A packet of checked_types: for APID 5, the data then its CRC; for APID 6, the ISO
    checksum of the header then the data (the field covers the bytes before it only). With
    `bad`, the field's last bit is flipped."""
    if apid == 5:
        head = space_packet(apid, count, bytes(data) + b"\0\0")[:-2]
        value = crc16_reference(head)
        return head + (value ^ bad).to_bytes(2, "big")
    packet = bytearray(space_packet(apid, count, b"\0\0" + bytes(data)))
    packet[6:8] = (iso_reference(packet[:6]) ^ bad).to_bytes(2, "big")
    return bytes(packet)


def test_check_fields_flag_bad_packets_and_keep_them():
    crc, iso = checked_types()
    plan = [(5, b"abcdefgh", False), (6, b"wxyz", False), (5, b"12345678", True), (6, b"\xff" * 4, True),
            (5, bytes(8), False)]
    packets = [checked_packet(apid, n, data, bad=bad) for n, (apid, data, bad) in enumerate(plan)]
    stream = b"".join(packets)
    offsets = np.cumsum([0] + [len(p) for p in packets])[:-1].tolist()
    result = PacketStream([crc, iso]).decode(stream)
    for name, apid in (("crc", 5), ("iso", 6)):
        mine = [n for n, step in enumerate(plan) if step[0] == apid]
        assert result[name]["offset"].tolist() == [offsets[n] for n in mine]
        assert result[name]["check_ok"].tolist() == [not plan[n][2] for n in mine]
    # An oracle apart from the references: binascii's CRC-CCITT over each packet's first 14 bytes.
    assert result["crc"]["pec"].tolist() == [
        binascii.crc_hqx(packets[n][:14], 0xFFFF) ^ plan[n][2] for n in (0, 2, 4)
    ]
    issues = list(zip(result.issues["offset"].tolist(), result.issues["type"].tolist(), result.issues["kind"].tolist()))
    assert issues == [(offsets[2], "crc", "check"), (offsets[3], "iso", "check")]
    want = crc16_reference(packets[2][:14])
    assert result.issues["message"].tolist()[0] == (
        f"check field fails: 'pec' holds 0x{want ^ 1:04X}, the crc16 of the bytes before it is 0x{want:04X}"
    )
    with pytest.raises(ValueError, match=f"^Packet at byte {offsets[2]} \\(type 'crc'\\): check field fails"):
        PacketStream([crc, iso]).decode(stream, strict=True)
    # A type extending a checked one takes its check; the check survives pickling.
    child = PacketType("child", [], {"sequence_count": 4}, base=crc)
    assert child.check == ("crc16", "pec") and iso.check == ("iso", "sum")
    assert pickle.loads(pickle.dumps(iso)) == iso
    assert PacketStream([child]).decode(stream)["child"]["check_ok"].tolist() == [True]


@pytest.mark.parametrize(
    "layout, check, error, words",
    [
        ([{"name": "pec", "encoding": U, "bits": 16}], "crc32", ValueError, "unknown check 'crc32'"),
        ([{"name": "pec", "encoding": U, "bits": 16}], ("crc16", "pce"), ValueError, "did you mean 'pec'"),
        ([{"name": "pec", "encoding": U, "bits": 8}], "crc16", ValueError, "16 bits"),
        ([{"name": "pad", "encoding": U, "bits": 4}, {"name": "pec", "encoding": U, "bits": 16}], "iso",
         ValueError, "at bit 52"),
        ([{"name": "pec", "encoding": "twos_complement", "bits": 16}], "crc16", ValueError, "must be unsigned"),
        ([{"name": "pec", "encoding": U, "bits": 16, "byte_order": "little"}], "crc16", ValueError, "big-endian"),
        ([{"name": "check_ok", "encoding": U, "bits": 16}], "crc16", ValueError, "clash"),
        ([{"name": "pec", "encoding": U, "bits": 16}], ("crc16",), TypeError, "check must be"),
        ([{"name": "pec", "encoding": U, "bits": 16}], 16, TypeError, "check must be"),
    ],
)
def test_bad_checks_are_refused(layout, check, error, words):
    with pytest.raises(error, match=f"type 't'.*{re.escape(words)}"):
        PacketType("t", layout, base=HEADER, check=check)


# ---- streams read a batch at a time -------------------------------------------------------------


def assert_same_result(got, want):
    assert got.type_names == want.type_names
    assert got.tables.keys() == want.tables.keys()
    for name, table in want.tables.items():
        assert got.tables[name].keys() == table.keys(), name
        for column, values in table.items():
            mine = got.tables[name][column]
            if not isinstance(values, np.ndarray):  # the Arrow column of a variable-size field
                assert mine.type == values.type and mine.equals(values), (name, column)
                continue
            assert mine.dtype == values.dtype, (name, column)
            np.testing.assert_array_equal(mine, values, err_msg=f"{name}.{column}")
    for part in ("packets", "issues", "gaps"):
        assert getattr(got, part).keys() == getattr(want, part).keys(), part
        for column, values in getattr(want, part).items():
            np.testing.assert_array_equal(getattr(got, part)[column], values, err_msg=f"{part}.{column}")
    assert got.tail == want.tail


def chunked_types():
    bcd = PacketType("bcd", [{"name": "value", "encoding": "packed_bcd", "bits": 16}], {"apid": 7}, base=HEADER)
    return [*checked_types(), bcd]


@st.composite
def streams(draw):
    """A stream of checked packets (some bad), BCD packets (some undecodable), packets of no
    type or a wrong size, sequence gaps, and maybe a cut last packet; and its cut points."""
    counts = {5: 0, 6: 0, 7: 0, 99: 0}
    parts = []
    for _ in range(draw(st.integers(0, 12))):
        apid = draw(st.sampled_from([5, 6, 7, 99]))
        counts[apid] = (counts[apid] + draw(st.sampled_from([1, 1, 1, 2, 16383]))) % 16384
        if apid == 7:
            parts.append(space_packet(7, counts[apid], draw(st.sampled_from([b"\x12\x34", b"\xaa\x01"]))))
        elif apid == 99 or draw(st.integers(0, 5)) == 0:
            parts.append(space_packet(apid, counts[apid], draw(st.binary(min_size=1, max_size=12))))
        else:
            size = 8 if apid == 5 else 4
            parts.append(checked_packet(apid, counts[apid], draw(st.binary(min_size=size, max_size=size)),
                                        bad=draw(st.booleans())))
    stream = b"".join(parts)
    if draw(st.booleans()):
        stream += space_packet(5, 0, bytes(10))[: draw(st.integers(1, 15))]
    cuts = sorted(draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    return stream, cuts


@settings(max_examples=30)
@given(streams())
def test_dispatch_by_tables_by_tests_and_by_numpy_agree(case):
    """The native pass tells types apart by tables of condition values (up to 64 types, fields
    of up to 12 bits), else by testing each type: both must give what NumPy gives."""
    stream, _ = case
    rest = [{"name": "rest", "encoding": "binary", "bits": "rest"}]  # any size from 6 bytes on
    many = [PacketType(f"a{k}", rest if k % 2 else [], {"apid": {k % 9, 99}}, base=HEADER) for k in range(70)]
    wide = [PacketType("wide", rest, {"data_length": range(1, 9)}, base=HEADER)]  # a 16-bit field
    # A condition on byte 10, which shorter packets do not have: they are of no type.
    deep = [PacketType("deep", [{"name": "pad", "encoding": "binary", "bits": 32},
                                {"name": "tag", "encoding": U, "bits": 8}, *rest], {"tag": range(256)}, base=HEADER)]
    for types in (chunked_types() + many[:60], many + chunked_types(), wide + chunked_types(),
                  deep + chunked_types(), deep + many):
        assert_same_result(PacketStream(types).decode(stream), PacketStream(numpy_dispatched(types)).decode(stream))


def pieces(stream, cuts):
    """The stream cut at the points given (empty chunks where two points are the same)."""
    bounds = [0, *cuts, len(stream)]
    return [stream[a:b] for a, b in zip(bounds, bounds[1:])]


@settings(max_examples=50)
@given(streams(), st.integers(1, 64), st.sampled_from([bytes, bytearray, memoryview]))
def test_batches_add_up_to_the_whole_stream_decoded(case, batch_bytes, kind):
    stream, cuts = case
    decoder = PacketStream(chunked_types())
    whole = decoder.decode(stream)
    assert_same_result(PacketStream(numpy_dispatched(chunked_types())).decode(stream), whole)
    chunks = [kind(piece) for piece in pieces(stream, cuts)]
    batches = list(decoder.decode_chunks(chunks, batch_bytes=batch_bytes))
    assert_same_result(StreamResult.concatenate(batches), whole)
    # Only the last batch has the tail; a batch's packets are all whole in it.
    assert all(batch.tail is None for batch in batches[:-1])
    try:
        decoder.decode(stream, strict=True)
    except ValueError as error:
        with pytest.raises(ValueError, match=f"^{re.escape(str(error))}$"):
            for _ in decoder.decode_chunks(iter(chunks), batch_bytes=batch_bytes, strict=True):
                pass
    else:
        list(decoder.decode_chunks(chunks, batch_bytes=batch_bytes, strict=True))


@pytest.mark.parametrize("batch_bytes", [1, 7, 1000, 1 << 24])
def test_real_archive_read_in_batches_from_a_path_and_a_file(batch_bytes):
    buffer = data(CTIM)
    decoder = PacketStream([HEADER])
    whole = decoder.decode(buffer)
    assert_same_result(StreamResult.concatenate(decoder.decode_chunks(CTIM, batch_bytes=batch_bytes)), whole)
    assert_same_result(StreamResult.concatenate(decoder.decode_chunks(str(CTIM), batch_bytes=batch_bytes)), whole)
    with open(CTIM, "rb") as file:
        assert_same_result(StreamResult.concatenate(decoder.decode_chunks(file, batch_bytes=batch_bytes)), whole)


def test_batches_read_no_further_ahead_than_a_batch():
    """A source is read lazily: when a batch comes out, no more than a batch and one chunk
    beyond the bytes it covers have been taken."""
    packet = space_packet(5, 0, bytes(94))  # 100 bytes
    read = []

    def source():
        for count in range(1000):
            chunk = space_packet(5, count, bytes(94))
            read.append(len(chunk))
            yield chunk[:30]
            yield chunk[30:]

    decoder = PacketStream([body_type("b", 5, len(packet))])
    total = 0
    for batch in decoder.decode_chunks(source(), batch_bytes=1000):
        total += batch.counts["b"]
        assert sum(read) <= total * 100 + 1000 + 100
    assert total == 1000 and not len(batch.gaps["apid"])


@pytest.mark.parametrize("cut", [1, 2, 3, 5])
def test_a_bad_length_ends_the_stream_in_batches_too(cut):
    """A one-byte length field giving the packet's size: 0 and 1 are shorter than the 2-byte header,
    after which nothing is framed; the bytes after it still count in the tail."""
    framing = Framing(header_bytes=2, length_offset_bits=8, length_bits=8, scale=1, bias=0)
    stream = bytes([1, 3, 0, 2, 4, 9, 9, 1, 1]) + bytes(20)
    decoder = PacketStream([], framing=framing)
    whole = decoder.decode(stream)
    assert whole.tail.reason == "bad length" and whole.tail.available == len(stream) - 7
    batches = list(decoder.decode_chunks(pieces(stream, list(range(cut, len(stream), cut))), batch_bytes=cut))
    assert_same_result(StreamResult.concatenate(batches), whole)


@pytest.mark.parametrize(
    "source, error, words",
    [
        (["abc"], TypeError, "chunk 0 is a str"),
        ([b"ab", 5], TypeError, "chunk 1 must be bytes-like, not int"),
        (5, TypeError, "source must be a path"),
        ([b"ab", np.zeros((4, 4), dtype=np.uint8)[:, 1]], ValueError, "chunk 1: buffer must be C-contiguous"),
    ],
)
def test_bad_sources_are_refused(source, error, words):
    with pytest.raises(error, match=re.escape(words)):
        list(PacketStream([]).decode_chunks(source))
    with pytest.raises(ValueError, match="batch_bytes must be 1 to"):
        list(PacketStream([]).decode_chunks([b""], batch_bytes=0))


@pytest.mark.parametrize(
    "offsets, field_byte, kind, error, words",
    [
        ([0, 7], 2, "crc16", ValueError, "packet 1: a check field at byte 2 from byte 7 is not within a buffer of 10 bytes"),
        ([0], 9, "iso", ValueError, "packet 0: a check field at byte 9"),
        ([0], 1 << 63, "crc16", ValueError, "is not within"),
        ([0], 2, "crc32", ValueError, "unknown check 'crc32'"),
        (np.array([0], dtype=np.int64), 2, "crc16", TypeError, "offsets must be a buffer of uint64"),
    ],
)
def test_check_fields_outside_the_buffer_are_refused(offsets, field_byte, kind, error, words):
    offsets = np.asarray(offsets, dtype=np.uint64) if isinstance(offsets, list) else offsets
    with pytest.raises(error, match=re.escape(words)):
        _native._check(bytes(10), offsets, field_byte, kind)
