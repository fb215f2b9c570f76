"""Compiled packet layouts for bitloom: bit-exact pack and unpack of named fields, bulk decoding
into NumPy columns, and the legacy float formats."""

from __future__ import annotations

import bisect
from collections.abc import Iterator
from typing import Any

import numpy as np

from bitloom_layout import _columns, _native, _stream, _timefields
from bitloom_layout._dask import read_dask
from bitloom_layout._native import decode_float as decode_float
from bitloom_layout._native import encode_float as encode_float
from bitloom_layout._stream_dask import PacketFrames, read_stream_dask
from bitloom_layout._stream import Frames, Framing, PacketStream, PacketType, StreamResult, Tail

__all__ = [
    "Frames",
    "Framing",
    "Layout",
    "PacketFrames",
    "PacketStream",
    "PacketType",
    "StreamResult",
    "Tail",
    "decode_float",
    "encode_float",
    "read_dask",
    "read_stream_dask",
]

_ROW_BITS = 32
_KEYS = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


class Layout(_native.Layout):
    """A packet layout compiled once from its field dicts.

    Each field is a dict with ``name``, ``encoding`` and ``bits``, and optionally
    ``byte_order`` (``"big"``, ``"little"`` or a byte permutation such as ``"3412"``),
    ``reverse_bits`` and ``offset_bits`` (by default right after the previous field).
    ``fields`` gives them back normalised: every key but ``offset_bits``, which is kept only
    where it was given.
    ``pack`` and ``unpack`` are exact inverses on every bit of every field.

    A CCSDS time code is a field too, read as a ``numpy.datetime64`` (``datetime64[ns]``
    columns) and written from one or a ``datetime.datetime``: ``{"name": "t", "encoding":
    "cds", "day_bits": 16, "sub_ms_bits": 16, "epoch": "tai", "utc": False}`` (day-segmented)
    or ``{"name": "t", "encoding": "cuc", "coarse_octets": 4, "fine_octets": 2, "p_field":
    False, "epoch": "tai", "utc": False}`` (unsegmented), its ``bits`` derived (see
    ``bitloom_layout.timecode`` for the epochs and leap seconds). Writing rounds a time to the
    nearest step of the code (ties up); a time before the epoch or beyond the code's range is
    refused, as is a P-field that is not the field's when reading.
    """

    __slots__ = ()

    def __new__(cls, fields: Any) -> Layout:
        if isinstance(fields, Iterator):
            fields = list(fields)
        try:
            return super().__new__(cls, fields)
        except (TypeError, ValueError):
            # The native layout knows no time fields: only then are the fields looked through.
            if not _timefields.has_time(fields):
                raise
        return _timefields.timed(cls, fields)  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        items = []
        for field in self.fields:
            if _timefields.is_time(field):
                items.append(repr(field))
                continue
            shown = {"name": field["name"], "encoding": field["encoding"], "bits": field["bits"]}
            if field["byte_order"] != "big":
                shown["byte_order"] = field["byte_order"]
            if field["reverse_bits"]:
                shown["reverse_bits"] = True
            if "offset_bits" in field:
                shown["offset_bits"] = field["offset_bits"]
            items.append(repr(shown))
        return f"{type(self).__name__}([{', '.join(items)}])"

    def diagram(self) -> str:
        """The layout as a packet bit map: 32 bits a row, bit numbers across the top, ``+`` on
        the borders at every byte boundary, ``|`` between fields. A field of little or
        permuted byte order carries its order in brackets (``[LE]``, ``[3412]``), one with
        reversed bits ``[rev]``. A name too long for its cell is shown as a key and listed
        below the map."""
        return _diagram(self.fields, self.size_bytes * 8)

    def unpack_many(
        self,
        buffer: Any,
        *,
        stride_bytes: int | None = None,
        offset_bytes: int = 0,
        count: int | None = None,
    ) -> dict[str, np.ndarray]:
        """Every record of a buffer, one NumPy array per field, in field order.

        The buffer (any C-contiguous buffer: bytes, bytearray, memoryview, an mmap of a file, a
        NumPy array; read in place) holds records of ``stride_bytes`` bytes (default: the
        layout's size) from ``offset_bytes`` on; ``count`` records, or as many as the buffer
        holds, which must then end on a record boundary. Element i of a column is what
        ``unpack`` gives for record i: integers in the narrowest NumPy type that holds the
        field's range, IEEE 754 floats in their own width bit for bit, BCD in 64 bits, text as
        ``StringDType``, binary as a 2-D ``uint8`` array of one row per record. A record that
        does not decode raises ``ValueError`` naming its index, with unpack's message."""
        return _columns.unpack_many(
            self, buffer, stride_bytes=stride_bytes, offset_bytes=offset_bytes, count=count
        )

    def pack_many(self, columns: Any) -> bytes:
        """The records of a mapping of field names to equally long columns (NumPy arrays or
        any sequences), packed back to back: the bytes of ``pack`` on each record in turn
        (except that a float column of the field's own format is copied bit for bit, so a
        signalling NaN stays signalling where ``pack`` of its Python float writes it quiet). A
        value ``pack`` refuses raises its error, naming the record's index."""
        return _columns.pack_many(self, columns)


