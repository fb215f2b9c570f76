"""Variable-size fields of packet types: their field dicts, the plan of the native cursor walk,
and the decoding of a type's packets into NumPy and Arrow columns.

A type's fields split into runs of fixed-size fields and the variable-size fields between them:
the head (the fields before the first variable one, at fixed positions), then each variable
field followed by the run of fixed fields after it, and after a ``"rest"`` field the trailer,
placed from the packet's end. The native walk (``_native._walk``, without the interpreter lock)
finds each packet's run and field positions and gathers its binary and text values into flat
buffers with offsets. The runs are then decoded by the column loops where they lie (a run that
starts within a byte by a layout shifted by that many bits), and the elements of arrays all at
once at their computed positions; no Python code runs per packet or per element.
"""

from __future__ import annotations

import copy
import difflib
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from bitloom_layout import _columns, _native, _timefields

_STRING = np.dtypes.StringDType()
_BITS_LIMIT = 1 << 60
_STEP_WIDTH = 16
# The native text forms, by encoding name as Layout normalises it: (form, code unit bytes, little).
_TEXT_FORMS = {
    "utf8": (0, 1, False), "utf-8": (0, 1, False),
    "utf16": (1, 2, False), "utf-16": (1, 2, False),
    "utf16le": (2, 2, True), "utf-16le": (2, 2, True),
    "utf16be": (3, 2, False), "utf-16be": (3, 2, False),
    "utf32": (4, 4, False), "utf-32": (4, 4, False),
    "utf32le": (5, 4, True), "utf-32le": (5, 4, True),
    "utf32be": (6, 4, False), "utf-32be": (6, 4, False),
    "us_ascii": (7, 1, False), "us-ascii": (7, 1, False),
    "latin1": (8, 1, False), "iso_8859_1": (8, 1, False), "iso-8859-1": (8, 1, False),
    "windows_1252": (9, 1, False), "windows-1252": (9, 1, False),
}
_SIZE_ENCODINGS = {"unsigned": False, "twos_complement": True, "twoscomplement": True}
# Encodings whose whole-byte values are NumPy's own numbers, by kind: elements of these are
# gathered as bytes and read as an array without a per-element decode.
_PLAIN = {"unsigned": "u", "twos_complement": "i", "twoscomplement": "i", "ieee754_f16": "f",
          "ieee754-f16": "f", "ieee754_f32": "f", "ieee754-f32": "f", "ieee754_f64": "f", "ieee754-f64": "f"}
_VARIABLE_KEYS = frozenset(("count", "terminator", "length_bits", "fields", "when"))
BAD_FIELD = "bad field"
# The issue of a packet longer than its fields (of a type without a "rest" field), kept decoded.
EXTRA_BYTES = "extra bytes"


def is_variable(field: Mapping[str, Any]) -> bool:
    """Whether a field dict is of a variable-size field (a time code's size is its own)."""
    bits = field.get("bits")
    if not isinstance(bits, int) and not (bits is None and _timefields.is_time(field)):
        return True
    return not _VARIABLE_KEYS.isdisjoint(field)


def _layout_of(fields: Sequence[Mapping[str, Any]]) -> Any:
    from bitloom_layout import Layout

    return Layout(list(fields))


def _integer(value: Any, what: str, low: int, high: int) -> int:
    from bitloom_layout._stream_types import _whole

    return _whole(value, what, low, high)


def _linear(value: Any, what: str) -> dict[str, Any]:
    """A size or count given by a field: {"field", "scale", "bias"} with the defaults filled."""
    if isinstance(value, str):
        return {"field": value, "scale": 1, "bias": 0}
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be an integer, 'rest', a field name or a dict, not {type(value).__name__}")
    unknown = set(value) - {"field", "scale", "bias"}
    if unknown:
        raise ValueError(f"{what}: unknown key {sorted(unknown)[0]!r} (keys: 'field', 'scale', 'bias')")
    if not isinstance(value.get("field"), str):
        raise TypeError(f"{what} needs 'field', the name of an earlier integer field")
    return {
        "field": value["field"],
        "scale": _integer(value.get("scale", 1), f"{what}: scale", -(1 << 62), 1 << 62),
        "bias": _integer(value.get("bias", 0), f"{what}: bias", -(1 << 62), 1 << 62),
    }


