"""Layout.unpack_many and Layout.pack_many: whole buffers of records as NumPy columns.

The oracle is the single-record path: every element of a column is what Layout.unpack returns
for its record, and pack_many's bytes are those of Layout.pack record by record."""

import ctypes
import math
import mmap
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from bitloom_layout import Layout, _native

STRING = np.dtypes.StringDType()


def field(name, encoding, bits, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, **extra}


HOUSEKEEPING = Layout(
    [
        field("version", "unsigned", 3),
        field("type", "unsigned", 1),
        field("secondary_header", "unsigned", 1),
        field("apid", "unsigned", 11),
        field("sequence_flags", "unsigned", 2),
        field("sequence_count", "unsigned", 14),
        field("packet_length", "unsigned", 16),
        field("board_temp", "twos_complement", 16),
        field("bus_voltage", "ieee754", 16),
        field("battery_voltage", "ieee754", 32),
        field("sensor_temp", "twos_complement", 12),
        field("mode", "unsigned", 4),
        field("boot_count", "packed_bcd", 16),
        field("adc_word", "unsigned", 12),
        field("status_flags", "unsigned", 4),
        field("tag", "us-ascii", 64),
    ]
)


def housekeeping_values(i):
    return {
        "version": 0,
        "type": i & 1,
        "secondary_header": 1,
        "apid": 0x100 + i % 7,
        "sequence_flags": 3,
        "sequence_count": i % 16384,
        "packet_length": 21,
        "board_temp": -1250 + i,
        "bus_voltage": 3.25 + i / 64,
        "battery_voltage": 28.0 + i / 8,
        "sensor_temp": -40 + i % 100,
        "mode": i % 16,
        "boot_count": i % 10000,
        "adc_word": (0xABC + i) % 4096,
        "status_flags": i % 16,
        "tag": f"HK-{i:05d}"[:8],
    }


def same(value, element):
    """A column element equals the value Layout.unpack gave: floats bit for bit (the column's
    own width holds the field's value exactly), binary as the row's bytes."""
    if isinstance(value, float):
        if math.isnan(value):
            return bool(np.isnan(element))
        return np.array(value, dtype=element.dtype).tobytes() == element.tobytes()
    if isinstance(value, bytes):
        return element.tobytes() == value
    if isinstance(value, int):
        return isinstance(element, np.integer) and element.item() == value
    return isinstance(element, str) and element == value


def check_columns(layout, columns, records):
    """Every element of every column against layout.unpack of its record."""
    assert list(columns) == list(layout.names)
    for name, column in columns.items():
        assert len(column) == len(records)
    for i, record in enumerate(records):
        expected = layout.unpack(record)
        for name, value in expected.items():
            assert same(value, columns[name][i]), (i, name, value, columns[name][i])


# -- the housekeeping archive


def test_housekeeping_columns_and_dtypes():
    records = [HOUSEKEEPING.pack(housekeeping_values(i)) for i in range(300)]
    columns = HOUSEKEEPING.unpack_many(b"".join(records))
    check_columns(HOUSEKEEPING, columns, records)
    dtypes = {name: column.dtype for name, column in columns.items()}
    assert dtypes == {
        "version": np.uint8,
        "type": np.uint8,
        "secondary_header": np.uint8,
        "apid": np.uint16,
        "sequence_flags": np.uint8,
        "sequence_count": np.uint16,
        "packet_length": np.uint16,
        "board_temp": np.int16,
        "bus_voltage": np.float16,
        "battery_voltage": np.float32,
        "sensor_temp": np.int16,
        "mode": np.uint8,
        "boot_count": np.uint64,
        "adc_word": np.uint16,
        "status_flags": np.uint8,
        "tag": STRING,
    }
    assert columns["tag"][299] == "HK-00299"
    assert HOUSEKEEPING.pack_many(columns) == b"".join(records)


# -- the dtype of every encoding


@pytest.mark.parametrize(
    "encoding, bits, dtype",
    [
        ("unsigned", 1, np.uint8),
        ("unsigned", 8, np.uint8),
        ("unsigned", 9, np.uint16),
        ("unsigned", 16, np.uint16),
        ("unsigned", 17, np.uint32),
        ("unsigned", 32, np.uint32),
        ("unsigned", 33, np.uint64),
        ("unsigned", 64, np.uint64),
        ("twos_complement", 8, np.int8),
        ("twos_complement", 9, np.int16),
        ("twos_complement", 32, np.int32),
        ("twos_complement", 64, np.int64),
        ("ones_complement", 16, np.int16),
        ("sign_magnitude", 40, np.int64),
        ("packed_bcd", 16, np.uint64),
        ("packed_bcd_signed", 16, np.int64),
        ("bcd", 16, np.uint64),
        ("bcd_signed", 24, np.int64),
        ("ieee754", 16, np.float16),
        ("ieee754_f32", 32, np.float32),
        ("ieee754", 64, np.float64),
        ("ieee754", 128, np.float64),
        ("ibm", 32, np.float64),
        ("mil_std_1750a", 48, np.float64),
        ("ieee754_1985", 80, np.float64),
        ("utf-8", 40, STRING),
        ("utf-16", 64, STRING),
    ],
)
def test_dtype_rules(encoding, bits, dtype):
    layout = Layout([field("x", encoding, bits)])
    data = layout.pack({"x": "abc" if dtype == STRING else 1})
    column = layout.unpack_many(data * 3)["x"]
    assert column.dtype == dtype and column.shape == (3,)
    assert list(column) == [layout.unpack(data)["x"]] * 3


