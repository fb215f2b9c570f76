"""Packet archives larger than one machine: the types of a PacketStream as Dask DataFrames.

Each file is a partition, or, with `blocksize`, is framed once on the client and cut at packet
boundaries into blocks of about that many bytes. A partition is read and decoded by
PacketStream.decode wherever Dask runs it (a PacketStream pickles), once for all types: the
frames of the types, the issues and the gaps share its task, so computing them together reads
each file once. Sequence gaps are found across the blocks of a file as in one decode of it;
each file is a stream of its own.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any, NamedTuple

import numpy as np

from bitloom_layout import _dask

_TABLES = "tables"
_ISSUES = "issues"
_GAPS = "gaps"


class PacketFrames(NamedTuple):
    """The Dask DataFrames of a stream's files: ``tables``, one per type name, with the columns
    of ``StreamResult.tables`` (``offset`` is the packet's byte offset in its file); ``issues``
    and ``gaps`` as in StreamResult, with a ``file`` column naming the file. ``frames[name]`` is
    ``frames.tables[name]``."""

    tables: Mapping[str, Any]
    issues: Any
    gaps: Any

    def __getitem__(self, key: Any) -> Any:  # type: ignore[override]
        if isinstance(key, str):
            return self.tables[key]
        return tuple.__getitem__(self, key)


class _Part(NamedTuple):
    path: str
    start: int  # the first byte of the part in its file
    end: int  # the byte after its last, or -1 for the end of the file
    carry: tuple[tuple[int, int], ...]  # each APID's last sequence count before the part


def _decode_part(stream: Any, part: _Part) -> dict[str, Any]:
    """The part's tables, issues and gaps, as pandas DataFrames."""
    import pandas as pd  # type: ignore[import-untyped]

    from bitloom_layout._stream import _shift

    with open(part.path, "rb") as file:
        file.seek(part.start)
        data = file.read() if part.end < 0 else file.read(part.end - part.start)
    if part.end >= 0 and len(data) != part.end - part.start:
        raise ValueError(
            f"{part.path}: expected {part.end - part.start} bytes at byte {part.start}, read "
            f"{len(data)} (was the file changed?)"
        )
    result = stream._decode(memoryview(data), False, dict(part.carry))
    _shift(result, part.start)
    frames: dict[str, Any] = {
        _TABLES: {name: _dask.pandas_frame(table) for name, table in result.tables.items()}
    }
    for key, columns in ((_ISSUES, result.issues), (_GAPS, result.gaps)):
        frame = _dask.pandas_frame(columns)
        frame.insert(0, "file", pd.array([part.path] * len(frame), dtype="string[pyarrow]"))
        frames[key] = frame
    return frames


def _pick(frames: dict[str, Any], key: str, name: str | None) -> Any:
    return frames[key] if name is None else frames[key][name]


def _blocks(stream: Any, path: str, blocksize: int) -> list[_Part]:
    """The file cut at packet boundaries into parts of about `blocksize` bytes, each with the
    sequence counts its packets follow on from."""
    size = os.path.getsize(path)
    if size <= blocksize:
        return [_Part(path, 0, -1, ())]
    framing = stream.framing
    mapped = np.memmap(path, dtype=np.uint8, mode="r")
    try:
        (offsets, _sizes, _tail), heads = framing._frame(memoryview(mapped))
        starts = offsets.astype(np.int64) - framing.prefix_bytes  # each record's first byte
        del offsets, _sizes
    finally:
        del mapped
    # The first packet at or after each multiple of blocksize begins a part.
    cuts = np.unique(np.searchsorted(starts, np.arange(blocksize, size, blocksize, dtype=np.int64)))
    cuts = cuts[(cuts > 0) & (cuts < len(starts))]
    bounds = [0, *starts[cuts].tolist(), -1]
    carries: list[tuple[tuple[int, int], ...]] = [()]
    if framing.is_ccsds:
        apid = ((heads >> 16) & 0x7FF).astype(np.uint16)
        sequence = (heads & 0x3FFF).astype(np.uint16)
        carry: dict[int, int] = {}
        previous = 0
        for cut in cuts.tolist():
            ids, counts = apid[previous:cut], sequence[previous:cut]
            last = len(ids) - 1 - np.unique(ids[::-1], return_index=True)[1]
            carry.update(zip(ids[last].tolist(), counts[last].tolist()))
            carries.append(tuple(sorted(carry.items())))
            previous = cut
    else:
        carries *= len(bounds) - 1
    return [_Part(path, bounds[i], bounds[i + 1], carries[i]) for i in range(len(bounds) - 1)]


def read_stream_dask(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    stream: Any,
    *,
    blocksize: int | str | None = None,
) -> PacketFrames:
    """The packets of the files, one Dask DataFrame per type of `stream` (a PacketStream), and
    the issues and sequence gaps as DataFrames too. `paths` is a file, a glob pattern such as
    ``"day*/*.bin"`` or a list of either. Each file is one partition; with `blocksize` (bytes,
    or a string such as ``"64 MiB"``), a larger file is framed once here and cut at packet
    boundaries into partitions of about that size."""
    try:
        import dask
        import dask.dataframe as dd
    except ImportError as error:
        raise ImportError(_dask.INSTALL.format("read_stream_dask")) from error
    from bitloom_layout._stream import PacketStream

    if not isinstance(stream, PacketStream):
        raise TypeError(
            f"read_stream_dask needs a PacketStream, not {type(stream).__name__}: build one "
            f"with bitloom_layout.PacketStream(types)"
        )
    size = None if blocksize is None else _dask.parse_blocksize(blocksize)
    if size is not None and size <= 0:
        raise ValueError(f"blocksize must be positive, got {blocksize!r}")
    parts: list[_Part] = []
    for path in _dask.expand(paths):
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no such file: {path!r}")
        parts.extend([_Part(path, 0, -1, ())] if size is None else _blocks(stream, path, size))
    empty = _decode_part(stream, _Part(os.devnull, 0, -1, ()))
    decoded = [dask.delayed(_decode_part, pure=True)(stream, part) for part in parts]

    def frame(key: str, name: str | None = None) -> Any:
        meta = _pick(empty, key, name)
        if not decoded:
            return dd.from_pandas(meta, npartitions=1)
        pieces = [dask.delayed(_pick, pure=True)(part, key, name) for part in decoded]
        return dd.from_delayed(pieces, meta=meta, verify_meta=False)

    return PacketFrames(
        {t.name: frame(_TABLES, t.name) for t in stream.types}, frame(_ISSUES), frame(_GAPS)
    )