def _fixed(field: Mapping[str, Any], what: str) -> dict[str, Any]:
    """A fixed-size field dict as Layout normalises it, offset_bits refused."""
    if "offset_bits" in field:
        raise ValueError(f"{what}: offset_bits is refused on and after a variable-size field (fields there follow on)")
    return dict(_layout_of([field]).fields[0])


def _form_of(field: Mapping[str, Any], what: str) -> str:
    """"b" (binary) or "t" (text) of a variable field's encoding, which is checked."""
    encoding = field.get("encoding")
    if not isinstance(encoding, str):
        raise TypeError(f"{what} needs an encoding: 'binary' or a text encoding")
    probe = _layout_of([{"name": "probe", "encoding": encoding, "bits": 32}])
    form = _native._column_plan(probe)[0][2]
    if form == "t" and encoding.lower() not in _TEXT_FORMS:
        raise ValueError(f"{what}: encoding {encoding!r} is not known here as a text encoding")
    if form not in "bt":
        raise ValueError(f"{what}: a variable-size field is binary or text, not {encoding!r}")
    return form


def normalise(field: Mapping[str, Any], after_variable: bool) -> dict[str, Any]:
    """A field dict normalised: fixed ones as Layout has them, variable ones with every default
    filled (see PacketType)."""
    if not isinstance(field, Mapping):
        raise TypeError(f"fields must be dicts, not {type(field).__name__}")
    name = field.get("name")
    if not isinstance(name, str):
        raise TypeError(f"every field needs a 'name' (a str), got {name!r}")
    what = f"field {name!r}"
    if not is_variable(field):
        return _fixed(field, what) if after_variable else dict(_layout_of([field]).fields[0])
    known = {"name", "encoding", "bits", "count", "fields", "terminator", "length_bits", "byte_order",
             "reverse_bits", "offset_bits", "when"}
    unknown = set(field) - known - set(_timefields.KEYS.get(str(field.get("encoding")).lower(), ()))
    if unknown:
        raise ValueError(f"{what}: unknown key {sorted(unknown)[0]!r}")
    if "offset_bits" in field:
        raise ValueError(f"{what}: offset_bits is refused on and after a variable-size field (fields there follow on)")
    if "when" in field:
        return _optional(field, what)
    if "count" in field:
        count = field["count"]
        if isinstance(count, bool):
            raise TypeError(f"{what}: count must be an integer, 'rest', a field name or a dict, not bool")
        if isinstance(count, int):
            count = _integer(count, f"{what}: count", 0, _BITS_LIMIT)
        elif count != "rest":
            count = _linear(count, f"{what}: count")
        if "terminator" in field or "length_bits" in field:
            raise ValueError(f"{what}: a repeated field takes no terminator or length_bits")
        if "fields" in field:
            if "encoding" in field or "bits" in field:
                raise ValueError(f"{what}: a group of 'fields' takes no encoding or bits of its own")
            members = field["fields"]
            if isinstance(members, (str, bytes)) or not isinstance(members, Sequence) or not members:
                raise TypeError(f"{what}: 'fields' must be a non-empty sequence of fixed-size field dicts")
            group: list[dict[str, Any]] = []
            for member in members:
                if not isinstance(member, Mapping) or is_variable(member):
                    raise ValueError(f"{what}: the members of a group must be fixed-size field dicts")
                group.append(_fixed(member, f"{what}: member {member.get('name')!r}"))
            _layout_of(group)  # names unique, every member compiles
            return {"name": name, "count": count, "fields": tuple(group)}
        element = _fixed({key: value for key, value in field.items() if key != "count"}, what)
        if element["bits"] == 0 and count == "rest":
            raise ValueError(f"{what}: elements of 0 bits cannot fill the rest of a packet")
        return {**element, "count": count}
    if "fields" in field:
        raise ValueError(f"{what}: 'fields' (a group) needs a 'count'")
    form = _form_of(field, what)
    if field.get("byte_order", "big") != "big" or (field.get("reverse_bits") and form == "b"):
        raise ValueError(f"{what}: a variable-size field takes no byte_order or reverse_bits")
    normal: dict[str, Any] = {"name": name, "encoding": _layout_of(
        [{"name": name, "encoding": field["encoding"], "bits": 32}]).fields[0]["encoding"]}
    given = [key for key in ("bits", "terminator", "length_bits") if key in field]
    if len(given) != 1:
        raise ValueError(f"{what}: give exactly one of 'bits', 'terminator' and 'length_bits'")
    if "bits" in field:
        bits = field["bits"]
        normal["bits"] = "rest" if bits == "rest" else _linear(bits, f"{what}: bits")
    elif "terminator" in field:
        if form != "t":
            raise ValueError(f"{what}: a terminator is for text fields")
        unit = _TEXT_FORMS[normal["encoding"].lower()][1]
        normal["terminator"] = _integer(field["terminator"], f"{what}: terminator", 0, (1 << (8 * unit)) - 1)
    else:
        normal["length_bits"] = _integer(field["length_bits"], f"{what}: length_bits", 1, 64)
    return normal