def test_binary_is_one_row_of_bytes_per_record():
    layout = Layout([field("flags", "unsigned", 4), field("blob", "binary", 20)])
    records = [layout.pack({"flags": i, "blob": bytes([i, 0xF0 | i, 0x0F])}) for i in range(5)]
    column = layout.unpack_many(b"".join(records))["blob"]
    assert column.dtype == np.uint8 and column.shape == (5, 3)
    assert [row.tobytes() for row in column] == [layout.unpack(r)["blob"] for r in records]


@pytest.mark.parametrize(
    "encoding, bits, patterns",
    [
        ("ieee754", 16, [0x7C01, 0xFE55, 0x7E00, 0x8001]),
        ("ieee754", 32, [0x7F800001, 0xFFC12345, 0x7FA00000, 0x00000001]),
        ("ieee754", 64, [0x7FF0000000000001, 0xFFF8DEADBEEF0001, 0x0000000000000001]),
    ],
)
def test_float_columns_keep_every_bit(encoding, bits, patterns):
    """Signalling NaNs and payloads come through unchanged, both ways."""
    layout = Layout([field("x", encoding, bits, byte_order="little")])
    data = b"".join(p.to_bytes(bits // 8, "little") for p in patterns)
    column = layout.unpack_many(data)["x"]
    assert column.view(f"u{bits // 8}").tolist() == patterns
    assert layout.pack_many({"x": column}) == data


# -- random layouts against Layout.unpack

ORDERS = {16: ["3412", "2143"], 32: ["4321", "2143"], 64: ["78563412"]}
LEGACY = [
    ("ibm", 32), ("ibm", 64), ("dec", 32), ("dec", 64), ("ti", 32), ("ti", 40),
    ("mil_std_1750a", 32), ("mil_std_1750a", 48),
    ("ieee754_1985", 32), ("ieee754_1985", 64), ("ieee754_1985", 80),
]


@st.composite
def field_specs(draw, name):
    encoding = draw(
        st.sampled_from(
            [
                "unsigned", "twos_complement", "ones_complement", "sign_magnitude",
                "packed_bcd", "packed_bcd_signed", "bcd", "bcd_signed", "ieee754",
                "binary", "utf-8", "utf-16le", "utf-32", "us-ascii", "iso-8859-1",
                "windows-1252", "legacy",
            ]
        )
    )
    if encoding == "legacy":
        encoding, bits = draw(st.sampled_from(LEGACY))
    elif encoding == "ieee754":
        bits = draw(st.sampled_from([16, 32, 64, 128]))
    elif encoding in ("binary", "utf-8", "us-ascii", "iso-8859-1", "windows-1252"):
        bits = draw(st.integers(1, 80))
    elif encoding.startswith("utf"):
        unit = 16 if "16" in encoding else 32
        bits = unit * draw(st.integers(0, 3))
    elif "bcd" in encoding:
        bits = draw(st.sampled_from([4, 8, 12, 16, 24, 32, 64]))
    else:
        bits = draw(st.integers(2, 64))
    described = field(name, encoding, bits, reverse_bits=draw(st.booleans()))
    if bits % 8 == 0 and bits:
        orders = ["big", "little"] + ORDERS.get(bits, [])
        described["byte_order"] = draw(st.sampled_from(orders))
    if draw(st.integers(0, 5)) == 0:
        described["offset_bits"] = draw(st.integers(0, 40))
    return described


@st.composite
def layouts(draw):
    specs = [draw(field_specs(f"f{i}")) for i in range(draw(st.integers(1, 7)))]
    accepted = []
    for described in specs:
        try:
            Layout(accepted + [described])
        except (ValueError, NotImplementedError):
            continue
        accepted.append(described)
    if not accepted:
        accepted = [field("f", "unsigned", 7)]
    return Layout(accepted)


@settings(max_examples=300)
@given(layouts(), st.data())
def test_unpack_many_matches_unpack_record_by_record(layout, data):
    size = layout.size_bytes
    stride = size + data.draw(st.integers(0, 9))
    offset = data.draw(st.integers(0, 11))
    count = data.draw(st.integers(0, 12))
    raw = data.draw(st.binary(min_size=count * stride, max_size=count * stride))
    records = [raw[i * stride : i * stride + size] for i in range(count)]

    def fails(record):
        try:
            layout.unpack(record)
        except ValueError as error:
            return str(error)
        return None

    # Most records of random bytes that fail hold BCD digits above 9 or ill-formed text: keep
    # the good ones, and let a draw decide whether one bad record goes in somewhere.
    good = [r for r in records if fails(r) is None]
    bad = [r for r in records if fails(r) is not None]
    if bad and data.draw(st.booleans()):
        good.insert(data.draw(st.integers(0, len(good))), bad[0])
    padding = data.draw(st.binary(min_size=stride - size, max_size=stride - size))
    tail = data.draw(st.binary(max_size=3))
    buffer = bytes(offset) + b"".join(r + padding for r in good) + tail
    first_bad = next((i for i, r in enumerate(good) if fails(r) is not None), None)
    if first_bad is not None:
        with pytest.raises(ValueError) as caught:
            layout.unpack_many(buffer, stride_bytes=stride, offset_bytes=offset, count=len(good))
        assert str(caught.value) == f"Record {first_bad}: {fails(good[first_bad])}"
        return
    columns = layout.unpack_many(buffer, stride_bytes=stride, offset_bytes=offset, count=len(good))
    check_columns(layout, columns, good)


@settings(max_examples=200)
@given(layouts(), st.data())
def test_pack_many_equals_pack_record_by_record(layout, data):
    size = layout.size_bytes
    count = data.draw(st.integers(0, 8))
    raw = data.draw(st.binary(min_size=count * size, max_size=count * size))
    records = [raw[i * size : (i + 1) * size] for i in range(count)]
    # Values that unpack gives and pack takes (a text field narrower than a byte reads back a
    # character it cannot hold).
    values, packed = [], []
    for record in records:
        try:
            value = layout.unpack(record)
            packed.append(layout.pack(value))
        except ValueError:
            continue
        values.append(value)
    columns = {name: [v[name] for v in values] for name in layout.names}
    expected = b"".join(packed)
    assert layout.pack_many(columns) == expected
    # The same through the arrays of unpack_many, which pack_many takes without a Python loop,
    # on the packed records that unpack again (overlapping fields can leave bits that no codec
    # reads back). A record need not pack again to itself: an 80-bit float beyond the range of
    # a double reads back as a double.
    again_in, again_out = [], []
    for record in packed:
        try:
            again_out.append(layout.pack(layout.unpack(record)))
        except ValueError:
            continue
        again_in.append(record)
    columns = layout.unpack_many(b"".join(again_in), count=len(again_in))
    assert layout.pack_many(columns) == b"".join(again_out)


# -- failures name the record


@pytest.mark.parametrize(
    "fields, bad",
    [
        # a BCD digit above 9 in record 3
        ([field("n", "unsigned", 8), field("bcd", "packed_bcd", 8)], {3: b"\x00\x1a"}),
        # ill-formed UTF-8 in record 1, a bad BCD digit in record 4
        (
            [field("bcd", "packed_bcd", 8), field("text", "utf-8", 16)],
            {1: b"\x11\xc3\x28", 4: b"\xaa\x41\x42"},
        ),
        # record 2 fails in the second field, record 5 in the first: record 2 is reported
        (
            [field("a", "bcd", 8), field("b", "packed_bcd", 8)],
            {2: b"\x01\xff", 5: b"\x0a\x00"},
        ),
        # both fields of record 2 fail: the first in field order is reported
        ([field("text", "us-ascii", 8), field("bcd", "packed_bcd", 8)], {2: b"\x80\xff"}),
    ],
)
def test_a_failing_record_is_named_with_the_message_of_unpack(fields, bad):
    layout = Layout(fields)
    good = layout.pack({f["name"]: "A" if "utf" in f["encoding"] or "ascii" in f["encoding"] else 1 for f in fields})
    records = [bad.get(i, good) for i in range(8000)]  # the failures fall in the first block
    records[6000] = next(iter(bad.values()))  # and one more in the second, never reported
    first = min(bad)
    with pytest.raises(ValueError) as caught:
        layout.unpack(records[first])
    with pytest.raises(ValueError) as bulk:
        layout.unpack_many(b"".join(records))
    assert str(bulk.value) == f"Record {first}: {caught.value}"


@pytest.mark.parametrize(
    "kwargs, size, message",
    [
        ({}, 10, "buffer of 10 bytes from offset_bytes 0 does not end on a record boundary: "
                 "records are 4 bytes, 2 bytes are left over"),
        ({"offset_bytes": 3}, 10, "buffer of 7 bytes from offset_bytes 3 does not end"),
        ({"stride_bytes": 3}, 12, "stride_bytes 3 is less than the layout's size of 4 bytes"),
        ({"count": 3}, 11, "3 records of 4 bytes need 12 bytes from offset_bytes 0, the buffer has 11"),
        ({"count": 2, "stride_bytes": 6, "offset_bytes": 1}, 10,
         "2 records of 6 bytes need 10 bytes from offset_bytes 1, the buffer has 9"),
        ({"offset_bytes": 11}, 10, "offset_bytes 11 is past the end of a buffer of 10 bytes"),
        ({"offset_bytes": -1}, 10, "offset_bytes must not be negative, got -1"),
    ],
)
def test_geometry_errors_give_the_sizes(kwargs, size, message):
    layout = Layout([field("x", "unsigned", 32)])
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        layout.unpack_many(bytes(size), **kwargs)


def test_count_reads_a_prefix_and_the_last_record_needs_no_stride_padding():
    layout = Layout([field("x", "unsigned", 16)])
    data = bytes(range(1, 13))  # records of 2 bytes every 3 from byte 1; the last one unpadded
    x = layout.unpack_many(data, stride_bytes=3, offset_bytes=1, count=4)["x"]
    assert x.tolist() == [0x0203, 0x0506, 0x0809, 0x0B0C]
    with pytest.raises(ValueError, match="5 records of 3 bytes need 14 bytes"):
        layout.unpack_many(data, stride_bytes=3, offset_bytes=1, count=5)
    assert len(layout.unpack_many(data, count=0)["x"]) == 0


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8),
     lambda b: np.frombuffer(b, dtype=np.uint8).reshape(-1, 4)],
    ids=["bytes", "bytearray", "memoryview", "ndarray", "2-d ndarray"],
)
def test_buffers_of_every_kind(make):
    layout = Layout([field("a", "unsigned", 16), field("b", "twos_complement", 16)])
    data = bytes.fromhex("0001ffff" "0002fffe" "0003fffd")
    columns = layout.unpack_many(make(data))
    assert columns["a"].tolist() == [1, 2, 3] and columns["b"].tolist() == [-1, -2, -3]