def _marks(field: dict) -> str:
    marks = []
    if _timefields.is_time(field):
        marks.append(field["encoding"].upper())
    elif field["byte_order"] == "little":
        marks.append("LE")
    elif field["byte_order"] != "big":
        marks.append(field["byte_order"])
    if field.get("reverse_bits"):
        marks.append("rev")
    return f" [{' '.join(marks)}]" if marks else ""


def _border(bits: int) -> str:
    return " " + "".join(("+" if bit % 8 == 0 else "-") + "-" for bit in range(bits)) + "+"


def _painted(fields: tuple[dict, ...], starts: list[int]) -> list[tuple[int, int, int]]:
    """The bits each field shows, as sorted disjoint (start, stop, field index) spans: the last
    field written over a bit owns it, as pack writes fields in order. Work grows with the number
    of fields, not with the bits they span."""
    spans: list[tuple[int, int, int]] = []
    for index, field in enumerate(fields):
        start, stop = starts[index], starts[index] + field["bits"]
        if start == stop:
            continue
        kept = []
        for a, b, owner in spans:
            if b <= start or a >= stop:
                kept.append((a, b, owner))
                continue
            if a < start:
                kept.append((a, start, owner))
            if b > stop:
                kept.append((stop, b, owner))
        kept.append((start, stop, index))
        spans = sorted(kept)
    return spans


def _runs(spans: list[tuple[int, int, int]], start: int, stop: int) -> list[tuple[int, int | None]]:
    """The row of bits [start, stop) as (length, field index or None for a gap) runs."""
    runs: list[tuple[int, int | None]] = []
    at = start
    first = max(bisect.bisect_right(spans, (start, float("inf"), 0)) - 1, 0)
    for a, b, owner in spans[first:]:
        if a >= stop:
            break
        if b <= at:
            continue
        if a > at:
            runs.append((a - at, None))
            at = a
        end = min(b, stop)
        runs.append((end - at, owner))
        at = end
    if at < stop:
        runs.append((stop - at, None))
    return runs


def _diagram(fields: tuple[dict, ...], total_bits: int) -> str:
    starts = _stream.field_starts(fields)
    spans = _painted(fields, starts)

    keys: dict[int, str] = {}
    legend: list[str] = []

    def label(index: int, width: int) -> str:
        field = fields[index]
        marked = field["name"] + _marks(field)
        if len(marked) <= width:
            return marked
        if index not in keys:
            keys[index] = _KEYS[len(keys) % len(_KEYS)]
            legend.append(f"{keys[index]} = {marked}")
        return keys[index]

    # Rows of 32 bits; further rows held wholly by the same field as the row before, or wholly
    # empty after an empty row, are drawn as one row of '~', and skipped over without looking
    # at each of them.
    rows: list[tuple[int, str]] = []
    previous: tuple[int | None] | None = None
    start = 0
    while start < total_bits:
        bits = min(_ROW_BITS, total_bits - start)
        runs = _runs(spans, start, start + bits)
        whole = (runs[0][1],) if bits == _ROW_BITS and len(runs) == 1 else None
        if whole is not None and whole == previous:
            if rows[-1][1][1] != "~":
                rows.append((bits, " ~" + " " * (2 * bits - 1) + "~"))
            # On to the row where this field or gap ends.
            index = bisect.bisect_right(spans, (start, float("inf"), 0))
            if whole[0] is None:
                end = spans[index][0] if index < len(spans) else total_bits
            else:
                end = spans[index - 1][1]
            start = max(start + _ROW_BITS, end // _ROW_BITS * _ROW_BITS)
            continue
        previous = whole
        line = [" "]
        for run, owner in runs:
            width = 2 * run - 1
            line.append("|" + ("" if owner is None else label(owner, width)).center(width))
        rows.append((bits, "".join(line) + "|"))
        start += _ROW_BITS

    lines = [
        (" " + "".join(f"{bit // 10 % 10:<2}" if bit % 10 == 0 else "  " for bit in range(_ROW_BITS))).rstrip(),
        " " + " ".join(str(bit % 10) for bit in range(_ROW_BITS)),
    ]
    if rows:
        lines.append(_border(rows[0][0]))
    for i, (bits, text) in enumerate(rows):
        lines.append(text)
        lines.append(_border(max(bits, rows[i + 1][0]) if i + 1 < len(rows) else bits))

    shown: dict[int, int] = {}
    for a, b, owner in spans:
        shown[owner] = shown.get(owner, 0) + b - a
    for index, field in enumerate(fields):
        bits = field["bits"]
        if shown.get(index, 0) < bits:
            state = "partly overwritten" if index in shown else "overwritten"
            legend.append(
                f"{field['name']}: bits {starts[index]}-{starts[index] + bits - 1}, {state} by later fields"
            )
    if legend:
        lines.append("")
        lines.extend(legend)
    return "\n".join(lines) + "\n"
