"""Packet types with variable-size fields: sizes from fields, the rest of a packet before a
trailer, repeated fields and groups, terminated and length-led text; their Arrow columns and
tables, bad packets, batches and pickling."""

import binascii
import pickle
import re
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from bitloom_layout import PacketStream, PacketType, StreamResult
from test_stream import HEADER, PRIMARY, U, space_packet

S = "twos_complement"


def bits(*parts):
    """Bytes of (value, width) pairs written back to back, the last byte padded with zeros."""
    text = "".join(format(value & ((1 << width) - 1), f"0{width}b") for value, width in parts if width)
    text += "0" * (-len(text) % 8)
    return int(text, 2).to_bytes(len(text) // 8, "big") if text else b""


def column(value):
    """A column as Python values: Arrow arrays and NumPy arrays alike."""
    return value.to_pylist() if isinstance(value, pa.Array) else value.tolist()


def decoded(fields, bodies, **kind):
    """The table of packets of APID 5 with the given user data, decoded by a type of `fields`
    after the primary header, and the result."""
    packet_type = PacketType("t", fields, {"apid": 5}, base=HEADER, **kind)
    stream = b"".join(space_packet(5, n, body) for n, body in enumerate(bodies))
    result = PacketStream([packet_type]).decode(stream)
    return result["t"], result


# ---- every form, against hand-built packets --------------------------------------------------

CASES = {
    "size with scale and bias": (
        [{"name": "n", "encoding": U, "bits": 8},
         {"name": "blob", "encoding": "binary", "bits": {"field": "n", "scale": 16, "bias": -8}},
         {"name": "after", "encoding": U, "bits": 8}],
        [b"\x01\xaa\x07", b"\x03abcde\x09"],
        {"n": [1, 3], "blob": [b"\xaa", b"abcde"], "after": [7, 9]},
    ),
    "text sized by a signed field": (
        [{"name": "n", "encoding": S, "bits": 8},
         {"name": "name", "encoding": "latin1", "bits": {"field": "n", "scale": 8}}],
        [b"\x02\xe9t", b"\x00"],
        {"n": [2, 0], "name": ["ét", ""]},
    ),
    "rest before a trailer": (
        [{"name": "kind", "encoding": U, "bits": 8},
         {"name": "data", "encoding": "binary", "bits": "rest"},
         {"name": "crc", "encoding": U, "bits": 16}],
        [b"\x01xyz\x12\x34", b"\x02\xab\xcd"],
        {"kind": [1, 2], "data": [b"xyz", b""], "crc": [0x1234, 0xABCD]},
    ),
    "fixed and field counts": (
        [{"name": "k", "encoding": U, "bits": 8},
         {"name": "pair", "encoding": U, "bits": 16, "count": 2},
         {"name": "values", "encoding": S, "bits": 8, "count": "k"}],
        [b"\x02\x00\x01\x00\x02\xff\x05", b"\x00\x01\x00\x00\x03"],
        {"k": [2, 0], "pair": [[1, 2], [256, 3]], "values": [[-1, 5], []]},
    ),
    "a rest array of numbers": (
        [{"name": "samples", "encoding": U, "bits": 16, "count": "rest"},
         {"name": "tail", "encoding": U, "bits": 8}],
        [b"\x00\x01\x00\x02\x07", b"\x09"],
        {"samples": [[1, 2], []], "tail": [7, 9]},
    ),
    "groups": (
        [{"name": "n", "encoding": U, "bits": 8},
         {"name": "hk", "count": {"field": "n", "bias": 1},
          "fields": [{"name": "id", "encoding": U, "bits": 8}, {"name": "v", "encoding": "ieee754_f32", "bits": 32}]}],
        [b"\x01\x07" + struct.pack(">f", 1.5) + b"\x08" + struct.pack(">f", -2),
         b"\x00\x09" + bytes(4)],
        {"n": [1, 0], "hk.id": [[7, 8], [9]], "hk.v": [[1.5, -2.0], [0.0]]},
    ),
    "terminated text": (
        [{"name": "a", "encoding": "utf8", "terminator": 0},
         {"name": "b", "encoding": "utf16le", "terminator": 0},
         {"name": "c", "encoding": "utf16be", "terminator": 0x000A},
         {"name": "end", "encoding": U, "bits": 8}],
        ["héllo\0".encode() + "ü\0".encode("utf-16-le") + "x\n".encode("utf-16-be") + b"\x01",
         b"\0" + "\0".encode("utf-16-le") + "\n".encode("utf-16-be") + b"\x02"],
        {"a": ["héllo", ""], "b": ["ü", ""], "c": ["x", ""], "end": [1, 2]},
    ),
    "length-led text and binary": (
        [{"name": "label", "encoding": "windows_1252", "length_bits": 8},
         {"name": "raw", "encoding": "binary", "length_bits": 16}],
        [b"\x02\x80a\x00\x01\xff", b"\x00\x00\x00"],
        {"label": ["€a", ""], "raw": [b"\xff", b""]},
    ),
    "sizes that are not whole bytes": (
        [{"name": "k", "encoding": U, "bits": 3},
         {"name": "twelve", "encoding": U, "bits": 12, "count": "k"},
         {"name": "n", "encoding": U, "bits": 5},
         {"name": "blob", "encoding": "binary", "bits": {"field": "n"}},
         {"name": "after", "encoding": S, "bits": 7},
         {"name": "text", "encoding": "us_ascii", "length_bits": 4},
         {"name": "last", "encoding": U, "bits": 9},
         {"name": "le", "encoding": U, "bits": 16, "byte_order": "little", "count": "k"}],
        [bits((2, 3), (0xABC, 12), (0x123, 12), (11, 5), (0x5A5, 11), (-3, 7), (2, 4), (ord("o"), 8), (ord("k"), 8),
              (300, 9), (0x3412, 16), (0x0100, 16)),
         bits((0, 3), (0, 5), (63, 7), (0, 4), (1, 9))],
        {"k": [2, 0], "twelve": [[0xABC, 0x123], []], "n": [11, 0], "blob": [b"\x05\xa5", b""],
         "after": [-3, 63], "text": ["ok", ""], "last": [300, 1], "le": [[0x1234, 1], []]},
    ),
    "optional fields on an unsigned 64-bit condition field": (
        [{"name": "big", "encoding": U, "bits": 64},
         {"name": "top", "encoding": U, "bits": 8, "when": {"big": (1 << 64) - 1}},
         {"name": "high", "encoding": U, "bits": 8, "when": {"big": range(1 << 63, (1 << 63) + 2)}},
         {"name": "low", "encoding": U, "bits": 8, "when": {"big": {"not": range(1 << 63, 1 << 64)}}}],
        [struct.pack(">Q", (1 << 64) - 1) + b"\x01", struct.pack(">Q", (1 << 63) + 1) + b"\x02",
         struct.pack(">Q", (1 << 63) - 1) + b"\x03"],
        {"big": [(1 << 64) - 1, (1 << 63) + 1, (1 << 63) - 1], "top": [1, None, None], "high": [None, 2, None],
         "low": [None, None, 3]},
    ),
    "optional fields and groups": (
        [{"name": "mode", "encoding": U, "bits": 4},
         {"name": "sign", "encoding": S, "bits": 4},
         {"name": "a", "encoding": U, "bits": 12, "when": {"mode": 1}},
         {"name": "b", "encoding": "ieee754_f32", "bits": 32, "when": {"mode": {2, 5}, "sign": range(-8, 0)}},
         {"name": "g", "when": {"mode": {"not": range(0, 3)}},
          "fields": [{"name": "x", "encoding": U, "bits": 4}, {"name": "y", "encoding": "packed_bcd", "bits": 8}]},
         {"name": "never", "encoding": U, "bits": 8, "when": {"mode": 99}},
         {"name": "end", "encoding": U, "bits": 4}],
        [bits((1, 4), (0, 4), (0xABC, 12), (7, 4)),
         bits((2, 4), (-1, 4)) + struct.pack(">f", 0.5) + b"\x06",
         bits((5, 4), (-8, 4)) + struct.pack(">f", -2) + bits((3, 4), (0x42, 8), (8, 4)),
         bits((5, 4), (3, 4), (3, 4), (0x42, 8), (8, 4)),
         bits((2, 4), (1, 4), (9, 4))],
        {"mode": [1, 2, 5, 5, 2], "sign": [0, -1, -8, 3, 1], "a": [0xABC, None, None, None, None],
         "b": [None, 0.5, -2.0, None, None], "g.x": [None, None, 3, 3, None], "g.y": [None, None, 42, 42, None],
         "never": [None] * 5, "end": [7, 0, 8, 8, 9]},
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_every_form_decodes_hand_built_packets(case):
    fields, bodies, want = CASES[case]
    table, result = decoded(fields, bodies)
    assert len(result.issues["offset"]) == 0, result.issues["message"]
    for name, values in want.items():
        assert column(table[name]) == values, name
    # the table's columns: the header's, then the type's in field order, then the offsets
    names = [f["name"] for f in PRIMARY] + list(want)
    assert list(table) == [*names, "offset"]
    offsets = np.cumsum([0] + [len(body) + 6 for body in bodies])[:-1].tolist()
    assert table["offset"].tolist() == offsets
    assert result.table("t").column_names == list(table)


def test_arrow_types_follow_the_numpy_dtypes():
    table, result = decoded(CASES["groups"][0], CASES["groups"][1])
    assert table["n"].dtype == np.uint8  # fixed fields stay NumPy, as unpack_many has them
    assert table["hk.id"].type == pa.large_list(pa.uint8())
    assert table["hk.v"].type == pa.large_list(pa.float32())
    text, _ = decoded(CASES["terminated text"][0], CASES["terminated text"][1])
    assert text["a"].type == pa.large_string()
    blob, _ = decoded(CASES["rest before a trailer"][0], CASES["rest before a trailer"][1])
    assert blob["data"].type == pa.large_binary()
    arrow = result.table("t")
    # NumPy columns go into the table without a copy
    assert arrow.column("n").chunk(0).buffers()[1].address == table["n"].ctypes.data
    assert arrow.column("offset").type == pa.uint64()


def test_a_child_extends_a_variable_parent():
    parent = PacketType(
        "parent",
        [{"name": "kind", "encoding": U, "bits": 8}, {"name": "tag", "encoding": "utf8", "length_bits": 8}],
        {"apid": 5},
        base=HEADER,
    )
    child = PacketType(
        "child",
        [{"name": "k", "encoding": U, "bits": 8}, {"name": "v", "encoding": U, "bits": 16, "count": "k"}],
        {"kind": 2},
        base=parent,
    )
    assert not parent.is_fixed and not child.is_fixed and child.layout is None
    assert [f["name"] for f in child.fields][-4:] == ["kind", "tag", "k", "v"]
    stream = space_packet(5, 0, b"\x02\x02hi\x02\x00\x01\x00\x02") + space_packet(5, 1, b"\x01\x01z")
    result = PacketStream([child, parent]).decode(stream)
    assert column(result["child"]["tag"]) == ["hi"] and column(result["child"]["v"]) == [[1, 2]]
    assert column(result["parent"]["tag"]) == ["z"]


def test_a_check_field_in_the_trailer_is_found_from_the_end():
    fields = [{"name": "data", "encoding": "binary", "bits": "rest"}, {"name": "crc", "encoding": U, "bits": 16}]
    packets = []
    for n, data in enumerate([b"abc", b"", b"longer data"]):
        head = space_packet(5, n, data + b"\0\0")[:-2]
        packets.append(head + (binascii.crc_hqx(head, 0xFFFF) ^ (n == 1)).to_bytes(2, "big"))
    packet_type = PacketType("t", fields, {"apid": 5}, base=HEADER, check="crc16")
    result = PacketStream([packet_type]).decode(b"".join(packets))
    assert result["t"]["check_ok"].tolist() == [True, False, True]
    assert result.issues["kind"].tolist() == ["check"]
    assert result.issues["size"].tolist() == [len(packets[1])]


# ---- bad packets -----------------------------------------------------------------------------

BAD = {
    "negative size": (
        [{"name": "n", "encoding": S, "bits": 8}, {"name": "blob", "encoding": "binary", "bits": {"field": "n", "scale": 8}}],
        b"\xfeab", "field 'blob': its size field 'n' gives -16 bits, below 0",
    ),
    "size past the end": (
        [{"name": "n", "encoding": U, "bits": 8}, {"name": "blob", "encoding": "binary", "bits": {"field": "n", "scale": 8}}],
        b"\x05ab", "field 'blob': its size field 'n' gives 40 bits, running past the end of the packet",
    ),
    "size into the trailer": (
        [{"name": "n", "encoding": U, "bits": 8}, {"name": "t", "encoding": "utf8", "bits": {"field": "n", "scale": 8}},
         {"name": "rest", "encoding": "binary", "bits": "rest"}, {"name": "crc", "encoding": U, "bits": 16}],
        b"\x02ab", "past the end of the packet less its trailer of 16 bits",
    ),
    "no terminator": (
        [{"name": "t", "encoding": "utf8", "terminator": 0}], b"abc", "field 't': no terminator 0x0 before the end",
    ),
    "rest not whole elements": (
        [{"name": "v", "encoding": U, "bits": 16, "count": "rest"}], b"\x00\x01\x02",
        "field 'v': the rest of the packet, 24 bits, is not a whole number of 16-bit elements",
    ),
    "group count past the end": (
        [{"name": "n", "encoding": U, "bits": 8},
         {"name": "g", "count": "n", "fields": [{"name": "a", "encoding": U, "bits": 8}, {"name": "b", "encoding": U, "bits": 8}]}],
        b"\x02\x01\x02\x03", "field 'g': its count field 'n' gives 2 elements, running past the end",
    ),
    "text that does not decode": (
        [{"name": "t", "encoding": "utf8", "length_bits": 8}], b"\x02\xff\xfe", "field 't': 16 bits are not utf8 text",
    ),
    "a field after a variable one past the end": (
        [{"name": "t", "encoding": "utf8", "terminator": 0}, {"name": "x", "encoding": U, "bits": 32}],
        b"ab\0\x01", "field 'x' runs past the end of the packet",
    ),
    "an optional field present past the end": (
        [{"name": "k", "encoding": U, "bits": 8}, {"name": "x", "encoding": U, "bits": 32, "when": {"k": 1}}],
        b"\x01\x02", "field 'x' (present, its 'when' conditions met) runs past the end of the packet",
    ),
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_packets_are_kept_reported_and_left_out(case):
    fields, body, words = BAD[case]
    good = {"negative size": b"\x01a", "size past the end": b"\x01a", "size into the trailer": b"\x01a\x00\x00",
            "no terminator": b"a\0", "rest not whole elements": b"\x00\x01", "group count past the end": b"\x00",
            "text that does not decode": b"\x01a", "a field after a variable one past the end": b"\0\0\0\0\0",
            "an optional field present past the end": b"\x00"}[case]
    packet_type = PacketType("t", fields, {"apid": 5}, base=HEADER)
    packets = [space_packet(5, 0, good), space_packet(5, 1, body), space_packet(5, 2, good)]
    stream = b"".join(packets)
    result = PacketStream([packet_type]).decode(stream)
    bad_offset = len(packets[0])
    assert result["t"]["offset"].tolist() == [0, bad_offset + len(packets[1])]
    for name, values in result["t"].items():
        assert len(values) == 2, name
    assert result.issues["offset"].tolist() == [bad_offset]
    assert result.issues["kind"].tolist() == ["bad field"]
    assert result.issues["type"].tolist() == ["t"]
    message = result.issues["message"][0]
    assert message.startswith(f"Packet at byte {bad_offset} (type 't'): ") and words in message, message
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PacketStream([packet_type]).decode(stream, strict=True)


@pytest.mark.parametrize(
    "fields, body, used",
    [
        # a length-led text of 1 byte and a 16-bit field: 4 bytes of fields, 2 left over
        ([{"name": "s", "encoding": "utf8", "length_bits": 8}, {"name": "v", "encoding": "unsigned", "bits": 16}],
         b"\x01a\x00\x07\xee\xee", 10),
        # a counted array as the last field: 1 + 2 * 1 bytes, 1 left over
        ([{"name": "n", "encoding": "unsigned", "bits": 8}, {"name": "v", "encoding": "unsigned", "bits": 8, "count": "n"}],
         b"\x02\x05\x06\xee", 9),
    ],
)
def test_a_packet_longer_than_its_fields_is_decoded_and_reported(fields, body, used):
    packet_type = PacketType("t", fields, {"apid": 5}, base=HEADER)
    exact = space_packet(5, 0, body[: used - 6])
    longer = space_packet(5, 1, body)
    stream = exact + longer + exact
    result = PacketStream([packet_type]).decode(stream)
    assert result["t"]["offset"].tolist() == [0, len(exact), len(exact) + len(longer)]
    assert column(result["t"][fields[-1]["name"]])[1] == column(result["t"][fields[-1]["name"]])[0]
    assert result.issues["offset"].tolist() == [len(exact)]
    assert result.issues["kind"].tolist() == ["extra bytes"]
    assert result.issues["size"].tolist() == [len(longer)]
    message = f"Packet at byte {len(exact)} (type 't'): {len(longer)} bytes, the fields of type 't' end after {used}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        PacketStream([packet_type]).decode(stream, strict=True)


def test_fields_after_a_variable_one_that_do_not_decode():
    fields = [{"name": "t", "encoding": "utf8", "terminator": 0}, {"name": "bcd", "encoding": "packed_bcd", "bits": 8},
              {"name": "digits", "encoding": "packed_bcd", "bits": 8, "count": 2}]
    table, result = decoded(fields, [b"a\0\x12\x01\x02", b"\0\xaa\x01\x02", b"bc\0\x99\x03\x04", b"\0\x01\xff\xee"])
    assert column(table["t"]) == ["a", "bc"] and table["bcd"].tolist() == [12, 99]
    assert column(table["digits"]) == [[1, 2], [3, 4]]
    # one issue a packet, even where two of its elements fail
    assert result.issues["kind"].tolist() == ["undecodable", "undecodable"]
    assert "'bcd'" in result.issues["message"][0] and "'digits'" in result.issues["message"][1]


# ---- definitions -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields, where, check, words",
    [
        ([{"name": "t", "encoding": "utf8", "terminator": 0}, {"name": "x", "encoding": U, "bits": 8, "offset_bits": 0}],
         {}, None, "offset_bits is refused on and after a variable-size field"),
        ([{"name": "a", "encoding": "binary", "bits": "rest"}, {"name": "b", "encoding": "binary", "bits": "rest"}],
         {}, None, "nothing variable may follow the 'rest' field 'a'"),
        ([{"name": "t", "encoding": "utf8", "terminator": 0}, {"name": "x", "encoding": U, "bits": 8}],
         {"x": 1}, None, "conditions lie on the fields before the first one"),
        ([{"name": "t", "encoding": "utf8", "terminator": 0}, {"name": "crc", "encoding": U, "bits": 16}],
         {}, "crc16", "must lie at a fixed position"),
        ([{"name": "f", "encoding": "ieee754_f32", "bits": 32}, {"name": "b", "encoding": "binary", "bits": {"field": "f"}}],
         {}, None, "must be unsigned or twos_complement"),
        ([{"name": "b", "encoding": "binary", "bits": {"field": "lenght"}}], {}, None, "not an earlier field"),
        ([{"name": "b", "encoding": "binary", "terminator": 0}], {}, None, "a terminator is for text fields"),
        ([{"name": "b", "encoding": "ieee754_f32", "length_bits": 8}], {}, None, "is binary or text"),
        ([{"name": "b", "encoding": "utf8", "length_bits": 8, "terminator": 0}], {}, None, "exactly one of"),
        ([{"name": "g", "count": 2, "fields": [{"name": "t", "encoding": "utf8", "terminator": 0}]}], {}, None,
         "members of a group must be fixed-size"),
        ([{"name": "t", "encoding": "utf8", "terminator": 0, "when": {"apid": 5}}], {}, None,
         "an optional field ('when') is a fixed-size field or a group"),
        ([{"name": "x", "encoding": U, "bits": 8, "when": {"y": 1}}, {"name": "y", "encoding": U, "bits": 8}], {}, None,
         "its condition field 'y' is not an earlier field"),
        ([{"name": "x", "encoding": U, "bits": 8, "when": {"apid": {"no": 1}}}], {}, None, "{'not': one of them}"),
        ([{"name": "x", "encoding": U, "bits": 8, "when": {"apid": 1.5}}], {}, None, "condition on 'apid' must be"),
    ],
)
def test_bad_definitions_are_refused(fields, where, check, words):
    with pytest.raises((ValueError, TypeError), match=re.escape(words)):
        PacketType("t", fields, where, base=HEADER, check=check)


def test_fields_are_normalised_and_definitions_pickle():
    fields = [
        {"name": "n", "encoding": U, "bits": 8},
        {"name": "blob", "encoding": "binary", "bits": {"field": "n", "scale": 8}},
        {"name": "v", "encoding": U, "bits": 16, "count": "n"},
        {"name": "g", "count": "rest", "fields": [{"name": "a", "encoding": U, "bits": 8}]},
    ]
    packet_type = PacketType("t", fields, {"apid": 5}, base=HEADER)
    own = packet_type.fields[len(PRIMARY):]
    assert own[1]["bits"] == {"field": "n", "scale": 8, "bias": 0}
    assert own[2]["count"] == {"field": "n", "scale": 1, "bias": 0} and own[2]["byte_order"] == "big"
    assert own[3]["count"] == "rest" and own[3]["fields"][0]["name"] == "a"
    own[1]["bits"]["scale"] = 99  # a copy: the type is immutable
    assert packet_type.fields[len(PRIMARY) + 1]["bits"]["scale"] == 8
    assert HEADER.is_fixed and HEADER.fields == tuple(HEADER.layout.fields)
    stream = PacketStream([packet_type])
    again = pickle.loads(pickle.dumps(stream))
    assert again == stream and hash(again) == hash(stream)
    assert PacketType("t", fields, {"apid": 5}, base=HEADER) == packet_type
    body = b"\x02ab\x00\x01\x00\x02xyz"
    data = space_packet(5, 0, body) * 2
    for name, values in stream.decode(data)["t"].items():
        assert column(again.decode(data)["t"][name]) == column(values)


def test_importing_the_package_does_not_import_pyarrow():
    code = (
        "import sys, bitloom, bitloom_layout as b\n"
        "t = b.PacketType('t', [{'name': 'x', 'encoding': 'unsigned', 'bits': 48}])\n"
        "b.PacketStream([t]).decode(bytes(7))\n"
        "print('pyarrow' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# ---- ccsdspy as the oracle -------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("form", ["count field", "expanding rest"])
def test_variable_fields_decode_as_ccsdspy_does(form, tmp_path):
    ccsdspy = pytest.importorskip("ccsdspy")
    rng = np.random.default_rng(7)
    packets = []
    for n in range(200):
        length = int(rng.integers(0, 20))
        values = rng.integers(0, 1 << 16, length, dtype=np.uint16)
        tail = int(rng.integers(0, 1 << 16))
        if form == "count field":
            body = bytes([length]) + values.astype(">u2").tobytes() + tail.to_bytes(2, "big")
        else:
            body = bytes([n % 256]) + values.astype(">u2").tobytes() + tail.to_bytes(2, "big")
        packets.append(space_packet(5, n, body))
    path = tmp_path / "stream.bin"
    path.write_bytes(b"".join(packets))
    if form == "count field":
        theirs_fields = [ccsdspy.PacketField(name="n", data_type="uint", bit_length=8),
                         ccsdspy.PacketArray(name="values", data_type="uint", bit_length=16, array_shape="n"),
                         ccsdspy.PacketField(name="tail", data_type="uint", bit_length=16)]
        ours = [{"name": "n", "encoding": U, "bits": 8}, {"name": "values", "encoding": U, "bits": 16, "count": "n"},
                {"name": "tail", "encoding": U, "bits": 16}]
    else:
        theirs_fields = [ccsdspy.PacketField(name="n", data_type="uint", bit_length=8),
                         ccsdspy.PacketArray(name="values", data_type="uint", bit_length=16, array_shape="expand"),
                         ccsdspy.PacketField(name="tail", data_type="uint", bit_length=16)]
        ours = [{"name": "n", "encoding": U, "bits": 8}, {"name": "values", "encoding": U, "bits": 16, "count": "rest"},
                {"name": "tail", "encoding": U, "bits": 16}]
    theirs = ccsdspy.VariableLength(theirs_fields).load(str(path))
    result = PacketStream([PacketType("t", ours, {"apid": 5}, base=HEADER)]).decode(path.read_bytes())
    table = result["t"]
    assert len(result.issues["offset"]) == 0
    assert table["n"].tolist() == theirs["n"].tolist()
    assert table["tail"].tolist() == theirs["tail"].tolist()
    assert column(table["values"]) == [np.asarray(v).tolist() for v in theirs["values"]]


# ---- batches ---------------------------------------------------------------------------------

VARIABLE = PacketType(
    "v",
    [{"name": "n", "encoding": U, "bits": 8},
     {"name": "name", "encoding": "utf8", "bits": {"field": "n", "scale": 8}},
     {"name": "v", "encoding": U, "bits": 12, "count": "rest"},
     {"name": "crc", "encoding": U, "bits": 16}],
    {"apid": 5}, base=HEADER, check="crc16",
)
TEXT = PacketType("text", [{"name": "t", "encoding": "utf16be", "terminator": 0}, {"name": "x", "encoding": U, "bits": 8}],
                  {"apid": 6}, base=HEADER)


@st.composite
def variable_streams(draw):
    parts = []
    for n in range(draw(st.integers(0, 10))):
        if draw(st.booleans()):
            name = draw(st.text(max_size=3)).encode()
            if draw(st.integers(0, 4)) == 0:
                name = b"\xff"  # not UTF-8: a bad packet
            count = draw(st.integers(0, 4))
            body = bytes([len(name)]) + name + bits(*((draw(st.integers(0, 4095)), 12) for _ in range(count)))
            if count % 2 and draw(st.booleans()):
                body += b"\0"  # half an element: a bad packet
            head = space_packet(5, n, body + b"\0\0")[:-2]
            parts.append(head + (binascii.crc_hqx(head, 0xFFFF) ^ draw(st.sampled_from([0, 0, 1]))).to_bytes(2, "big"))
        else:
            text = draw(st.text(alphabet=st.characters(min_codepoint=1, max_codepoint=0xFFFF, exclude_categories=["Cs"]),
                                max_size=3)).encode("utf-16-be")
            ended = b"\0\0" if draw(st.integers(0, 4)) else b""
            parts.append(space_packet(6, n, text + ended + b"\x07"))
    stream = b"".join(parts)
    if stream and draw(st.booleans()):
        stream = stream[: -draw(st.integers(1, 5))]
    cuts = sorted(draw(st.lists(st.integers(0, len(stream)), max_size=8)))
    return stream, cuts


@settings(max_examples=50)
@given(variable_streams(), st.integers(1, 64))
def test_batches_of_variable_packets_add_up_to_the_whole(case, batch_bytes):
    stream, cuts = case
    decoder = PacketStream([VARIABLE, TEXT])
    whole = decoder.decode(stream)
    bounds = [0, *cuts, len(stream)]
    chunks = [stream[a:b] for a, b in zip(bounds, bounds[1:])]
    joined = StreamResult.concatenate(decoder.decode_chunks(chunks, batch_bytes=batch_bytes))
    for name in whole.tables:
        assert joined.table(name).equals(whole.table(name)), name
    for part in ("packets", "issues", "gaps"):
        for key, values in getattr(whole, part).items():
            np.testing.assert_array_equal(getattr(joined, part)[key], values, err_msg=f"{part}.{key}")
    assert joined.tail == whole.tail
    # strict: the same first issue, its message naming the same stream offset
    try:
        decoder.decode(stream, strict=True)
    except ValueError as error:
        with pytest.raises(ValueError, match=f"^{re.escape(str(error))}$"):
            list(decoder.decode_chunks(chunks, batch_bytes=batch_bytes, strict=True))
    else:
        list(decoder.decode_chunks(chunks, batch_bytes=batch_bytes, strict=True))


@pytest.mark.parametrize(
    "row, offsets, sizes, words",
    [
        ([0, 5, 8, 0], [0], [8], "step 0 of the plan is not usable"),  # a run that is not there
        ([1, 0, 0, 0, 65, 0, 0], [0], [8], "step 0 of the plan is not usable"),  # a read of 65 bits
        ([2, 0, 9, 0, 1, 0, 1], [0], [8], "step 0 of the plan is not usable"),  # an unknown item kind
        ([3, 0, 5, 1], [0], [8], "step 0 of the plan is not usable"),  # a gate of an empty range
        ([0, 0, 8, 0], [4], [8], "packet 0: 8 bytes from byte 4 do not fit a buffer of 8 bytes"),
    ],
)
def test_the_walk_refuses_plans_and_packets_it_cannot_run(row, offsets, sizes, words):
    from bitloom_layout import _native

    plan = np.array([row + [0] * (16 - len(row))], dtype=np.int64)
    with pytest.raises(ValueError, match=re.escape(words)):
        _native._walk(bytes(8), np.array(offsets, np.uint64), np.array(sizes, np.uint64), plan, 1, 1, 1, 0)


def test_a_packet_shorter_than_the_fixed_fields_of_a_variable_type():
    fields = [{"name": "data", "encoding": "binary", "bits": "rest"}, {"name": "crc", "encoding": U, "bits": 32}]
    table, result = decoded(fields, [b"abcd", b"abc", b"xyzwv"])
    assert column(table["data"]) == [b"", b"x"]
    assert result.issues["kind"].tolist() == ["size"]
    assert result.issues["message"].tolist() == ["9 bytes, type 't' needs at least 10"]