def test_non_contiguous_and_bufferless_inputs_are_refused():
    layout = Layout([field("a", "unsigned", 8)])
    with pytest.raises(ValueError, match="C-contiguous"):
        layout.unpack_many(memoryview(bytes(8))[::2])
    with pytest.raises(TypeError, match="buffer protocol, not list"):
        layout.unpack_many([1, 2, 3])


def test_an_mmap_of_a_file_is_read_in_place(tmp_path):
    count = 20000
    records = b"".join(HOUSEKEEPING.pack(housekeeping_values(i)) for i in range(count))
    path = tmp_path / "archive.bin"
    path.write_bytes(b"HDR!" + records)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as view:
        columns = HOUSEKEEPING.unpack_many(view, offset_bytes=4)
        assert columns["sequence_count"].tolist() == [i % 16384 for i in range(count)]
        assert columns["tag"][count - 1] == HOUSEKEEPING.unpack(records[-28:])["tag"]
        del columns
    assert HOUSEKEEPING.unpack_many(records)["boot_count"][12345] == 2345


# -- pack_many


def test_pack_many_takes_lists_and_arrays_of_any_integer_type():
    layout = Layout([field("u", "unsigned", 64), field("s", "twos_complement", 8), field("f", "ieee754", 32)])
    columns = {
        "u": np.array([0, 2**64 - 1, 2**63], dtype=np.uint64),
        "s": [-128, 127, 0],
        "f": np.array([1, 2, 3], dtype=np.int16),
    }
    expected = b"".join(
        layout.pack({"u": u, "s": s, "f": float(f)}) for u, s, f in zip(*columns.values())
    )
    assert layout.pack_many(columns) == expected