def _optional(field: Mapping[str, Any], what: str) -> dict[str, Any]:
    """A field or group present only when conditions on earlier fields hold."""
    from bitloom_layout._stream_types import _condition

    when = field["when"]
    if not isinstance(when, Mapping) or not when:
        raise TypeError(f"{what}: 'when' must be a non-empty dict of earlier field names to conditions")
    conditions: dict[str, Any] = {}
    for source, condition in when.items():
        if not isinstance(source, str):
            raise TypeError(f"{what}: 'when' takes field names, not {type(source).__name__}")
        if isinstance(condition, Mapping):
            if set(condition) != {"not"}:
                raise ValueError(f"{what}: a condition in 'when' is an integer, a set, a range or {{'not': one of them}}")
            conditions[source] = {"not": _condition(source, condition["not"])}
        else:
            conditions[source] = _condition(source, condition)
    if "count" in field or "terminator" in field or "length_bits" in field:
        raise ValueError(f"{what}: an optional field ('when') is a fixed-size field or a group of 'fields'")
    rest = {key: value for key, value in field.items() if key != "when"}
    if "fields" in rest:
        normal = normalise({**rest, "count": 1}, True)
    else:
        if not isinstance(rest.get("bits"), int):
            raise ValueError(f"{what}: an optional field ('when') is a fixed-size field or a group of 'fields'")
        normal = {**_fixed(rest, what), "count": 1}
    normal.pop("count")
    return {**normal, "when": conditions}


def _gates(condition: Any, unsigned: bool) -> list[tuple[int, int, bool, bool]]:
    """A condition as the walk's gate tests: (low, high, negate, opens a group), a group's tests
    ORed and the groups ANDed. On an unsigned field the bounds are unsigned 64-bit numbers,
    given as the int64 of their bits."""
    negate = isinstance(condition, Mapping)
    if negate:
        condition = condition["not"]
    if isinstance(condition, int):
        spans = [(condition, condition)]
    elif isinstance(condition, range):
        spans = [(condition.start, condition.stop - 1)] if condition.stop > condition.start else []
    else:
        spans = [(value, value) for value in sorted(condition)]
    low, high = (0, (1 << 64) - 1) if unsigned else (-(1 << 63), (1 << 63) - 1)
    spans = [(max(a, low), min(b, high)) for a, b in spans if a <= high and b >= low and a <= b]
    if unsigned:
        spans = [(a - (a >> 63 << 64), b - (b >> 63 << 64)) for a, b in spans]
    if not spans:  # no value can meet it: a pair of tests no value passes, or none when negated
        return [] if negate else [(0, 0, False, True), (0, 0, True, True)]
    if negate:  # not (a or b) = (not a) and (not b): one group each
        return [(a, b, True, True) for a, b in spans]
    return [(a, b, False, k == 0) for k, (a, b) in enumerate(spans)]


def normalise_all(fields: Sequence[Mapping[str, Any]]) -> tuple[dict[str, Any], ...]:
    out = []
    after = False
    for field in fields:
        normal = normalise(field, after)
        after = after or is_variable(normal)
        out.append(normal)
    return tuple(out)


