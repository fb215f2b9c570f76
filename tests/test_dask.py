"""read_dask: files of records as a Dask DataFrame, on worker processes."""

import os
import subprocess
import sys

import numpy as np
import pytest

from bitloom_layout import Layout, read_dask

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

LAYOUT = Layout(
    [
        {"name": "apid", "encoding": "unsigned", "bits": 11, "offset_bits": 5},
        {"name": "count", "encoding": "unsigned", "bits": 16},
        {"name": "temp", "encoding": "twos_complement", "bits": 12},
        {"name": "volts", "encoding": "ieee754", "bits": 16},
        {"name": "gain", "encoding": "ieee754", "bits": 32, "byte_order": "little"},
        {"name": "tag", "encoding": "utf-8", "bits": 32},
        {"name": "raw", "encoding": "binary", "bits": 12},
    ]
)


def records(first, count):
    return b"".join(
        LAYOUT.pack(
            apid=100 + i % 3,
            count=i,
            temp=i % 200 - 100,
            volts=i / 16,
            gain=1.5 * i,
            tag=f"é{i % 100}",
            raw=bytes([i % 16, i % 251]),
        )
        for i in range(first, first + count)
    )


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    folder = tmp_path_factory.mktemp("archive")
    paths = []
    first = 0
    for n, count in enumerate([700, 1, 1299]):
        path = folder / f"day{n}.bin"
        path.write_bytes(records(first, count))
        paths.append(str(path))
        first += count
    return paths


def expected_frame(paths):
    data = b"".join(open(p, "rb").read() for p in paths)
    return LAYOUT.unpack_many(data)


def check(frame, paths):
    expected = expected_frame(paths)
    assert list(frame.columns) == list(LAYOUT.names)
    for name, column in expected.items():
        got = frame[name]
        if column.ndim == 2:
            assert [bytes(v) for v in got] == [row.tobytes() for row in column]
        elif column.dtype == np.float16:
            assert got.dtype == np.float32
            assert np.array_equal(got.to_numpy(), column.astype(np.float32))
        elif column.dtype.kind == "T":
            assert got.tolist() == column.tolist()
        else:
            assert got.dtype == column.dtype
            assert np.array_equal(got.to_numpy(), column)


@pytest.mark.skipif(
    bool(os.environ.get("BITLOOM_SANITIZED")),
    reason="a cluster's worker processes would each inherit the preloaded sanitizer runtime; "
    "under the sanitizers the partitions run in-process in the other tests of this file",
)
def test_read_dask_on_a_local_cluster_of_two_worker_processes(archive):
    blocksize = 250 * LAYOUT.size_bytes
    frame = read_dask(archive, LAYOUT, blocksize=blocksize)
    assert frame.npartitions == 3 + 1 + 6  # each file cut at record boundaries
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        computed = frame.compute()
    check(computed, archive)
    # the index counts records within each file
    assert computed.index[700] == 0 and computed.index[701] == 0 and computed.index[702] == 1


def test_read_dask_with_a_stride(tmp_path):
    stride = LAYOUT.size_bytes + 3
    data = records(0, 10)
    size = LAYOUT.size_bytes
    padded = b"".join(data[i * size : (i + 1) * size] + b"pad" for i in range(10))
    path = tmp_path / "padded.bin"
    path.write_bytes(padded)
    frame = read_dask(str(path), LAYOUT, stride_bytes=stride, blocksize=4 * stride).compute(
        scheduler="sync"
    )
    assert frame["count"].tolist() == list(range(10))


def test_a_file_not_ending_on_a_record_boundary_is_refused(tmp_path):
    path = tmp_path / "cut.bin"
    path.write_bytes(records(0, 3)[:-1])
    with pytest.raises(ValueError, match="cut.bin: .* do not end on a record boundary"):
        read_dask([path], LAYOUT)


def test_without_dask_read_dask_says_what_to_install():
    code = (
        "import sys\n"
        "sys.modules['dask'] = None\n"
        "sys.modules['dask.dataframe'] = None\n"
        "from bitloom_layout import Layout, read_dask\n"
        "layout = Layout([{'name': 'x', 'encoding': 'unsigned', 'bits': 8}])\n"
        "try:\n"
        "    read_dask([], layout)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'bitloom[dask]'" in result.stdout


def test_glob_patterns_name_the_files_they_match(archive, tmp_path):
    folder = os.path.dirname(archive[0])
    frame = read_dask(os.path.join(folder, "day*.bin"), LAYOUT).compute(scheduler="sync")
    assert frame["count"].tolist() == list(range(2000))  # day0, day1, day2 in sorted order
    # A list may mix patterns and names; ** reaches into folders.
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x.bin").write_bytes(records(0, 2))
    both = read_dask([archive[1], str(tmp_path / "**" / "*.bin")], LAYOUT).compute(scheduler="sync")
    assert both["count"].tolist() == [700, 0, 1]
    with pytest.raises(FileNotFoundError, match=r"no file matches the pattern '.*nothing\*\.bin'"):
        read_dask(os.path.join(folder, "nothing*.bin"), LAYOUT)


def test_read_dask_needs_a_layout(archive):
    with pytest.raises(TypeError, match=r"^read_dask needs a Layout, not list: build one"):
        read_dask(archive, [{"name": "x", "encoding": "unsigned", "bits": 8}])