@pytest.mark.parametrize(
    "columns, record, error",
    [
        ({"n": [1, 2, 256], "t": ["a", "b", "c"]}, 2, ValueError),
        ({"n": np.array([1, -1, 3]), "t": ["a", "b", "c"]}, 1, ValueError),
        ({"n": np.array([1, 2, 3], dtype=np.uint16), "t": ["a", "b", "much too long"]}, 2, ValueError),
        ({"n": [1, 2, 3], "t": ["a", 5, "c"]}, 1, TypeError),
        ({"n": np.array([1.0, 2.0]), "t": ["a", "b"]}, 0, TypeError),
    ],
)
def test_pack_many_failures_name_the_record_with_the_message_of_pack(columns, record, error):
    layout = Layout([field("n", "unsigned", 8), field("t", "us-ascii", 32)])
    values = {name: column[record] for name, column in columns.items()}
    values = {k: v.item() if isinstance(v, np.generic) else v for k, v in values.items()}
    with pytest.raises(Exception) as single:
        layout.pack(values)
    with pytest.raises(error) as bulk:
        layout.pack_many(columns)
    assert type(single.value) is error
    # A float column refused by an integer field also says how to cast it.
    assert str(bulk.value).split("; column ")[0] == f"Record {record}: {single.value}"


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"a": [1], "b": [1, 2]}, "Column 'b' holds 2 values, column 'a' 1"),
        ({"a": [1]}, "Missing column for field 'b'"),
        ({"a": [1], "b": [2], "c": [3]}, "Unknown field 'c'"),
    ],
)
def test_pack_many_checks_the_columns(columns, message):
    layout = Layout([field("a", "unsigned", 8), field("b", "unsigned", 8)])
    with pytest.raises(ValueError, match=message):
        layout.pack_many(columns)


