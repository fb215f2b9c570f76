"""Packet streams as Dask DataFrames: every partition layout (a file each, or blocks cut at
packet boundaries) gives the tables, issues and gaps of decoding each file whole."""

import os

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from bitloom_layout import Framing, Layout, PacketStream, PacketType, read_stream_dask  # noqa: E402
from test_stream import PRIMARY as HEADER  # noqa: E402

U = "unsigned"
HK = [*HEADER, {"name": "temp", "encoding": "twos_complement", "bits": 16}, {"name": "tag", "encoding": "utf_8", "bits": 24}]
SCI = [*HEADER, {"name": "volts", "encoding": "ieee754", "bits": 32}, {"name": "raw", "encoding": "binary", "bits": 40}]
STREAM = PacketStream([PacketType("hk", HK, {"apid": 10}), PacketType("sci", SCI, {"apid": 11})])


def packet(apid, count, n):
    """Packet n: housekeeping (10), science (11) or of no type (12, a size of its own)."""
    header = dict(version=0, packet_type=0, secondary_header=0, apid=apid, sequence_flags=3,
                  sequence_count=count)
    if apid == 10:
        return Layout(HK).pack(**header, data_length=4, temp=n % 300 - 150, tag=f"t{n % 90:02d}")
    if apid == 11:
        return Layout(SCI).pack(**header, data_length=8, volts=n / 8, raw=bytes([n % 256]) * 5)
    return Layout(HEADER).pack(**header, data_length=2) + bytes(3)


def archive_bytes(first, count):
    """Packets of three APIDs in turn; every 17th count of APID 10 skipped (a gap)."""
    counts = {10: 0, 11: 0, 12: 0}
    parts = []
    for n in range(first, first + count):
        apid = (10, 11, 12)[n % 3]
        counts[apid] += 2 if apid == 10 and n % 17 == 0 else 1
        parts.append(packet(apid, counts[apid] % 16384, n))
    return b"".join(parts)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    folder = tmp_path_factory.mktemp("packets")
    paths = []
    for n, (first, count) in enumerate([(0, 400), (400, 1), (401, 900)]):
        path = folder / f"pass{n}.bin"
        path.write_bytes(archive_bytes(first, count))
        paths.append(str(path))
    # A file cut short: its tail is an issue of its own.
    path = folder / "pass3.bin"
    path.write_bytes(archive_bytes(0, 10)[:-3])
    paths.append(str(path))
    return paths


def expected(paths, stream=STREAM):
    """Each file decoded whole, joined as the frames are."""
    results = [stream.decode(open(p, "rb").read()) for p in paths]
    return results


def check(frames, paths, stream=STREAM):
    import dask

    results = expected(paths, stream)
    names = [t.name for t in stream.types]
    computed = dask.compute(*(frames[name] for name in names), frames.issues, frames.gaps, scheduler="sync")
    for name, frame in zip(names, computed):
        want = {k: np.concatenate([r[name][k] for r in results]) for k in results[0][name]}
        assert list(frame.columns) == list(want)
        for column, values in want.items():
            got = frame[column]
            if values.dtype.kind == "T":
                assert got.tolist() == values.tolist(), (name, column)
            elif values.ndim == 2:
                assert [bytes(v) for v in got] == [row.tobytes() for row in values], (name, column)
            else:
                assert got.dtype == values.dtype, (name, column)
                np.testing.assert_array_equal(got.to_numpy(), values, err_msg=f"{name}.{column}")
    for part, frame in zip(("issues", "gaps"), computed[len(names):]):
        files = [p for p, r in zip(paths, results) for _ in range(len(getattr(r, part)["offset"]))]
        assert frame["file"].tolist() == files, part
        for column in getattr(results[0], part):
            want = np.concatenate([getattr(r, part)[column] for r in results])
            assert frame[column].tolist() == want.tolist(), (part, column)
    return computed


@pytest.mark.parametrize("blocksize", [None, 1000, "2 KiB", 1 << 30])
def test_frames_equal_each_file_decoded_whole(archive, blocksize):
    frames = read_stream_dask(archive, STREAM, blocksize=blocksize)
    computed = check(frames, archive)
    if blocksize in (1000, "2 KiB"):
        assert frames["hk"].npartitions > len(archive)
    else:
        assert frames["hk"].npartitions == len(archive)
    hk, sci, issues, gaps = computed
    # Every file but the one-packet file has gaps of APID 10; every third packet is of APID 12
    # (133 + 0 + 300 + 3 of them), and the cut file has a tail.
    assert set(gaps["apid"].tolist()) == {10} and len(gaps) > 20
    assert issues["kind"].value_counts().to_dict() == {"no type": 436, "truncated": 1}


def test_blocks_of_prefixed_records_cut_between_records(tmp_path):
    """With record headers before the packets, a block begins at a record's first byte."""
    raw = archive_bytes(0, 300)
    framing = Framing.ccsds(prefix_bytes=4)
    frames = Framing().frame(raw)
    records = b"".join(
        b"REC:" + raw[o : o + s] for o, s in zip(frames.offset.tolist(), frames.size.tolist())
    )
    path = tmp_path / "records.bin"
    path.write_bytes(records)
    stream = PacketStream(STREAM.types, framing=framing)
    frames = read_stream_dask(path, stream, blocksize=512)
    assert frames["sci"].npartitions > 2
    check(frames, [str(path)], stream)


@pytest.mark.skipif(
    bool(os.environ.get("BITLOOM_SANITIZED")),
    reason="a cluster's worker processes would each inherit the preloaded sanitizer runtime",
)
def test_frames_on_a_local_cluster_of_two_worker_processes(archive):
    frames = read_stream_dask(archive, STREAM, blocksize=4096)
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        hk = frames["hk"].compute()
        sci = frames["sci"].compute()
    whole = expected(archive)
    assert hk["temp"].tolist() == np.concatenate([r["hk"]["temp"] for r in whole]).tolist()
    assert sci["volts"].tolist() == np.concatenate([r["sci"]["volts"] for r in whole]).tolist()


def test_no_files_give_empty_frames_of_the_right_columns(tmp_path):
    frames = read_stream_dask([], STREAM)
    hk = frames["hk"].compute()
    assert len(hk) == 0 and list(hk.columns) == [*Layout(HK).names, "offset"]
    assert list(frames.issues.columns) == ["file", "offset", "size", "type", "kind", "message"]


@pytest.mark.parametrize(
    "paths, stream, blocksize, error, words",
    [
        (["missing.bin"], STREAM, None, FileNotFoundError, "missing.bin"),
        ([], [PacketType("hk", HK)], None, TypeError, "needs a PacketStream, not list"),
        ([], STREAM, 0, ValueError, "blocksize must be positive"),
    ],
)
def test_bad_arguments_are_refused(tmp_path, paths, stream, blocksize, error, words):
    paths = [str(tmp_path / p) for p in paths]
    with pytest.raises(error, match=words):
        read_stream_dask(paths, stream, blocksize=blocksize)
