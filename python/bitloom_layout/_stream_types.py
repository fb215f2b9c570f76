"""Packet types: the fields of a type of packet in a stream and the condition that selects it.

A type of fixed size keeps its fields as one Layout, decoded where its packets lie by the column
loops. A type with variable-size fields (sizes, counts, terminators that the packet gives) keeps
its fields in the form _variable compiles into a plan for the native cursor walk.
"""

from __future__ import annotations

import difflib
import operator
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from bitloom_layout import _columns, _native, _variable

_U64 = 1 << 64
_RANGE_AS_SET = 1 << 16  # a range of a step other than 1 is checked as a set of this many values


def _whole(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{what} must be {low} to {high}, got {number}")
    return number




# ---- packet types -------------------------------------------------------------------------------

Condition = int | frozenset[int] | range


def _condition(name: str, value: Any) -> Condition:
    """A condition on a field as given (an integer, a set of them or a range), made immutable."""
    what = f"condition on {name!r}"
    if isinstance(value, range):
        if value.step == 1:
            return value
        if len(value) > _RANGE_AS_SET:
            raise ValueError(
                f"{what}: a range of step {value.step} is checked as a set, and holds "
                f"{len(value)} values (at most {_RANGE_AS_SET})"
            )
        return frozenset(value)
    if isinstance(value, (set, frozenset)):
        return frozenset(_whole(item, f"{what}: a value", -(1 << 63), _U64 - 1) for item in value)
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return _whole(value, what, -(1 << 63), _U64 - 1)
    raise TypeError(
        f"{what} must be an integer, a set of integers or a range, not {type(value).__name__}"
    )


def _own_fields(layout: Any, what: str) -> Any:
    """A type's own fields: a Layout (fixed-size), or the normalised field dicts of fields that
    include variable-size ones."""
    from bitloom_layout import Layout

    if isinstance(layout, _native.Layout):
        return layout
    if isinstance(layout, (str, bytes)) or not isinstance(layout, Sequence):
        raise TypeError(f"{what} must be a Layout or a sequence of field dicts, not {type(layout).__name__}")
    if any(isinstance(field, Mapping) and _variable.is_variable(field) for field in layout):
        return _variable.normalise_all(layout)
    return Layout(layout)


def _fixed_dicts(layout: Any) -> bool:
    """Whether `layout` is a list or tuple of field dicts, none of them variable-size."""
    return isinstance(layout, (list, tuple)) and all(
        type(field) is dict and not _variable.is_variable(field) for field in layout
    )


def field_starts(fields: Sequence[Mapping[str, Any]]) -> list[int]:
    """Each field's first bit: its offset_bits, or right after the field before it."""
    starts = []
    cursor = 0
    for field in fields:
        cursor = field.get("offset_bits", cursor)
        starts.append(cursor)
        cursor += field["bits"]
    return starts


class PacketType:
    """A type of packet in a stream: the fields of its whole packet and the condition that
    selects it, a mapping of field names to an integer, a set of integers or a range
    (``{"apid": 20}``, ``{"apid": {1, 2}}``, ``{"apid": range(40, 48)}``), all of which must
    hold.

    ``layout`` is a Layout or a sequence of field dicts, which may include variable-size fields:

    - ``"bits": {"field": f, "scale": s, "bias": b}``: ``s * value + b`` bits, where value is
      that of the earlier integer field ``f`` (scale 1 and bias 0 by default);
    - ``"bits": "rest"``: the rest of the packet up to the fixed-size fields after it (its
      trailer); at most one such field, and nothing variable after it;
    - ``"count": n``, ``"count": f`` or ``"count": {"field": f, "scale": s, "bias": b}``, or
      ``"count": "rest"`` (as many as fit before the trailer): the field repeated, as a list
      column; with ``"fields": [...]`` (fixed-size field dicts) the element is a group, each
      member a list column named ``"<name>.<member>"``;
    - ``"terminator": u`` on a text field: up to the first code unit equal to u (consumed);
    - ``"length_bits": n`` on a text or binary field: led by an unsigned big-endian count of n
      bits giving its size in bytes;
    - ``"when": {f: condition, ...}`` on a fixed-size field or a group of ``"fields"``: present
      only when every condition holds on the earlier integer fields named (an integer, a set,
      a range, or ``{"not": one of them}``); absent, it takes no bits and its column is null.

    Binary and text fields take the sizes and the terminator and length forms. Fields after a
    variable-size one follow on at the running position (offset_bits is refused there).
    Conditions lie on fields before the first variable-size one. A packet whose fields do not
    fit it (a negative size, one running past the packet or into its trailer, no terminator, a
    rest that is not whole elements, text that does not decode) is reported with kind
    ``"bad field"``. A packet longer than its fields (of a type without a "rest" field) is
    decoded and reported with kind ``"extra bytes"``.

    With ``base``, the type extends another: its fields are the base's followed by those of
    ``layout``, and its condition is the base's and its own together. Immutable, picklable,
    equal by value.

    ``check`` declares packet error control: ``"crc16"`` (CRC-16/CCITT: polynomial 0x1021,
    initial value 0xFFFF, no reflection, no final xor) or ``"iso"`` (the ISO 8473 checksum:
    Fletcher's, modulo 255), held in the type's last field, or ``(kind, field name)`` for
    another field. The field is unsigned, big-endian, 16 bits and byte-aligned, at a fixed
    position or in the trailer after a "rest" field, and the check covers the packet's bytes
    before it. Each decoded packet is checked and the type's table gets a boolean ``check_ok``
    column; a packet that fails is kept, and reported in the issues with kind ``"check"``. A
    type with a base and no check of its own takes the base's.
    """

    __slots__ = (
        "_name", "_own", "_where", "_base", "_layout", "_fields", "_plan", "_conditions", "_probe", "_extent",
        "_check", "_check_own", "_test",
    )
    _name: str
    _own: Any
    _where: dict[str, Condition]
    _base: PacketType | None
    _layout: Any
    _fields: tuple[dict[str, Any], ...]
    _plan: Any
    _conditions: tuple[tuple[str, Condition], ...]
    _probe: Any
    _extent: int
    _check: tuple[str, str, int, bool] | None  # kind, field name, its first byte, counted from the end
    _check_own: Any
    _test: tuple[Any, ...] | None  # the type's test as the native dispatch pass takes it

    def __init__(
        self,
        name: str,
        layout: Any,
        where: Mapping[str, Any] | None = None,
        base: PacketType | None = None,
        *,
        check: str | tuple[str, str] | None = None,
    ) -> None:
        from bitloom_layout import Layout

        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        if base is not None and not isinstance(base, PacketType):
            raise TypeError(f"base must be a PacketType, not {type(base).__name__}")
        plan = None
        own: Any
        full: Any
        if base is not None and base.is_fixed and _fixed_dicts(layout):
            # The base's fields and these, compiled once: the type's own fields as a Layout of
            # their own are made only if asked for (pickling, comparing).
            full = Layout([*base.layout.fields, *layout])
            own = None
        else:
            own = _own_fields(layout, "layout")
            own_fields = tuple(own.fields) if isinstance(own, _native.Layout) else own
            if base is None:
                full = own
            elif base.is_fixed and isinstance(own, _native.Layout):
                full = Layout([*base.layout.fields, *own.fields])
            else:
                full = _variable.normalise_all([*base.fields, *own_fields])
        fixed: Any
        if isinstance(full, _native.Layout):
            fields = tuple(full.fields)
            fixed = full
        else:
            fields = full
            full = None
            names = [field["name"] for field in fields]
            duplicate = next((n for n in names if names.count(n) > 1), None)
            if duplicate is not None:
                raise ValueError(f"type {name!r}: two fields are named {duplicate!r}")
            plan = _variable.Plan(name, fields)
            fixed = plan.head
        column_names = [field["name"] for field in fields] if plan is None else plan.names
        if "offset" in column_names:
            raise ValueError(
                f"type {name!r}: a field named 'offset' would clash with the offset column"
            )
        check_own = check
        if check is None and base is not None:
            check = base.check
        if where is None:
            where = {}
        if not isinstance(where, Mapping):
            raise TypeError(f"where must be a mapping of field names to conditions, not {type(where).__name__}")
        own_where: dict[str, Condition] = {}
        for field, value in where.items():
            if not isinstance(field, str):
                raise TypeError(f"type {name!r}: condition keys must be field names, not {type(field).__name__}")
            own_where[field] = _condition(field, value)
        conditions = (base._conditions if base is not None else ()) + tuple(own_where.items())
        # The condition's fields as a layout of their own, at their bits in the packet: its
        # size is the bytes a packet needs to be checked. They lie in the fixed-position part.
        names = list(fixed.names) if fixed is not None else []
        starts = field_starts(fixed.fields) if fixed is not None else []
        column_plan = _native._column_plan(fixed) if fixed is not None else []
        probe_fields: list[dict[str, Any]] = []
        for field, _condition_value in conditions:
            if field not in names:
                if field in column_names:
                    raise ValueError(
                        f"type {name!r}: condition on {field!r}, a field after a variable-size field: "
                        f"conditions lie on the fields before the first one"
                    )
                close = difflib.get_close_matches(field, column_names, n=1)
                hint = f" (did you mean {close[0]!r}?)" if close else ""
                raise ValueError(f"type {name!r}: condition on {field!r}, a field its layout does not have{hint}")
            index = names.index(field)
            if column_plan[index][2] not in "ui":
                raise TypeError(
                    f"type {name!r}: condition on {field!r}, a field of encoding "
                    f"{fixed.fields[index]['encoding']!r}: conditions take integer fields"
                )
            if field not in (probe["name"] for probe in probe_fields):
                probe_fields.append({**fixed.fields[index], "offset_bits": starts[index]})
        set_ = object.__setattr__
        set_(self, "_name", name)
        set_(self, "_own", own)
        set_(self, "_where", own_where)
        set_(self, "_base", base)
        set_(self, "_layout", full)
        set_(self, "_fields", fields)
        set_(self, "_plan", plan)
        set_(self, "_conditions", conditions)
        set_(self, "_probe", Layout(probe_fields) if probe_fields else None)
        set_(self, "_extent", self._probe.size_bytes if probe_fields else 0)
        set_(self, "_check", None if check is None else _check_field(name, full, plan, fields, check))
        set_(self, "_check_own", check_own)
        set_(self, "_test", _native_test(self))

    @property
    def name(self) -> str:
        return self._name

    @property
    def layout(self) -> Any:
        """The Layout of the whole packet (the base's fields first) for a fixed-size type; None
        for a type with variable-size fields (see ``fields``)."""
        return self._layout

    @property
    def fields(self) -> tuple[dict[str, Any], ...]:
        """Every field of the packet, the base's first, as normalised field dicts (copies)."""
        return _variable.copied(self._fields)

    @property
    def is_fixed(self) -> bool:
        """Whether every packet of the type has the same size (it has no variable-size field)."""
        return self._plan is None

    @property
    def where(self) -> dict[str, Condition]:
        """The type's own condition (without its base's), ranges of a step other than 1 as sets."""
        return dict(self._where)

    @property
    def base(self) -> PacketType | None:
        return self._base

    @property
    def check(self) -> tuple[str, str] | None:
        """The packet error control, as (kind, field name), or None."""
        return None if self._check is None else self._check[:2]

    @property
    def conditions(self) -> tuple[tuple[str, Condition], ...]:
        """Every condition that selects the type, its base's first, as (field, condition)."""
        return self._conditions

    def _fits(self, sizes: np.ndarray) -> np.ndarray:
        """Which packet sizes the type takes: its size, or for a variable type at least the
        bytes of its fixed-size fields."""
        if self._plan is None:
            fits: np.ndarray = sizes == self._layout.size_bytes
        else:
            fits = sizes >= self._min_bytes
        return fits

    @property
    def _min_bytes(self) -> int:
        return int(self._layout.size_bytes) if self._plan is None else (self._plan.min_bits + 7) // 8

    def _match(self, probes: _Probes) -> np.ndarray:
        """Which packets of the buffer meet the condition (and are long enough to be tested)."""
        mask = probes.sizes >= self._extent
        if self._probe is not None:
            fields = dict(zip(self._probe.names, self._probe.fields))
            for name, condition in self._conditions:
                mask &= _meets(probes.column(fields[name]), condition)
        return mask

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("PacketType is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("PacketType is immutable")

    def _own_given(self) -> Any:
        """The type's own fields as given: a Layout, or the normalised dicts of fields that
        include variable-size ones."""
        if self._own is None:
            from bitloom_layout import Layout

            object.__setattr__(self, "_own", Layout(list(self._fields[len(self._base.fields):])))  # type: ignore[union-attr]
        return self._own

    def __reduce__(self) -> tuple[Any, ...]:
        own = self._own_given()
        own = own if isinstance(own, _native.Layout) else list(own)
        return (_packet_type, (self._name, own, self._where, self._base, self._check_own))

    def _key(self) -> tuple[Any, ...]:
        own = self._own_given()
        own = own if isinstance(own, _native.Layout) else _variable.frozen(own)
        return (self._name, own, self._where, self._base, self._check_own)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PacketType) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash((self._name, _variable.frozen(self._fields), self._conditions, self._check))

    def __repr__(self) -> str:
        base = f", base={self._base.name!r}" if self._base is not None else ""
        check = f", check={self.check!r}" if self._check is not None else ""
        size = "" if self._plan is None else ", variable size"
        return f"PacketType({self._name!r}, {len(self._fields)} fields{size}, where={self._where!r}{base}{check})"


def _packet_type(
    name: str, own: Any, where: dict[str, Condition], base: PacketType | None, check: Any
) -> PacketType:
    return PacketType(name, own, where, base, check=check)


_CHECKS = ("crc16", "iso")


def _check_field(
    name: str, layout: Any, plan: Any, fields: tuple[dict[str, Any], ...], check: Any
) -> tuple[str, str, int, bool]:
    """The check as (kind, field name, the field's first byte, whether that byte is counted
    from the packet's end), the field checked as one that can hold it."""
    if isinstance(check, str):
        kind, field = check, fields[-1]["name"] if fields else ""
    elif isinstance(check, tuple) and len(check) == 2 and all(isinstance(part, str) for part in check):
        kind, field = check
    else:
        raise TypeError(
            f"type {name!r}: check must be 'crc16', 'iso' or (kind, field name), not {check!r}"
        )
    if kind not in _CHECKS:
        raise ValueError(f"type {name!r}: unknown check {kind!r}: 'crc16' or 'iso'")
    names = [described["name"] for described in fields]
    if field not in names:
        close = difflib.get_close_matches(field, names, n=1)
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        raise ValueError(f"type {name!r}: check field {field!r}, a field its layout does not have{hint}")
    if "check_ok" in names:
        raise ValueError(f"type {name!r}: a field named 'check_ok' would clash with the check column")
    described = fields[names.index(field)]
    from_end = False
    if plan is None:
        start = field_starts(layout.fields)[names.index(field)]
    else:
        run, at = plan.where.get(field, (-1, 0))
        trailer = run >= 0 and plan.runs[run][2]
        if run != 0 and not trailer:
            raise ValueError(
                f"type {name!r}: check field {field!r} must lie at a fixed position: before the first "
                f"variable-size field or in the trailer after a 'rest' field"
            )
        start = field_starts(plan.head.fields)[plan.head.names.index(field)] if run == 0 else plan.trailer_bits - at
        from_end = bool(trailer)
    if (described.get("encoding") != "unsigned" or described.get("bits") != 16
            or described.get("byte_order", "big") != "big" or start % 8):
        raise ValueError(
            f"type {name!r}: check field {field!r} must be unsigned, big-endian, 16 bits and "
            f"byte-aligned (it is {described.get('encoding')}, {described.get('bits')} bits at bit "
            f"{-start if from_end else start}{' from the end' if from_end else ''})"
        )
    return kind, field, start // 8, from_end


def _native_test(packet_type: PacketType) -> tuple[Any, ...] | None:
    """The type's test as the native dispatch pass takes it: (extent, smallest size, largest
    size, never, conditions); None if a condition is on a field the pass cannot read (one that
    is not unsigned and big-endian)."""
    conditions: list[tuple[int, int, int, int, int, tuple[int, ...]]] = []
    never = False
    fields = {} if packet_type._probe is None else dict(zip(packet_type._probe.names, packet_type._probe.fields))
    for name, condition in packet_type._conditions:
        field = fields[name]
        if (field["encoding"], field["byte_order"], field["reverse_bits"]) != ("unsigned", "big", False):
            return None
        start, bits = field["offset_bits"], field["bits"]
        top = (1 << bits) - 1
        if isinstance(condition, int):
            never |= not 0 <= condition <= top
            conditions.append((start, bits, 0, condition if 0 <= condition <= top else 0, 0, ()))
        elif isinstance(condition, range):
            low, high = max(condition.start, 0), min(condition.stop - 1, top)
            never |= low > high
            conditions.append((start, bits, 1, max(low, 0), max(high, 0), ()))
        else:
            values = tuple(sorted(value for value in condition if 0 <= value <= top))
            never |= not values
            conditions.append((start, bits, 2, 0, 0, values))
    smallest = packet_type._min_bytes
    largest = smallest if packet_type.is_fixed else _U64 - 1
    return (packet_type._extent, smallest, largest, never, tuple(conditions))


def _meets(column: np.ndarray, condition: Condition) -> np.ndarray:
    """Which values of an integer column meet a condition. Values outside the column's range
    cannot match and are left out before NumPy sees them."""
    info = np.iinfo(column.dtype)
    if isinstance(condition, range):
        low, high = max(condition.start, info.min), min(condition.stop - 1, info.max)
        if low > high:
            return np.zeros(len(column), dtype=bool)
        within: np.ndarray = (column >= column.dtype.type(low)) & (column <= column.dtype.type(high))
        return within
    if isinstance(condition, int):
        if not info.min <= condition <= info.max:
            return np.zeros(len(column), dtype=bool)
        equal: np.ndarray = column == column.dtype.type(condition)
        return equal
    values = [value for value in condition if info.min <= value <= info.max]
    met: np.ndarray = np.isin(column, np.array(values, dtype=column.dtype))
    return met


def _decode(layout: Any, view: memoryview, offsets: np.ndarray) -> dict[str, np.ndarray]:
    """The columns of the records at `offsets`, each whole in the buffer. Raises the error of
    Layout.unpack for the first one that does not decode, naming its byte offset."""
    columns = _columns.empty_columns(layout, len(offsets))
    stop = _native._unpack_at(layout, view, offsets, columns) if len(offsets) else None
    if stop is not None:
        raise _Undecodable(stop[0], _unpack_message(layout, view, int(offsets[stop[0]]), stop[1]))
    return dict(zip(layout.names, columns))


class _Undecodable(Exception):
    def __init__(self, record: int, message: str) -> None:
        super().__init__(message)
        self.record = record


def _unpack_message(layout: Any, view: memoryview, offset: int, field: int) -> str:
    try:
        layout.unpack(view[offset : offset + layout.size_bytes])
    except (MemoryError, RecursionError):
        raise
    except Exception as error:
        return str(error)
    return f"Field {layout.names[field]!r} cannot be decoded"


class _Probes:
    """The fields that conditions test, each decoded once per buffer for every packet long
    enough to hold it (0 for the others), and shared by the types that test the same bits. An
    unsigned big-endian field within a packet's first 4 bytes (the APID of a space packet) is cut
    from the heads the framing pass read."""

    def __init__(self, view: memoryview, offsets: np.ndarray, sizes: np.ndarray, heads: np.ndarray) -> None:
        self.view = view
        self.offsets = offsets
        self.sizes = sizes
        self.heads = heads
        self.columns: dict[tuple[Any, ...], np.ndarray] = {}

    def column(self, field: dict[str, Any]) -> np.ndarray:
        start, bits = field["offset_bits"], field["bits"]
        key = (start, bits, field["encoding"], field["byte_order"], field["reverse_bits"])
        column = self.columns.get(key)
        if column is not None:
            return column
        if key[2:] == ("unsigned", "big", False) and start + bits <= 32:
            column = (self.heads >> np.uint32(32 - start - bits)) & np.uint32((1 << bits) - 1)
        else:
            from bitloom_layout import Layout

            layout = Layout([field])
            held = np.flatnonzero(self.sizes >= layout.size_bytes)
            part = _decode(layout, self.view, self.offsets[held])[field["name"]]
            if len(held) == len(self.sizes):
                column = part
            else:
                column = np.zeros(len(self.sizes), dtype=part.dtype)
                column[held] = part
        self.columns[key] = column
        return column