def test_pack_many_binary_rows_and_values():
    layout = Layout([field("blob", "binary", 12), field("n", "unsigned", 4)])
    rows = np.array([[0x0A, 0xBC], [0x01, 0x02]], dtype=np.uint8)
    expected = layout.pack({"blob": b"\x0a\xbc", "n": 1}) + layout.pack({"blob": b"\x01\x02", "n": 2})
    assert layout.pack_many({"blob": rows, "n": [1, 2]}) == expected
    assert layout.pack_many({"blob": [b"\x0a\xbc", bytearray(b"\x01\x02")], "n": [1, 2]}) == expected
    with pytest.raises(ValueError, match="^Record 0: ") as bulk:
        layout.pack_many({"blob": np.array([[0x1A, 0]], dtype=np.uint8), "n": [0]})
    with pytest.raises(ValueError) as single:
        layout.pack({"blob": b"\x1a\x00", "n": 0})
    assert str(bulk.value) == f"Record 0: {single.value}"


@pytest.mark.parametrize(
    "encoding", ["us-ascii", "utf-8", "iso-8859-1", "windows-1252", "utf-16le", "utf-16", "utf-32be"]
)
@pytest.mark.parametrize(
    "texts",
    [
        ["", "a", "abcd", "a\x00b"],
        ["abc", "abcde"],  # one character too long
        ["abc", "abcd\x00"],  # too long only by a trailing NUL
        ["abc", "abcdefghij"],  # longer than a row
        ["é", "ab"],  # not ASCII
        ["ab", "€"],
        ["a", "\U0001f600"],  # a surrogate pair in UTF-16
        ["ab", "é" * 20],  # more UTF-8 bytes than any form fits
    ],
)
@pytest.mark.parametrize("dtype", [STRING, "U", np.dtypes.StringDType(na_object=None)])
def test_pack_many_text_columns_equal_pack(encoding, texts, dtype):
    layout = Layout([field("t", encoding, 32), field("n", "unsigned", 8)])
    columns = {"t": np.array(texts, dtype=dtype), "n": np.arange(len(texts), dtype=np.uint8)}
    texts = columns["t"].tolist()  # what the array holds (a "U" array drops trailing NULs)
    try:
        expected = b"".join(layout.pack(t=t, n=n) for n, t in enumerate(texts))
    except (ValueError, UnicodeError) as error:
        bad = next(i for i, t in enumerate(texts) if not _packs(layout, t))
        with pytest.raises(type(error)) as bulk:
            layout.pack_many(columns)
        with pytest.raises(Exception) as single:
            layout.pack(t=texts[bad], n=bad)
        assert str(bulk.value) == f"Record {bad}: {single.value}"
        return
    assert layout.pack_many(columns) == expected


def _packs(layout, text):
    try:
        layout.pack(t=text, n=0)
    except (ValueError, UnicodeError):
        return False
    return True


def test_text_fields_may_share_one_array():
    # Both text columns are one StringDType array: its strings are read for both fields at once.
    layout = Layout([field("a", "utf-8", 32), field("b", "utf-16be", 32)])
    texts = np.array(["ab", "é", ""], dtype=STRING)
    packed = layout.pack_many({"a": texts, "b": texts})
    assert packed == b"".join(layout.pack(a=t, b=t) for t in texts.tolist())
    columns = layout.unpack_many(packed)
    assert columns["a"].tolist() == columns["b"].tolist() == texts.tolist()


def test_a_missing_text_is_refused_like_pack():
    layout = Layout([field("t", "utf-8", 32)])
    texts = np.array(["ok", None], dtype=np.dtypes.StringDType(na_object=None))
    with pytest.raises(Exception) as single:
        layout.pack(t=None)
    with pytest.raises(type(single.value)) as bulk:
        layout.pack_many({"t": texts})
    assert str(bulk.value) == f"Record 1: {single.value}"


@pytest.mark.parametrize("bits", [4, 8, 12, 16, 24, 32, 48, 64])
def test_packed_bcd_columns_find_every_bad_digit(bits):
    # Every digit in every nibble, then one bad nibble (A to F) at each position in a record that
    # comes after a long run of good ones (past the first block of the column loop).
    fields = [field("n", "packed_bcd", bits)] + ([field("pad", "unsigned", 4)] if bits % 8 else [])
    layout = Layout(fields)
    digits = bits // 4
    values = [int(str(d) * digits) for d in range(10)] + [1234567890123456 % 10**digits]
    good = b"".join(layout.pack(n=v, **({"pad": 0} if bits % 8 else {})) for v in values)
    assert layout.unpack_many(good)["n"].tolist() == values
    run = good * 4000
    bad = len(run) // layout.size_bytes
    for nibble in range(digits):
        for digit in range(0xA, 0x10):
            image = (digit << (4 * nibble)) << (8 * layout.size_bytes - bits)
            record = image.to_bytes(layout.size_bytes, "big")
            with pytest.raises(ValueError, match=rf"^Record {bad}: .*BCD digit"):
                layout.unpack_many(run + record + good)