def frozen(value: Any) -> Any:
    """A hashable form of normalised fields."""
    if isinstance(value, Mapping):
        return tuple(sorted((key, frozen(item)) for key, item in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(frozen(item) for item in value)
    return value


class Plan:
    """A variable type's fields compiled: the head layout, the runs and items, the walk's plan."""

    def __init__(self, type_name: str, fields: tuple[dict[str, Any], ...]) -> None:
        self.type_name = type_name
        first = next(i for i, field in enumerate(fields) if is_variable(field))
        head = fields[:first]
        self.head = _layout_of(head) if head else None
        from bitloom_layout._stream_types import field_starts

        starts = field_starts(head)
        head_end = starts[-1] + head[-1]["bits"] if head else 0
        self.head_bytes = self.head.size_bytes if self.head is not None else 0
        # runs: (fields, bits, from_end); items: the variable field dicts
        self.runs: list[tuple[tuple[dict[str, Any], ...], int, bool]] = [(head, head_end, False)]
        self.items: list[dict[str, Any]] = []
        # where each fixed field lies: name -> (run, bit in the run)
        where: dict[str, tuple[int, int]] = {f["name"]: (0, start) for f, start in zip(head, starts)}
        rows: list[list[int]] = [[0, 0, head_end, 0]]
        slots: dict[str, int] = {}
        reads: list[list[int]] = []
        rest_at = None
        names = [f["name"] for f in head]
        run: list[dict[str, Any]] = []
        for field in fields[first:]:
            if not is_variable(field):
                where[field["name"]] = (len(self.runs), sum(f["bits"] for f in run))
                run.append(field)
                names.append(field["name"])
                continue
            if rest_at is not None:
                raise ValueError(
                    f"type {type_name!r}: field {field['name']!r}: nothing variable may follow the "
                    f"'rest' field {rest_at!r}, only fixed-size fields (its trailer)"
                )
            self._close(run, rows)
            run = []
            item = len(self.items)
            self.items.append(field)
            for source, condition in field.get("when", {}).items():
                slot = self._slot({"field": source}, field["name"], where, slots, reads, names, "condition")
                unsigned = not _SIZE_ENCODINGS[str(self.field(source)["encoding"]).lower()]
                rows.extend([3, slot, low, high, int(negate), int(opens), int(unsigned)]
                            for low, high, negate, opens in _gates(condition, unsigned))
            rows.append(self._item_row(item, field, where, slots, reads, names, rows))
            names.append(field["name"])
            if field.get("bits") == "rest" or field.get("count") == "rest":
                rest_at = field["name"]
        self.trailer_bits = 0
        if rest_at is not None:
            self.trailer_bits = sum(f["bits"] for f in run)
            if run:
                self.runs.append((tuple(run), self.trailer_bits, True))
                rows.append([0, len(self.runs) - 1, self.trailer_bits, 1])
        else:
            self._close(run, rows)
        self.where = where
        self.slots = len(slots)
        # the table's columns in field order, a group's members as "<name>.<member>"
        self.names = [
            f"{field['name']}.{member['name']}" if "fields" in field else field["name"]
            for field in fields
            for member in (field["fields"] if "fields" in field else (field,))
        ]
        self.min_bits = max(self.head_bytes * 8, sum(bits for _f, bits, _e in self.runs))
        # each read follows the step of its run
        ordered: list[list[int]] = []
        for row in rows:
            ordered.append(row)
            if row[0] == 0:
                ordered.extend(read for read in reads if read[2] == row[1])
        self.steps = ordered
        self.plan = np.array([row + [0] * (_STEP_WIDTH - len(row)) for row in ordered], dtype=np.int64)
        self._shifted: dict[tuple[tuple[int, int], int], Any] = {}

    def _close(self, run: list[dict[str, Any]], rows: list[list[int]]) -> None:
        if run:
            self.runs.append((tuple(run), sum(f["bits"] for f in run), False))
            rows.append([0, len(self.runs) - 1, self.runs[-1][1], 0])

    def _slot(self, linear: dict[str, Any], field: str, where: dict[str, tuple[int, int]], slots: dict[str, int],
              reads: list[list[int]], names: list[str], kind: str) -> int:
        source = linear["field"]
        what = f"type {self.type_name!r}: field {field!r}"
        if source not in where:
            if source in names:
                raise ValueError(f"{what}: its {kind} field {source!r} must be a fixed-size integer field")
            close = difflib.get_close_matches(source, names, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise ValueError(f"{what}: its {kind} field {source!r} is not an earlier field of the packet{hint}")
        described = self.field(source)
        encoding = str(described["encoding"]).lower()
        order = described.get("byte_order", "big")
        if (encoding not in _SIZE_ENCODINGS or described["bits"] > 64 or described.get("reverse_bits")
                or order not in ("big", "little") or (order == "little" and described["bits"] % 8)):
            raise ValueError(
                f"{what}: its {kind} field {source!r} must be unsigned or twos_complement, of at most 64 "
                f"bits, big- or little-endian, without reverse_bits"
            )
        if source not in slots:
            slots[source] = len(slots)
            run, at = where[source]
            reads.append([1, slots[source], run, at, described["bits"], int(_SIZE_ENCODINGS[encoding]),
                          int(order == "little")])
        return slots[source]

    def field(self, name: str) -> dict[str, Any]:
        for fields, _bits, _end in self.runs:
            for field in fields:
                if field["name"] == name:
                    return field
        raise KeyError(name)

    def _item_row(self, item: int, field: dict[str, Any], where: dict[str, tuple[int, int]], slots: dict[str, int],
                  reads: list[list[int]], names: list[str], rows: list[list[int]]) -> list[int]:
        # item, kind, slot, scale, bias, unit bytes, terminator, length bits, element bits,
        # count from, count, gather, form, little
        name = field["name"]
        row = [2, item, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0]
        if "when" in field:  # present (one element) or absent (none), by the gates before it
            row[2], row[9], row[10] = 4, sum(f["bits"] for f in _members(field)), 3
            row[12] = int(plain_dtype(field) is not None)
            return row
        if "count" in field:
            row[2] = 4
            row[9] = sum(f["bits"] for f in _members(field))
            if plain_dtype(field) is not None:
                row[12] = 1  # the elements' bytes are gathered
            count = field["count"]
            if isinstance(count, int):
                row[10], row[11] = 0, count
            elif count == "rest":
                row[10] = 2
            else:
                row[10] = 1
                row[3] = self._slot(count, name, where, slots, reads, names, "count")
                row[4], row[5] = count["scale"], count["bias"]
            return row
        text = _TEXT_FORMS.get(str(field["encoding"]).lower())
        if text is None:
            row[12] = 1
        else:
            row[12], row[13], row[6], row[14] = 2, text[0], text[1], int(text[2])
        if "terminator" in field:
            row[2], row[7] = 2, field["terminator"]
        elif "length_bits" in field:
            row[2], row[8] = 3, field["length_bits"]
        elif field["bits"] == "rest":
            row[2] = 1
        else:
            row[2] = 0
            row[3] = self._slot(field["bits"], name, where, slots, reads, names, "size")
            row[4], row[5] = field["bits"]["scale"], field["bits"]["bias"]
        return row

    def shifted(self, key: tuple[int, int], fields: Sequence[dict[str, Any]], residue: int) -> Any:
        """The layout of `fields` from bit `residue` of a byte on (cached by key and residue)."""
        layout = self._shifted.get((key, residue))
        if layout is None:
            first = {**fields[0], "offset_bits": residue}
            layout = self._shifted[(key, residue)] = _layout_of([first, *fields[1:]])
        return layout


# ---- decoding ---------------------------------------------------------------------------------


def _decode_at(layout: Any, view: memoryview, offsets: np.ndarray, failed: list[tuple[np.ndarray, str]],
               where: np.ndarray) -> list[np.ndarray]:
    """The columns of the records at `offsets`; a record that does not decode is listed in
    `failed` (by its entry in `where`) with Layout.unpack's message, and its row left unset."""
    from bitloom_layout._stream_types import _unpack_message

    columns = _columns.empty_columns(layout, len(offsets))
    stop = _native._unpack_at(layout, view, offsets, columns)
    done = 0
    while stop is not None:
        at = done + stop[0]
        failed.append((where[at : at + 1], _unpack_message(layout, view, int(offsets[at]), stop[1])))
        done = at + 1
        if done == len(offsets):
            break
        rest = _columns.empty_columns(layout, len(offsets) - done)
        stop = _native._unpack_at(layout, view, offsets[done:], rest)
        for column, values in zip(columns, rest):
            column[done:] = values
    return columns


def _at_bits(plan: Plan, key: tuple[int, int], fields: Sequence[dict[str, Any]], view: memoryview,
             packet_offsets: np.ndarray, bits: np.ndarray, failed: list[tuple[np.ndarray, str]],
             owner: np.ndarray) -> list[np.ndarray]:
    """The columns of `fields` starting at bit `bits` of the packets at `packet_offsets`, in groups
    of the same bit within a byte."""
    bytes_ = packet_offsets + (bits >> np.uint64(3))
    residue = (bits & np.uint64(7)).astype(np.uint8)
    present = np.flatnonzero(np.bincount(residue, minlength=8))
    if len(present) == 1:
        layout = plan.shifted(key, fields, int(present[0]))
        return _decode_at(layout, view, np.ascontiguousarray(bytes_), failed, owner)
    columns = _columns.empty_columns(_layout_of(fields), len(bits))
    for r in present.tolist():
        chosen = np.flatnonzero(residue == r)
        part = _decode_at(plan.shifted(key, fields, r), view, np.ascontiguousarray(bytes_[chosen]), failed, owner[chosen])
        for column, values in zip(columns, part):
            column[chosen] = values
    return columns


def decode(packet_type: Any, view: memoryview, offsets: np.ndarray, sizes: np.ndarray, issues: Any,
           start: int) -> tuple[dict[str, Any], np.ndarray]:
    """The table of a variable type's packets at `offsets` of `sizes` bytes, and the sizes of
    the packets it keeps. A packet whose fields do not fit it goes to the issues, its message
    naming its offset in the stream (the buffer's first byte being at `start`)."""
    import pyarrow as pa  # type: ignore[import-untyped]

    plan = packet_type._plan
    offsets = np.ascontiguousarray(offsets, dtype=np.uint64)
    sizes = np.ascontiguousarray(sizes, dtype=np.uint64)
    fault, bad_bytes, step, value, longer, used, run_starts, item_starts, item_sizes, gathered = _native._walk(
        view, offsets, sizes, plan.plan, len(plan.runs), len(plan.items), plan.slots, plan.trailer_bits
    )
    if len(longer):
        # Decoded, and reported: bytes after the fields are no field's.
        longer_at = np.asarray(longer, dtype=np.intp)
        used_bytes = np.asarray(used)
        message = np.strings.add(
            np.strings.add(sizes[longer_at].astype(_STRING), f" bytes, the fields of type {packet_type.name!r} end after "),
            np.strings.add(used_bytes.astype(_STRING), " (the bytes after them are no field's)"),
        )
        issues.add(offsets[longer_at], sizes[longer_at], packet_type.name, EXTRA_BYTES, message)
    faults = np.frombuffer(fault, dtype=np.uint8)
    good = np.flatnonzero(faults == 0)
    bad = np.frombuffer(bad_bytes, dtype=np.uint64)
    if len(bad):
        _report(packet_type.name, plan, offsets[bad], sizes[bad], faults[bad],
                np.frombuffer(step, dtype=np.int32), np.frombuffer(value, dtype=np.int64), issues, start)
    at = offsets[good]
    count = len(good)
    failed: list[tuple[np.ndarray, str]] = []
    owner = np.arange(count)
    found: dict[str, Any] = {}
    for index, (fields, _bits, _end) in enumerate(plan.runs):
        if not fields:
            continue
        if index == 0:
            decoded = _decode_at(plan.head, view, at, failed, owner)
        else:
            starts = np.frombuffer(run_starts[index], dtype=np.uint64)[good]
            decoded = _at_bits(plan, (0, index), fields, view, at, starts, failed, owner)
        found.update(zip((f["name"] for f in fields), decoded))
    for index, field in enumerate(plan.items):
        pair = gathered[index]
        if "when" in field:  # one element or none: a column with nulls where the field is absent
            if pair is not None:
                lists = _numbers(field, pair[0], pair[1])
            else:
                counts = np.frombuffer(item_sizes[index], dtype=np.int64)[good]
                starts = np.frombuffer(item_starts[index], dtype=np.uint64)[good]
                lists = _elements(plan, index, field, view, at, starts, counts, failed)
            found.update((name, _nullable(column)) for name, column in lists.items())
            continue
        if pair is not None and "count" in field:
            found.update(_numbers(field, pair[0], pair[1]))
            continue
        if pair is not None:
            kind = pa.large_string() if str(field["encoding"]).lower() in _TEXT_FORMS else pa.large_binary()
            data, bounds = pair
            found[field["name"]] = pa.Array.from_buffers(kind, count, [None, pa.py_buffer(bounds), pa.py_buffer(data)])
            continue
        counts = np.frombuffer(item_sizes[index], dtype=np.int64)[good]
        starts = np.frombuffer(item_starts[index], dtype=np.uint64)[good]
        found.update(_elements(plan, index, field, view, at, starts, counts, failed))
    columns: dict[str, Any] = {}
    for name in plan.names:
        columns[name] = found[name]
    columns["offset"] = at.copy()
    kept_sizes = sizes[good]
    if failed:
        lost = np.unique(np.concatenate([rows for rows, _message in failed]))
        reported: set[int] = set()
        for rows, message in failed:  # one issue a packet, the first of its fields that fails
            row = int(rows[0])
            if row not in reported:
                reported.add(row)
                issues.add(at[rows], kept_sizes[rows], packet_type.name, "undecodable", message)
        keep = np.ones(count, dtype=bool)
        keep[lost] = False
        mask = pa.array(keep)
        columns = {name: column.filter(mask) if isinstance(column, pa.Array) else column[keep]
                   for name, column in columns.items()}
        kept_sizes = kept_sizes[keep]
    return columns, kept_sizes


def _elements(plan: Plan, index: int, field: dict[str, Any], view: memoryview, at: np.ndarray,
              starts: np.ndarray, counts: np.ndarray, failed: list[tuple[np.ndarray, str]]) -> dict[str, Any]:
    """The list columns of an array: every element of every packet decoded at once."""
    import pyarrow as pa

    members = _members(field)
    element_bits = sum(f["bits"] for f in members)
    total = int(counts.sum())
    bounds = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=bounds[1:])
    packet = np.repeat(np.arange(len(counts)), counts)
    within = np.arange(total, dtype=np.uint64) - np.repeat(bounds[:-1], counts).astype(np.uint64)
    bits = np.repeat(starts, counts) + within * np.uint64(element_bits)
    where: list[tuple[np.ndarray, str]] = []
    decoded = _at_bits(plan, (1, index), members, view, np.repeat(at, counts), bits, where, packet)
    failed.extend(where)
    list_offsets = pa.array(bounds)
    names = [f"{field['name']}.{m['name']}" for m in members] if "fields" in field else [field["name"]]
    return {name: pa.LargeListArray.from_arrays(list_offsets, arrow(column)) for name, column in zip(names, decoded)}


def plain_dtype(field: dict[str, Any]) -> np.dtype | None:
    """The dtype of one element's bytes of a repeated field (a structured one for a group) when
    every member is a NumPy number of 1, 2, 4 or 8 whole bytes in big or little byte order;
    else None."""
    names, formats = [], []
    for member in _members(field):
        kind = _PLAIN.get(str(member["encoding"]).lower())
        bits = member["bits"]
        order = member.get("byte_order", "big")
        if kind is None or bits not in (8, 16, 32, 64) or member.get("reverse_bits") or order not in ("big", "little"):
            return None
        if kind == "f" and bits == 8:
            return None
        names.append(member["name"])
        formats.append(np.dtype(f"{'>' if order == 'big' else '<'}{kind}{bits // 8}"))
    return np.dtype({"names": names, "formats": formats})


def _numbers(field: dict[str, Any], data: bytearray, bounds: bytearray) -> dict[str, Any]:
    """The list columns of a repeated field of plain elements from their gathered bytes."""
    import pyarrow as pa

    dtype = plain_dtype(field)
    assert dtype is not None
    elements = np.frombuffer(data, dtype=dtype)
    offsets = pa.array(np.frombuffer(bounds, dtype=np.int64) // dtype.itemsize)
    names = dtype.names or ()
    columns = {}
    for member in names:
        values = elements[member]
        native = values.dtype.newbyteorder("=")
        values = np.ascontiguousarray(values, dtype=native)
        name = f"{field['name']}.{member}" if "fields" in field else field["name"]
        columns[name] = pa.LargeListArray.from_arrays(offsets, pa.array(values))
    return columns


def _nullable(lists: Any) -> Any:
    """A list column of one element or none a row as a column of the elements, null where none."""
    import pyarrow as pa

    offsets = lists.offsets.to_numpy()
    present = np.diff(offsets) == 1
    index = np.cumsum(present) - 1
    return lists.values.slice(int(offsets[0])).take(pa.array(index, mask=~present))


def _members(field: dict[str, Any]) -> list[dict[str, Any]]:
    """The fields of one element of a repeated field: a group's members, or the field itself."""
    if "fields" in field:
        return list(field["fields"])
    return [{key: value for key, value in field.items() if key not in ("count", "when")}]


def _report(type_name: str, plan: Plan, offsets: np.ndarray, sizes: np.ndarray, fault: np.ndarray,
            step: np.ndarray, value: np.ndarray, issues: Any, start: int) -> None:
    """The packets whose fields do not fit them, in the issues: one message per fault and step,
    with each packet's offset and the size or count it got."""
    key = fault.astype(np.int64) << 32 | step.astype(np.int64)
    for one in np.unique(key).tolist():
        chosen = np.flatnonzero(key == one)
        kind, row = one >> 32, plan.steps[one & 0xFFFFFFFF]
        lead, tail = _words(plan, kind, row)
        at = offsets[chosen] + np.uint64(start)
        prefix = np.strings.add(np.strings.add("Packet at byte ", at.astype(_STRING)),
                                f" (type {type_name!r}): {lead}")
        message = np.strings.add(np.strings.add(prefix, value[chosen].astype(_STRING)), tail) if tail is not None \
            else prefix
        issues.add(offsets[chosen], sizes[chosen], type_name, BAD_FIELD, message)


def _words(plan: Plan, fault: int, row: list[int]) -> tuple[str, str | None]:
    """A fault's message at a step, before and after the value it names (None: no value)."""
    trailer = f" less its trailer of {plan.trailer_bits} bits" if plan.trailer_bits else ""
    if row[0] != 2:  # a run, or a read in it
        fields = plan.runs[row[1] if row[0] == 0 else row[2]][0]
        if not fields:
            return f"the packet is shorter than its fixed fields{trailer}", None
        return f"field {fields[0]['name']!r} runs past the end of the packet{trailer}", None
    field = plan.items[row[1]]
    name = field["name"]
    if "when" in field:  # only running past the end can fail it
        return f"field {name!r} (present, its 'when' conditions met) runs past the end of the packet{trailer}", None
    counted = "count" in field
    source = field.get("count") if counted else field.get("bits")
    given = f"its {'count' if counted else 'size'} field {source['field']!r} gives " if isinstance(source, dict) else ""
    unit = " elements" if counted else " bits"
    if fault == 1:
        return f"field {name!r}: {given}", f"{unit}, below 0"
    if fault == 2:
        return f"field {name!r}: {given}", f"{unit}, running past the end of the packet{trailer}"
    if fault == 3:
        return f"field {name!r}: no terminator {field['terminator']:#x} before the end of the packet{trailer}", None
    if fault == 4:
        element = row[9]
        return f"field {name!r}: the rest of the packet, ", f" bits, is not a whole number of {element}-bit elements"
    return f"field {name!r}: ", f" bits are not {field['encoding']} text"


# ---- Arrow ------------------------------------------------------------------------------------


def arrow(column: Any) -> Any:
    """A column as an Arrow array: NumPy numbers without a copy, binary rows as fixed-size
    binary over the same bytes, text as large strings; Arrow arrays as they are."""
    import pyarrow as pa

    if isinstance(column, (pa.Array, pa.ChunkedArray)):
        return column
    if column.ndim == 2:
        width = column.shape[1]
        data = np.ascontiguousarray(column)
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(width), len(data), [None, pa.py_buffer(data)])
    if column.dtype == _STRING:
        try:
            return pa.array(column, type=pa.large_string())
        except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError):
            return pa.array(column.tolist(), type=pa.large_string())
    return pa.array(column)


def join(parts: list[Any]) -> Any:
    """Columns of batches joined: NumPy arrays by NumPy, Arrow arrays by Arrow."""
    if isinstance(parts[0], np.ndarray):
        return np.concatenate(parts)
    import pyarrow as pa

    return pa.concat_arrays(parts)


def table(columns: Mapping[str, Any]) -> Any:
    import pyarrow as pa

    return pa.table({name: arrow(column) for name, column in columns.items()})


def copied(fields: tuple[dict[str, Any], ...]) -> tuple[dict[str, Any], ...]:
    return copy.deepcopy(fields)
