"""Packet streams: framing, type dispatch, per-type tables and integrity as data, checked on real
archives against a plain-Python walk over the primary headers (and space_packet_parser and
ccsdspy where installed), and on small streams built here with Layout.pack."""

import csv
import os
import pickle
import threading
from pathlib import Path

import numpy as np
import pytest

from bitloom_layout import Framing, Layout, PacketStream, PacketType, _native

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


def test_dispatch_by_value_set_range_base_and_size():
    stream, offsets = mixed_stream()
    mode = [{"name": "mode", "encoding": U, "bits": 8}, {"name": "rest", "encoding": "binary", "bits": 72}]
    housekeeping = PacketType("hk", mode, {"apid": range(40, 48)}, base=HEADER)
    types = [
        body_type("short", {20, 21}, 30),
        body_type("long", 20, 46),
        PacketType("hk7", [], {"mode": 7}, base=housekeeping),  # a field of the secondary header
        housekeeping,
    ]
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


def test_conditions_on_values_outside_the_field_never_match():
    stream, _ = mixed_stream()
    types = [body_type("big", {5000, -1}, 30), body_type("neg", range(-10, 0), 30), body_type("all", range(-5, 2**70), 30)]
    result = PacketStream(types).decode(stream)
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