@pytest.mark.parametrize("make", [list, lambda texts: np.array(texts, dtype=STRING)])
def test_overlapping_fields_are_written_in_field_order(make):
    # The number overwrites the first bits of the text, as Layout.pack writes them.
    layout = Layout([field("t", "us-ascii", 24), field("n", "unsigned", 4, offset_bits=0)])
    texts, numbers = ["abc", "\x7f\x7f"], [0, 15]
    expected = b"".join(layout.pack(t=t, n=n) for t, n in zip(texts, numbers))
    assert layout.pack_many({"t": make(texts), "n": numbers}) == expected


def test_text_columns_shared_between_threads():
    # One StringDType array packed by two threads while a third rewrites its strings, and its
    # packets unpacked meanwhile: every record holds one of the texts its index ever had.
    count = 3000
    layout = Layout([field("t", "utf-8", 64), field("n", "unsigned", 16)])
    texts = np.array([f"v{i}" for i in range(count)], dtype=STRING)
    numbers = np.arange(count, dtype=np.uint16)
    packed = layout.pack_many({"t": texts, "n": numbers})
    stop = time.monotonic() + 1.5
    failures = []

    def pack():
        while time.monotonic() < stop:
            columns = layout.unpack_many(layout.pack_many({"t": texts, "n": numbers}))
            for i in (0, count // 2, count - 1):
                if columns["t"][i] not in (f"v{i}", f"w{i}é"):
                    failures.append((i, columns["t"][i]))

    def rewrite():
        k = 0
        while time.monotonic() < stop:
            i = k * 7919 % count
            texts[i] = f"w{i}é" if k % 2 else f"v{i}"
            k += 1

    def unpack():
        while time.monotonic() < stop:
            if layout.unpack_many(packed)["t"].tolist() != [f"v{i}" for i in range(count)]:
                failures.append("unpack")

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=f) for f in (pack, pack, rewrite, unpack)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert failures == []



# -- the private column entries never crash the interpreter, called directly with anything


def test_a_buffer_method_that_empties_the_outputs_list_cannot_crash():
    layout = Layout([field("a", "unsigned", 8), field("b", "unsigned", 8)])
    outputs = []

    class Emptying:
        def __buffer__(self, flags):
            outputs.clear()  # after the entry checked the list's length
            return memoryview(bytearray(1))

    second = np.zeros(1, dtype=np.uint8)
    outputs[:] = [Emptying(), second]
    assert _native._unpack_columns(layout, b"\x01\x02", 0, 2, 1, outputs) is None
    assert second.tolist() == [2]


def test_a_buffer_method_that_empties_the_sources_list_cannot_crash():
    layout = Layout([field("a", "unsigned", 8), field("b", "unsigned", 8)])
    sources = []

    class Emptying:
        def __buffer__(self, flags):
            sources.clear()
            return memoryview(b"\x07")

    sources[:] = [("u1", Emptying()), ("u1", np.array([9], dtype=np.uint8))]
    assert _native._pack_columns(layout, 1, sources) == b"\x07\x09"


def test_the_input_buffer_method_that_empties_the_outputs_list_cannot_crash():
    layout = Layout([field("a", "unsigned", 8), field("b", "unsigned", 8)])
    second = np.zeros(1, dtype=np.uint8)
    outputs = [np.zeros(1, dtype=np.uint8), second]

    class Emptying:
        def __buffer__(self, flags):
            outputs.clear()
            return memoryview(b"\x01\x02")

    assert _native._unpack_columns(layout, Emptying(), 0, 2, 1, outputs) is None
    assert second.tolist() == [2]


@pytest.mark.parametrize("entry", ["unpack", "pack"])
def test_a_buffer_method_that_reshapes_a_text_array_cannot_crash(entry):
    # A text array is checked after every buffer is taken, so a __buffer__ method that turns the
    # array of 3 strings into a 1x3 one (whose first axis steps 48 bytes) is seen.
    layout = Layout([field("t", "utf-8", 16), field("n", "unsigned", 8)])
    texts = np.array(["ab", "cd", "ef"], dtype=STRING)

    class Reshaping:
        def __init__(self, data):
            self.data = data

        def __buffer__(self, flags):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # NumPy 2.5 and later
                texts.shape = (1, 3)
            return memoryview(self.data)

    with pytest.raises(ValueError, match=r"^column 0 must be a (writable )?1-D array of 3 strings$"):
        if entry == "unpack":
            _native._unpack_columns(layout, b"ab\x01" * 3, 0, 3, 3, [texts, Reshaping(bytearray(3))])
        else:
            _native._pack_columns(layout, 3, [("T", texts), ("u1", Reshaping(bytes(3)))])


