"""Compiled packet layouts for bitloom: bit-exact pack and unpack of named fields, bulk decoding
into NumPy columns, and the legacy float formats."""

from __future__ import annotations

from typing import Any

import numpy as np

from bitloom_layout import _columns, _native
from bitloom_layout._dask import read_dask
from bitloom_layout._native import decode_float as decode_float
from bitloom_layout._native import encode_float as encode_float

__all__ = ["Layout", "decode_float", "encode_float", "read_dask"]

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
    """

    __slots__ = ()

    def __repr__(self) -> str:
        items = []
        for field in self.fields:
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
        any sequences), packed back to back: the bytes of ``pack`` on each record in turn. A
        value ``pack`` refuses raises its error, naming the record's index."""
        return _columns.pack_many(self, columns)


def _marks(field: dict) -> str:
    marks = []
    if field["byte_order"] == "little":
        marks.append("LE")
    elif field["byte_order"] != "big":
        marks.append(field["byte_order"])
    if field["reverse_bits"]:
        marks.append("rev")
    return f" [{' '.join(marks)}]" if marks else ""


def _border(bits: int) -> str:
    return " " + "".join(("+" if bit % 8 == 0 else "-") + "-" for bit in range(bits)) + "+"


def _diagram(fields: tuple[dict, ...], total_bits: int) -> str:
    # Where each field starts, and the field each bit shows: the last one written there, as
    # pack writes fields in order.
    starts = []
    cursor = 0
    for field in fields:
        cursor = field.get("offset_bits", cursor)
        starts.append(cursor)
        cursor += field["bits"]
    owner: dict[int, int] = {}
    for index, field in enumerate(fields):
        for bit in range(starts[index], starts[index] + field["bits"]):
            owner[bit] = index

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

    # Rows of 32 bits; further rows held wholly by the same field as the row before are
    # drawn as one row of '~'.
    rows: list[tuple[int, str]] = []
    previous = None
    for start in range(0, total_bits, _ROW_BITS):
        bits = min(_ROW_BITS, total_bits - start)
        cells = [owner.get(start + bit) for bit in range(bits)]
        whole = cells[0] if bits == _ROW_BITS and cells.count(cells[0]) == bits else None
        if whole is not None and whole == previous:
            if rows[-1][1][1] != "~":
                rows.append((bits, " ~" + " " * (2 * bits - 1) + "~"))
            continue
        previous = whole
        line = [" "]
        bit = 0
        while bit < bits:
            run = 1
            while bit + run < bits and cells[bit + run] == cells[bit]:
                run += 1
            width = 2 * run - 1
            line.append("|" + ("" if cells[bit] is None else label(cells[bit], width)).center(width))
            bit += run
        rows.append((bits, "".join(line) + "|"))

    lines = [
        (" " + "".join(f"{bit // 10 % 10:<2}" if bit % 10 == 0 else "  " for bit in range(_ROW_BITS))).rstrip(),
        " " + " ".join(str(bit % 10) for bit in range(_ROW_BITS)),
    ]
    if rows:
        lines.append(_border(rows[0][0]))
    for i, (bits, text) in enumerate(rows):
        lines.append(text)
        lines.append(_border(max(bits, rows[i + 1][0]) if i + 1 < len(rows) else bits))

    shown = set(owner.values())
    for index, field in enumerate(fields):
        span = range(starts[index], starts[index] + field["bits"])
        if any(owner[bit] != index for bit in span):
            state = "partly overwritten" if index in shown else "overwritten"
            legend.append(f"{field['name']}: bits {span.start}-{span.stop - 1}, {state} by later fields")
    if legend:
        lines.append("")
        lines.extend(legend)
    return "\n".join(lines) + "\n"
