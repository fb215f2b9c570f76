"""Archives larger than one machine: files of records as a Dask DataFrame.

Each file is cut at record boundaries into blocks of about `blocksize` bytes; each block is one
partition, read and decoded by Layout.unpack_many wherever Dask runs it (a Layout pickles by its
fields, so the work goes to worker processes and distributed workers alike).

Columns of the DataFrame: the arrays of unpack_many, except
- binary16 fields, which become float32 (exact; pandas and Parquet handle half floats poorly);
- text fields, which become pandas' pyarrow-backed strings;
- binary fields, which become pyarrow fixed-size binary values (one bytes value per record).
The index of a partition is the record's number within its file.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable
from typing import Any, cast

import numpy as np

from bitloom_layout import _native

_DEFAULT_BLOCKSIZE = 64 << 20
INSTALL = "{} needs Dask: install it with pip install 'bitloom[dask]'"


def pandas_column(column: Any) -> Any:
    """A column of unpack_many or of a stream's table as pandas takes it (see above); Arrow
    arrays (the variable-size fields of a stream) as pandas' Arrow-backed arrays."""
    import pandas as pd  # type: ignore[import-untyped]
    import pyarrow as pa  # type: ignore[import-untyped]

    if isinstance(column, (pa.Array, pa.ChunkedArray)):
        return pd.arrays.ArrowExtensionArray(column)
    if column.ndim == 2:
        width = column.shape[1]
        array = pa.FixedSizeBinaryArray.from_buffers(
            pa.binary(width), len(column), [None, pa.py_buffer(np.ascontiguousarray(column))]
        )
        return pd.arrays.ArrowExtensionArray(array)
    if isinstance(column.dtype, np.dtypes.StringDType):
        return pd.array(column.tolist(), dtype="string[pyarrow]")
    if column.dtype == np.float16:
        return column.astype(np.float32)
    return column


def pandas_frame(columns: dict[str, Any], first: int = 0) -> Any:
    """The columns as a pandas DataFrame whose index counts rows from `first`."""
    import pandas as pd

    data = {name: pandas_column(column) for name, column in columns.items()}
    index = pd.RangeIndex(first, first + len(next(iter(columns.values()), ())))
    return pd.DataFrame(data, index=index, columns=list(columns))


class _Block:
    """Reads one block of whole records of a file: picklable, so any scheduler can run it."""

    def __init__(self, layout: Any, stride: int) -> None:
        self.layout = layout
        self.stride = stride

    def __call__(self, part: tuple[str, int, int]) -> Any:
        path, first, count = part
        with open(path, "rb") as file:
            file.seek(first * self.stride)
            data = file.read(count * self.stride)
        if len(data) != count * self.stride:
            raise ValueError(
                f"{path}: expected {count * self.stride} bytes at record {first}, read {len(data)}"
            )
        columns = self.layout.unpack_many(data, stride_bytes=self.stride)
        return pandas_frame(columns, first)


def parse_blocksize(blocksize: Any) -> int:
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes

        return int(parse_bytes(blocksize))
    return int(blocksize)


def expand(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    """The files named, a glob pattern ("dir/*.bin", "**" across folders) standing for the files
    it matches, in sorted order, as Dask's own readers take them. A name that exists as it is
    is never taken as a pattern."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files: list[str] = []
    for path in [os.fspath(p) for p in paths]:
        if not isinstance(path, str) or os.path.exists(path) or not glob.has_magic(path):
            files.append(path)
            continue
        matched = sorted(p for p in glob.glob(path, recursive=True) if os.path.isfile(p))
        if not matched:
            raise FileNotFoundError(f"no file matches the pattern {path!r}")
        files.extend(matched)
    return files


def read_dask(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    layout: Any,
    *,
    stride_bytes: int | None = None,
    blocksize: int | str = _DEFAULT_BLOCKSIZE,
) -> Any:
    """A Dask DataFrame of every record of the files, one partition per block of whole records
    of about `blocksize` bytes. `paths` is a file, a glob pattern such as ``"day*/hk_*.bin"``
    (``**`` reaches into subfolders), or a list of either. Each file must hold whole records of
    `stride_bytes` bytes (default: the layout's size)."""
    try:
        import dask.dataframe as dd
    except ImportError as error:
        raise ImportError(INSTALL.format("read_dask")) from error
    # Checked through an object of its own, so that `layout` keeps the Python subclass's API.
    if not isinstance(cast(object, layout), _native.Layout):
        raise TypeError(
            f"read_dask needs a Layout, not {type(layout).__name__}: build one from the field "
            f"list with bitloom_layout.Layout(fields)"
        )
    size = layout.size_bytes
    stride = size if stride_bytes is None else int(stride_bytes)
    if stride < size or stride == 0:
        raise ValueError(f"stride_bytes {stride} is less than the layout's size of {size} bytes")
    per_block = max(1, parse_blocksize(blocksize) // stride)
    parts: list[tuple[str, int, int]] = []
    for path in expand(paths):
        total = os.path.getsize(path)
        records, rest = divmod(total, stride)
        if rest:
            raise ValueError(
                f"{path}: {total} bytes do not end on a record boundary: records are {stride} "
                f"bytes, {rest} bytes are left over"
            )
        parts.extend(
            (path, first, min(per_block, records - first))
            for first in range(0, records, per_block)
        )
    meta = pandas_frame(layout.unpack_many(b"", stride_bytes=stride, count=0))
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(_Block(layout, stride), parts, meta=meta, enforce_metadata=False)