def test_a_layout_of_0_bytes_checks_the_size_of_a_source_without_overflow():
    # 2**61 elements of 8 bytes are 2**64 bytes, which wrapped to 0: an empty buffer passed.
    layout = Layout([field("a", "unsigned", 0)])
    assert layout.size_bytes == 0
    with pytest.raises(ValueError, match="^source 0: a column of 2305843009213693952 records .* too large"):
        _native._pack_columns(layout, 2**61, [("u8", b"")])
    with pytest.raises(ValueError, match="^source 0 holds 0 bytes, the column needs 16$"):
        _native._pack_columns(layout, 2, [("u8", b"")])
    assert _native._pack_columns(layout, 2, [("u8", bytes(16))]) == b""
    output = bytearray(b"\xff" * 3)
    assert _native._unpack_columns(layout, b"", 0, 0, 3, [output]) is None
    assert output == bytes(3)


def test_a_layout_of_0_bytes_walks_no_records_it_has_nothing_to_do_for():
    # A 0-bit binary field holds no bytes, so any number of records fit in no memory: the loops
    # used to walk them all (2**62 of them, for hours, with the interpreter lock released).
    script = """if True:
        from bitloom_layout import Layout, _native
        layout = Layout([{"name": "b", "encoding": "binary", "bits": 0}])
        assert layout.unpack_many(b"", count=2**62)["b"].shape == (2**62, 0)
        assert _native._pack_columns(layout, 2**62, [("b", b"")]) == b""
        assert _native._unpack_columns(layout, b"", 0, 0, 2**64 - 1, [None]) is None
    """
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


@pytest.mark.parametrize("dtype", [object, [("a", "i8"), ("b", object)]], ids=["object", "structured"])
def test_an_array_of_objects_is_refused_as_an_output_or_a_source(dtype):
    # Values written over its pointers crashed the interpreter when the array was freed.
    layout = Layout([field("a", "unsigned", 64)])
    objects = np.empty(2, dtype=dtype)
    with pytest.raises(TypeError, match=r"^output 0 holds Python objects \(buffer format '.*O.*'\), not plain data$"):
        _native._unpack_columns(layout, bytes(range(16)), 0, 8, 2, [objects])
    with pytest.raises(TypeError, match="^source 0 holds Python objects"):
        _native._pack_columns(layout, 2, [("u8", objects)])
    with pytest.raises(TypeError, match="^buffer holds Python objects"):
        _native._unpack_columns(layout, objects, 0, 8, 2, [np.empty(2, dtype=np.uint64)])
    del objects


def test_the_column_buffers_must_be_aligned_for_their_elements():
    layout = Layout([field("a", "unsigned", 64)])
    memory = bytearray(range(17))
    with pytest.raises(ValueError, match="^source 0 is not aligned for its elements of 8 bytes$"):
        _native._pack_columns(layout, 2, [("u8", memoryview(memory)[1:])])
    with pytest.raises(ValueError, match="^output 0 is not aligned for its elements of 8 bytes$"):
        _native._unpack_columns(layout, bytes(16), 0, 8, 2, [memoryview(memory)[1:]])
    # pack_many copies a misaligned array.
    values = np.frombuffer(memory, dtype=np.uint64, count=2, offset=1)
    assert not values.flags.aligned
    assert layout.pack_many({"a": values}) == b"".join(layout.pack(a=v) for v in values.tolist())


def test_a_source_that_is_no_tuple_is_a_type_error():
    layout = Layout([field("a", "unsigned", 8)])
    with pytest.raises(TypeError, match=r"^source 0 must be a \(type code, buffer\) tuple, not list$"):
        _native._pack_columns(layout, 1, [["u1", b"\x01"]])


# -- pack_many: a binary field takes bytes, a float field longdouble


@pytest.mark.parametrize(
    "column",
    [
        np.full(3, 2, dtype=np.int16),  # bytes(np.int16(2)) is two zero bytes, packed silently
        np.array([2**45, 1, 1]),  # bytes(np.int64(2**45)) tried to allocate 32 TiB
        [np.uint8(1), np.uint8(2), np.uint8(3)],
        np.array([1.0, 2.0, 3.0]),
    ],
    ids=["int16", "int64", "list of uint8", "float64"],
)
def test_pack_many_refuses_numbers_for_a_binary_field_as_pack_does(column):
    layout = Layout([field("raw", "binary", 16)])
    with pytest.raises(TypeError, match=r"^Field 'raw': .* cannot be cast as 'bytes'$"):
        layout.pack(raw=column[0])
    with pytest.raises(TypeError, match=r"^Record 0: Field 'raw': .* cannot be cast as 'bytes'$"):
        layout.pack_many({"raw": column})


def test_pack_many_binary_values_are_the_bytes_pack_takes():
    class OtherBytes(bytes):
        def __bytes__(self):  # what bytes(value) gives; Layout.pack takes the value's own bytes
            return b"\xff"

    layout = Layout([field("raw", "binary", 24)])
    values = [
        b"\x01\x02",
        bytearray(b"\x03"),
        memoryview(b"\x04\x05\x06"),
        np.array([7, 8], dtype=np.uint8),
        np.array([0x090A], dtype=">u2"),
        [11, 12],
        (13,),
        OtherBytes(b"\x0e"),
        np.array(15, dtype=np.uint8),  # 0-d: its one byte
    ]
    expected = b"".join(layout.pack(raw=v) for v in values)
    assert layout.pack_many({"raw": values}) == expected
    assert layout.unpack_many(expected)["raw"][-2:].tolist() == [[0, 0, 14], [0, 0, 15]]
    with pytest.raises(ValueError, match="^Record 0: Field 'raw': cannot include dtype"):
        layout.pack_many({"raw": [np.array(["x"], dtype=STRING)]})


