"""CCSDS time codes as Layout and packet type fields: read as datetime64[ns], written back exactly."""

from __future__ import annotations

import collections
import copy
import csv
import datetime as dt
import math
import os
import pickle
from pathlib import Path

import numpy as np
import pytest

from bitloom_layout import Layout, PacketStream, PacketType, _native, timecode
from test_stream import PRIMARY as HEADER
from test_stream import space_packet

DATA = Path(os.environ.get(
    "BITLOOM_PACKET_DATA",
    Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "space_packet_parser"))
JPSS = DATA / "jpss" / "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1"

CDS = {"name": "t", "encoding": "cds"}
CUC = {"name": "t", "encoding": "cuc"}


def t(text):
    return np.datetime64(text, "ns")


# (field, code bytes, time, whether packing the time gives the code back)
KNOWN = [
    (CDS, "0000 00000000", "1958-01-01T00:00:00", True),  # the epoch itself
    (CDS, "0001 00000001", "1958-01-02T00:00:00.001", True),
    ({**CDS, "sub_ms_bits": 16}, "0000 00000000 03E7", "1958-01-01T00:00:00.000999", True),
    ({**CDS, "sub_ms_bits": 32}, "0000 00000000 000005DC", "1958-01-01T00:00:00.000000002", False),  # 1.5 ns: up
    ({**CDS, "sub_ms_bits": 32}, "0000 00000000 000007D0", "1958-01-01T00:00:00.000000002", True),
    ({**CDS, "day_bits": 24}, "010000 00000000", "2137-06-07T00:00:00", True),
    ({**CDS, "epoch": "unix"}, "0001 0036EE80", "1970-01-02T01:00:00", True),
    ({**CDS, "epoch": "j2000"}, "0000 00000000", "2000-01-01T12:00:00", True),
    ({**CDS, "epoch": "2010-06-01"}, "0002 00000000", "2010-06-03T00:00:00", True),
    # TAI readings to UTC: 2016-12-31T23:59:60 (TAI 2017-01-01T00:00:36) reads as the next day.
    ({**CDS, "utc": True}, "542E 000088B8", "2016-12-31T23:59:59", True),
    ({**CDS, "utc": True}, "542E 00008CA0", "2017-01-01T00:00:00", False),
    ({**CDS, "utc": True}, "542E 00009088", "2017-01-01T00:00:00", True),
    ({**CDS, "utc": True}, "0000 00000000", "1957-12-31T23:59:50", True),  # 10 s before 1972
    ({**CDS, "epoch": "gps", "utc": True}, "0000 00000000", "1980-01-06T00:00:00", True),
    (CUC, "00000000 8000", "1958-01-01T00:00:00.5", True),
    ({**CUC, "fine_octets": 1}, "00000000 01", "1958-01-01T00:00:00.00390625", True),
    ({**CUC, "fine_octets": 3}, "00000000 000001", "1958-01-01T00:00:00.000000060", True),  # 59.6 ns
    ({**CUC, "coarse_octets": 1, "fine_octets": 0}, "3C", "1958-01-01T00:01:00", True),
    ({**CUC, "p_field": True}, "1E 00000001 0000", "1958-01-01T00:00:01", True),
    ({**CUC, "p_field": True, "epoch": "2000-01-01"}, "2E 00000001 4000", "2000-01-01T00:00:01.25", True),
    ({**CUC, "p_field": True, "coarse_octets": 5, "fine_octets": 4}, "9F24 0000000001 80000000",
     "1958-01-01T00:00:01.5", True),
]


@pytest.mark.parametrize("field, code, time, canonical", KNOWN)
def test_known_codes(field, code, time, canonical):
    layout = Layout([field])
    data = bytes.fromhex(code)
    value = layout.unpack(data)["t"]
    assert isinstance(value, np.datetime64) and value.dtype == np.dtype("datetime64[ns]")
    assert value == t(time)
    column = layout.unpack_many(data * 3)["t"]
    assert column.dtype == np.dtype("datetime64[ns]")
    np.testing.assert_array_equal(column, np.array([t(time)] * 3))
    if canonical:
        assert layout.pack(t=t(time)) == data
        assert layout.pack_many({"t": column}) == data * 3
    if field["encoding"] == "cuc" and field.get("p_field"):
        # timecode reads the P-field on its own: the one written says what the field says.
        rows = np.frombuffer(data, dtype=np.uint8).reshape(1, -1)
        assert timecode.cuc_bytes(rows, p_field=True, epoch=field.get("epoch", "tai"))[0] == t(time)


