"""Compiled packet layouts for bitloom: bit-exact pack and unpack of named fields, bulk decoding
into NumPy columns, and the legacy float formats."""

from __future__ import annotations

from bitloom_layout import _native

__all__ = ["Layout"]

_ROW_BITS = 32
_KEYS = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


class Layout(_native.Layout):
    """A packet layout compiled once from its field dicts.

    Each field is a dict with ``name``, ``encoding`` and ``bits``, and optionally
    ``byte_order`` (``"big"``, ``"little"`` or a byte permutation such as ``"3412"``),
    ``reverse_bits`` and ``offset_bits`` (by default right after the previous field).
    ``pack`` and ``unpack`` are exact inverses on every bit of every field.
    """

    __slots__ = ()

    def __repr__(self) -> str:
        items = []
        cursor = 0
        for field in self.fields:
            shown = {"name": field["name"], "encoding": field["encoding"], "bits": field["bits"]}
            if field["byte_order"] != "big":
                shown["byte_order"] = field["byte_order"]
            if field["reverse_bits"]:
                shown["reverse_bits"] = True
            if field["offset_bits"] != cursor:
                shown["offset_bits"] = field["offset_bits"]
            cursor = field["offset_bits"] + field["bits"]
            items.append(repr(shown))
        return f"{type(self).__name__}([{', '.join(items)}])"

    def diagram(self) -> str:
        """The layout as a packet bit map: 32 bits a row, bit numbers across the top, ``+`` on
        the borders at every byte boundary, ``|`` between fields. A field of little or
        permuted byte order carries its order in brackets (``[LE]``, ``[3412]``), one with
        reversed bits ``[rev]``. A name too long for its cell is shown as a key and listed
        below the map."""
        return _diagram(self.fields, self.size_bytes * 8)


def _marks(field: dict) -> str:
    marks = []
    if field["byte_order"] == "little":
        marks.append("LE")
    elif field["byte_order"] != "big":
        marks.append(field["byte_order"])
    if field["reverse_bits"]:
        marks.append("rev")
    return f" [{' '.join(marks)}]" if marks else ""


def _diagram(fields: tuple[dict, ...], total_bits: int) -> str:
    # The field each bit shows: the last one written there, as pack writes fields in order.
    owner: dict[int, int] = {}
    for index, field in enumerate(fields):
        for bit in range(field["offset_bits"], field["offset_bits"] + field["bits"]):
            owner[bit] = index

    header_tens = " " + "".join(
        f"{bit // 10 % 10:<2}" if bit % 10 == 0 else "  " for bit in range(_ROW_BITS)
    )
    header_units = " " + " ".join(str(bit % 10) for bit in range(_ROW_BITS))
    lines = [header_tens.rstrip(), header_units]

    keys: dict[int, str] = {}
    legend: list[str] = []

    def label(index: int, width: int) -> str:
        field = fields[index]
        for text in (field["name"] + _marks(field), field["name"]):
            if len(text) <= width:
                if text != field["name"] + _marks(field) and index not in keys:
                    keys[index] = ""
                    legend.append(f"{field['name']}:{_marks(field)}")
                return text
        if index not in keys or not keys[index]:
            key = _KEYS[len([k for k in keys.values() if k]) % len(_KEYS)]
            keys[index] = key
            legend.append(f"{key} = {field['name']}{_marks(field)}")
        return keys[index]

    def border(width: int) -> str:
        return "".join("+" if bit % 8 == 0 else "-" if bit % 2 else "-" for bit in range(width)) + "+"

    def row_border(start: int, bits: int) -> str:
        chars = []
        for bit in range(bits):
            chars.append("+" if (start + bit) % 8 == 0 else "-")
            chars.append("-")
        chars.append("+")
        return " " + "".join(chars)

    rows = range(0, total_bits, _ROW_BITS)
    lines.append(row_border(0, min(_ROW_BITS, total_bits)))
    previous_full = None
    collapsed = False
    for start in rows:
        bits = min(_ROW_BITS, total_bits - start)
        cells = [owner.get(start + bit) for bit in range(bits)]
        full = cells[0] if bits == _ROW_BITS and len(set(cells)) == 1 and cells[0] is not None else None
        if full is not None and full == previous_full:
            if not collapsed:
                lines.append(" ~" + " " * (2 * bits - 3) + "~")
                lines.append(row_border(start + bits, bits))
                collapsed = True
            continue
        if collapsed:
            lines.pop()
            lines.append(row_border(start, bits))
        collapsed = False
        previous_full = full
        text = [" "]
        bit = 0
        while bit < bits:
            run = 1
            while bit + run < bits and cells[bit + run] == cells[bit]:
                run += 1
            width = 2 * run - 1
            name = "" if cells[bit] is None else label(cells[bit], width)
            text.append("|" + name.center(width))
            bit += run
        text.append("|")
        lines.append("".join(text))
        lines.append(row_border(start + bits, bits) if False else row_border(start, bits))
    shown = set(owner.values())
    for index, field in enumerate(fields):
        span = range(field["offset_bits"], field["offset_bits"] + field["bits"])
        if field["bits"] and any(owner[bit] != index for bit in span):
            where = f"bits {span.start}-{span.stop - 1}"
            state = "overwritten" if index not in shown else "partly overwritten"
            legend.append(f"{field['name']}: {where}, {state} by later fields")
    if legend:
        lines.append("")
        lines.extend(legend)
    return "\n".join(lines) + "\n"