def test_pack_many_takes_longdouble_as_pack_does():
    layout = Layout([field("x", "ieee754", 32), field("y", "ieee754", 64), field("z", "ibm", 32)])
    values = np.array([1.5, -2.25, 1e-30, np.nan], dtype=np.longdouble)
    values[1] = np.longdouble(1) / 3  # more digits than a double holds
    expected = b"".join(layout.pack(x=v, y=v, z=v) for v in values[:3])
    assert layout.pack_many({"x": values[:3], "y": values[:3], "z": values[:3]}) == expected
    # Beyond the range of a double: an infinity, which the IBM field refuses, as pack does.
    values[2] = np.finfo(np.longdouble).max
    with np.errstate(over="ignore"):
        wide = Layout([field("y", "ieee754", 64)])
        assert wide.pack_many({"y": values}) == b"".join(wide.pack(y=v) for v in values)
        with pytest.raises(ValueError) as single:
            layout.pack(x=values[2], y=values[2], z=values[2])
        if np.finfo(np.longdouble).max > np.finfo(np.float64).max:
            with pytest.raises(ValueError) as bulk:
                layout.pack_many({"x": values, "y": values, "z": values})
            assert str(bulk.value) == f"Record 2: {single.value}"


# -- buffers of Python objects are refused, their bytes being object addresses


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.array([None, "x"], dtype=object),
        lambda: np.zeros(2, dtype=[("a", "i8"), ("b", object)]),
        lambda: memoryview(np.array([None, 1], dtype=object)),
        lambda: (ctypes.py_object * 2)(1, 2),
    ],
    ids=["object array", "structured with an object", "memoryview", "ctypes py_object"],
)
def test_unpack_and_unpack_many_refuse_buffers_of_objects(make):
    layout = Layout([field("x", "unsigned", 64)])
    message = r"^buffer holds Python objects \(buffer format '.*O.*'\), not plain data$"
    with pytest.raises(TypeError, match=message):
        layout.unpack(make())
    with pytest.raises(TypeError, match=message):
        layout.unpack_many(make(), count=1)


def test_a_field_named_with_an_o_is_no_object():
    # The field names in a structured buffer's format (":Oa:") are skipped.
    layout = Layout([field("a", "unsigned", 32)])
    data = np.array([(1,), (2,)], dtype=[("Oa", ">u4")])
    assert layout.unpack_many(data)["a"].tolist() == [1, 2]
    assert layout.unpack(data[:1]) == {"a": 1}


@pytest.mark.parametrize("columns, error, message", [
    ({"tmep": np.array([1]), "apid": np.array([1])}, ValueError,
     "Unknown field 'tmep': the layout has no field of that name (did you mean 'temp'?)"),
    ({"temp": np.array([1.0]), "apid": np.array([1])}, TypeError,
     "Record 0: Field 'temp': an integer field takes an int, not 1.0 (float); column 'temp' is "
     "float64: round it and cast it to an integer dtype first, e.g. np.rint(column).astype(np.int64)"),
    ({"temp": np.array([1]), "apid": np.array([-1])}, ValueError,
     "Record 0: Field 'apid': Value -1 is negative: an unsigned field holds 0 to 255"),
])
def test_pack_many_errors_say_what_to_do(columns, error, message):
    layout = Layout([field("temp", "unsigned", 8), field("apid", "unsigned", 8)])
    with pytest.raises(error) as caught:
        layout.pack_many(columns)
    assert str(caught.value) == message


@pytest.mark.parametrize("encoding, dtype, signalling, quiet", [
    ("ieee754_f16", np.uint16, 0x7C01, 0x7E01),
    ("ieee754_f32", np.uint32, 0x7F800001, 0x7FC00001),
])
def test_signalling_nans_where_pack_and_pack_many_differ(encoding, dtype, signalling, quiet):
    # pack_many copies a column of the field's own format; pack writes the quiet NaN of the
    # Python float that unpack gives. Quiet NaNs come back alike from both.
    bits = np.dtype(dtype).itemsize * 8
    layout = Layout([field("x", encoding, bits)])
    record = signalling.to_bytes(bits // 8, "big")
    assert layout.pack_many(layout.unpack_many(record)) == record
    assert layout.pack(layout.unpack(record)) == quiet.to_bytes(bits // 8, "big")
    again = quiet.to_bytes(bits // 8, "big")
    assert layout.pack_many(layout.unpack_many(again)) == layout.pack(layout.unpack(again)) == again