@pytest.mark.parametrize("field, time, code", [
    # to the nearest step, ties up
    (CUC, "1958-01-01T00:00:00.000007629", "00000000 0000"),
    (CUC, "1958-01-01T00:00:00.000007630", "00000000 0001"),
    ({**CUC, "fine_octets": 1}, "1958-01-01T00:00:01.999", "00000002 00"),  # carried into the seconds
    (CDS, "1958-01-01T00:00:00.000499999", "0000 00000000"),
    (CDS, "1958-01-01T00:00:00.0005", "0000 00000001"),
    (CDS, "1958-01-01T23:59:59.9996", "0001 00000000"),  # carried into the next day
    ({**CDS, "sub_ms_bits": 16}, "1958-01-01T00:00:00.0000015", "0000 00000000 0002"),
])
def test_pack_rounds_to_the_codes_step(field, time, code):
    assert Layout([field]).pack(t=t(time)) == bytes.fromhex(code)


@pytest.mark.parametrize("value", [
    dt.datetime(2020, 5, 6, 7, 8, 9, 250000),
    dt.datetime(2020, 5, 6, 9, 8, 9, 250000, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    np.datetime64("2020-05-06T07:08:09.25"),
    np.datetime64("2020-05-06T07:08:09.250", "ms"),
])
def test_pack_takes_datetimes_and_datetime64_of_any_unit(value):
    layout = Layout([{**CUC, "epoch": "unix"}])
    assert layout.unpack(layout.pack(t=value))["t"] == t("2020-05-06T07:08:09.25")


@pytest.mark.parametrize("scale, offset, dtype", [
    ("1.52587890625E-5", 0, np.uint64),   # 2**-16 s: a 4+2 octet CUC read as one 48-bit integer
    ("0.000244140625", "0.25", np.int32),  # 2**-12 s, signed, with an offset
    ("3.814697265625E-6", 0, np.uint32),  # 2**-18 s: not whole octets
])
def test_scaled_binary_fractions_are_exact(scale, offset, dtype):
    """An integer count of a binary fraction of a second becomes the nearest ns (ties up), as
    exact rational arithmetic gives, where float64 would be off by up to hundreds of ns."""
    from fractions import Fraction

    info = np.iinfo(dtype)
    rng = np.random.default_rng(3)
    raw = rng.integers(max(info.min, -(1 << 40)), min(info.max, (1 << 48) - 1), 500, dtype=dtype, endpoint=True)
    got = timecode.scaled(raw, scale, offset, epoch="unix").astype(np.int64)
    exact = [Fraction(int(r)) * Fraction(scale) * 10**9 + Fraction(str(offset)) * 10**9 for r in raw]
    np.testing.assert_array_equal(got, [math.floor(x + Fraction(1, 2)) for x in exact])


FIELDS = [
    CDS,
    {**CDS, "day_bits": 24, "sub_ms_bits": 16},
    {**CDS, "sub_ms_bits": 32, "epoch": "gps", "utc": True},
    {**CUC, "coarse_octets": 1, "fine_octets": 0},
    {**CUC, "fine_octets": 3, "p_field": True},
    {**CUC, "coarse_octets": 4, "fine_octets": 4, "utc": True},
    {**CUC, "coarse_octets": 5, "fine_octets": 6, "p_field": True, "epoch": "unix"},
]


@pytest.mark.parametrize("field", FIELDS, ids=repr)
def test_random_round_trips(field):
    """Codes whose step is 1 ns or coarser come back from their times unchanged; times come back
    from the codes of codes with finer steps. Offsets within a byte and a field after it too."""
    rng = np.random.default_rng(7)
    layout = Layout([{"name": "a", "encoding": "unsigned", "bits": 3}, {**field, "offset_bits": 5},
                     {"name": "z", "encoding": "unsigned", "bits": 7}])
    count = 2000
    fine = field["encoding"] == "cuc" and field.get("fine_octets", 2) >= 4 or field.get("sub_ms_bits") == 32
    span = {"cds": (1 << field.get("day_bits", 16)) * 86_400, "cuc": 256 ** field.get("coarse_octets", 4)}
    base = timecode.epoch(field.get("epoch", "tai")).astype(np.int64) + 40 * 1_000_000_000
    top = min(span[field["encoding"]] - 60, 3_000_000_000) * 1_000_000_000
    times = (base + rng.integers(0, top, count)).astype("datetime64[ns]")
    columns = {"a": rng.integers(0, 8, count), "t": times, "z": rng.integers(0, 128, count)}
    packed = layout.pack_many(columns)
    back = layout.unpack_many(packed)
    np.testing.assert_array_equal(back["z"], columns["z"])
    if fine:
        np.testing.assert_array_equal(back["t"], times)
    else:
        assert layout.pack_many(back) == packed  # the codes, through their times
    assert layout.unpack(packed[: layout.size_bytes])["t"] == back["t"][0]
    assert layout.pack(a=1, t=back["t"][5], z=2) == layout.pack_many(
        {"a": [1], "t": back["t"][5:6], "z": [2]})


@pytest.mark.parametrize("field, error, words", [
    ({**CDS, "day_bits": 8}, ValueError, "day_bits must be 16 or 24"),
    ({**CDS, "sub_ms_bits": 8}, ValueError, "sub_ms_bits must be 0, 16 or 32"),
    ({**CUC, "coarse_octets": 0}, ValueError, "coarse_octets must be"),
    ({**CUC, "fine_octets": 7}, ValueError, "fine_octets must be"),
    ({**CUC, "fine_octets": "2"}, TypeError, "fine_octets must be an integer"),
    ({**CUC, "p_field": 1}, TypeError, "p_field must be True or False"),
    ({**CDS, "bits": 64}, ValueError, "bits 64 is not the code's size of 48 bits"),
    ({**CDS, "byte_order": "little"}, ValueError, "unknown key 'byte_order'"),
    ({**CUC, "day_bits": 16}, ValueError, "unknown key 'day_bits'"),
    ({**CDS, "epoch": "mars"}, ValueError, "epoch 'mars'"),
    ({**CDS, "epoch": "unix", "utc": True}, ValueError, "counts UTC already"),
])
def test_bad_time_fields(field, error, words):
    with pytest.raises(error, match=f"Field 't': .*{words}"):
        Layout([field])


@pytest.mark.parametrize("field, value, error, words", [
    (CDS, t("1957-12-31T23:59:59.999"), ValueError, "is before the epoch tai"),
    (CDS, t("2137-06-07T00:00:00"), ValueError, "beyond the code's range of 65536 days"),
    ({**CUC, "coarse_octets": 1}, t("1958-01-01T00:04:16"), ValueError, "range of 256 seconds"),
    (CUC, np.datetime64("NaT", "ns"), ValueError, "NaT is not a time"),
    (CUC, 12, TypeError, "takes a numpy.datetime64 or a datetime.datetime, not int"),
    (CUC, "2020-01-01", TypeError, "not str"),
])
def test_times_a_code_cannot_hold(field, value, error, words):
    layout = Layout([{"name": "a", "encoding": "unsigned", "bits": 8}, field])
    with pytest.raises(error, match=f"^Field 't': .*{words}"):
        layout.pack(a=1, t=value)
    good = t("1958-01-01T00:01")
    with pytest.raises(error, match=f"^Record 1: Field 't': .*{words}"):
        layout.pack_many({"a": [1, 2], "t": np.array([good, value], dtype=object)})


def test_a_p_field_that_differs_is_refused():
    layout = Layout([{"name": "a", "encoding": "unsigned", "bits": 8}, {**CUC, "p_field": True}])
    good = layout.pack(a=1, t=t("2000-01-01"))
    bad = good[:1] + b"\x2e" + good[2:]
    with pytest.raises(ValueError, match=r"^Field 't': the P-field is 0x2E, not the field's 0x1E$"):
        layout.unpack(bad)
    with pytest.raises(ValueError, match=r"^Record 2: Field 't': the P-field is 0x2E"):
        layout.unpack_many(good * 2 + bad)


def test_a_cds_day_beyond_datetime64_is_refused():
    layout = Layout([{**CDS, "day_bits": 24}])
    assert layout.unpack(bytes.fromhex("0186A0 00000000"))["t"] == t("2231-10-17")  # day 100,000
    with pytest.raises(ValueError, match="beyond the range of datetime64"):
        layout.unpack(bytes.fromhex("FFFFFF 00000000"))


def test_layout_fields_repr_pickle_and_equality():
    fields = [
        {"name": "a", "encoding": "unsigned", "bits": 8},
        {"name": "t", "encoding": "CDS", "sub_ms_bits": 16, "epoch": "TAI"},
        {"name": "c", "encoding": "cuc", "fine_octets": 3, "p_field": True, "epoch": np.datetime64("2000-01-01"),
         "offset_bits": 130},
    ]
    layout = Layout(fields)
    assert layout.fields[1] == {"name": "t", "encoding": "cds", "bits": 64, "day_bits": 16, "sub_ms_bits": 16,
                                "epoch": "tai", "utc": False}
    assert layout.fields[2]["epoch"] == "2000-01-01T00:00:00.000000000"
    assert layout.fields[2]["offset_bits"] == 130 and layout.size_bits == 130 + 64
    assert layout.names == ("a", "t", "c")
    for same in (eval(repr(layout), {"Layout": Layout}), pickle.loads(pickle.dumps(layout)),
                 Layout(layout.fields), copy.deepcopy(layout)):
        assert same == layout and hash(same) == hash(layout) and type(same) is type(layout)
    assert layout != Layout([*fields[:2], {**fields[2], "epoch": "2000-01-02"}])
    # The same bits as plain binary fields: another layout.
    binary = Layout([fields[0], {"name": "t", "encoding": "binary", "bits": 64},
                     {"name": "c", "encoding": "binary", "bits": 64, "offset_bits": 130}])
    assert binary != layout and layout != binary
    assert "t [CDS]" in layout.diagram() and "c [CUC]" in layout.diagram()
    layout.fields[1]["epoch"] = "gps"  # copies
    assert layout.fields[1]["epoch"] == "tai"
    with pytest.raises(AttributeError):
        layout._given = ()


class Mine(Layout):
    __slots__ = ()


def test_layouts_without_time_fields_stay_native_and_subclasses_keep_their_class():
    plain = Layout([{"name": "a", "encoding": "unsigned", "bits": 8}])
    assert type(plain) is Layout and Layout.unpack is _native.Layout.unpack and Layout.pack is _native.Layout.pack

    assert Layout(iter([CDS])) == Layout(collections.UserList([CDS])) == Layout((CDS,))
    mine = Mine(iter([CDS]))
    assert isinstance(mine, Mine) and type(mine).__name__ == "Mine"
    assert pickle.loads(pickle.dumps(mine)) == mine
    assert mine.unpack(bytes(6))["t"] == t("1958-01-01")


# ---- packet streams -------------------------------------------------------------------------------

def packets(apid, bodies):
    return b"".join(space_packet(apid, count, body) for count, body in enumerate(bodies))


def test_stream_time_columns_and_a_p_field_that_differs():
    body = Layout([{**CUC, "p_field": True}, {"name": "v", "encoding": "unsigned", "bits": 16}])
    times = [t("2020-01-01"), t("2020-01-01T00:00:01.5"), t("2021-01-01")]
    bodies = [body.pack(t=time, v=k) for k, time in enumerate(times)]
    bodies[1] = b"\x1f" + bodies[1][1:]
    kind = PacketType("a", [*HEADER, *body.fields], {"apid": 5})
    result = PacketStream([kind]).decode(packets(5, bodies))
    table = result["a"]
    np.testing.assert_array_equal(table["t"], np.array([times[0], times[2]]))
    np.testing.assert_array_equal(table["v"], [0, 2])
    assert list(result.issues["kind"]) == ["undecodable"] and result.issues["offset"][0] == 15
    assert result.issues["message"][0] == "Field 't': the P-field is 0x1F, not the field's 0x1E"
    import pyarrow as pa

    assert result.table("a").schema.field("t").type == pa.timestamp("ns")
    with pytest.raises(ValueError, match=r"Packet at byte 15 \(type 'a'\): Field 't': the P-field"):
        PacketStream([kind]).decode(packets(5, bodies), strict=True)
    assert pickle.loads(pickle.dumps(kind)) == kind and kind.layout.fields[-2]["p_field"] is True


def test_stream_batches_and_dask_frames_keep_time_columns(tmp_path):
    body = Layout([{**CDS, "sub_ms_bits": 16}, {"name": "v", "encoding": "unsigned", "bits": 8}])
    times = np.datetime64("2015-01-01", "ns") + np.arange(40) * np.timedelta64(1001, "us")
    stream = PacketStream([PacketType("a", [*HEADER, *body.fields], {"apid": 5})])
    data = packets(5, [body.pack(t=time, v=k) for k, time in enumerate(times)])
    batches = list(stream.decode_chunks([data[:100], data[100:]], batch_bytes=64))
    assert len(batches) > 1
    whole = type(batches[0]).concatenate(batches)["a"]["t"]
    np.testing.assert_array_equal(whole, times)
    pytest.importorskip("dask")
    from bitloom_layout import read_stream_dask

    path = tmp_path / "stream.bin"
    path.write_bytes(data)
    frame = read_stream_dask(path, stream, blocksize=200)["a"].compute()
    np.testing.assert_array_equal(frame["t"].to_numpy(), times)


def test_stream_variable_type_with_repeated_times():
    import pyarrow as pa

    sample = Layout([{**CDS, "sub_ms_bits": 16}])
    counted = Layout([{"name": "n", "encoding": "unsigned", "bits": 8}])
    stamps = [[t("2010-01-01"), t("2010-01-01T00:00:01.000002")], [], [t("2011-02-03T04:05:06.789")]]
    bodies = [sample.pack(t=t("2009-12-31")) + counted.pack(n=len(s)) + sample.pack_many({"t": np.array(s, "M8[ns]")})
              + b"zz" for s in stamps]
    kind = PacketType("b", [*HEADER, {**CDS, "sub_ms_bits": 16, "name": "when"}, {"name": "n", "encoding": "unsigned",
                      "bits": 8}, {**CDS, "sub_ms_bits": 16, "name": "at", "count": "n"},
                      {"name": "rest", "encoding": "binary", "bits": "rest"}], {"apid": 6})
    assert not kind.is_fixed
    result = PacketStream([kind]).decode(packets(6, bodies))
    table = result["b"]
    np.testing.assert_array_equal(table["when"], np.array([t("2009-12-31")] * 3))
    assert table["at"].type == pa.large_list(pa.timestamp("ns"))
    assert table["at"].to_pylist() == pa.array(stamps, pa.large_list(pa.timestamp("ns"))).to_pylist()
    assert len(result.issues["offset"]) == 0


def test_read_dask_gives_time_columns(tmp_path):
    pytest.importorskip("dask")
    from bitloom_layout import read_dask

    layout = Layout([{**CDS, "sub_ms_bits": 16}, {"name": "v", "encoding": "unsigned", "bits": 8}])
    times = np.datetime64("2015-01-01", "ns") + np.arange(100) * np.timedelta64(1001, "us")
    path = tmp_path / "records.bin"
    path.write_bytes(layout.pack_many({"t": times, "v": np.arange(100) % 256}))
    frame = read_dask(path, layout, blocksize=180).compute()
    np.testing.assert_array_equal(frame["t"].to_numpy(), times)


def test_jpss_secondary_header_time():
    """The JPSS packets' day-segmented time read as one field equals timecode over its DOY, MSEC
    and USEC fields, and packs back to the same bytes."""
    if not JPSS.exists():
        pytest.skip(f"{JPSS} is not here (set BITLOOM_PACKET_DATA to the folder of the archives)")
    buffer = JPSS.read_bytes()
    rows = (DATA / "jpss" / "ccsdspy_jpss1_geolocation.csv").read_text().splitlines()
    fields = [*HEADER]
    for row in csv.DictReader(rows):
        fields.append({"name": row["name"], "encoding": {"uint": "unsigned", "float": "ieee754"}[row["data_type"]],
                       "bits": int(row["bit_length"])})
    fields.append({"name": "time", "encoding": "cds", "sub_ms_bits": 16, "offset_bits": 48})
    layout = Layout(fields)
    table = PacketStream([PacketType("geo", layout, {"apid": 11})]).decode(buffer)["geo"]
    assert len(table["time"]) == 7200
    expected = timecode.cds(table["DOY"], table["MSEC"], table["USEC"], sub_ms_bits=16)
    np.testing.assert_array_equal(table["time"], expected)
    assert str(table["time"][0])[:10] == "2021-04-09"
    assert Layout([{**fields[-1], "offset_bits": 0}]).pack_many({"time": table["time"]}) == np.frombuffer(
        buffer, dtype=np.uint8).reshape(-1, 71)[:, 6:14].tobytes()
