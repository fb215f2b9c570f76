"""An XTCE definition compiled once: the packet stream of its concrete containers, and how each
type's table gets its arrays and engineering columns."""

from __future__ import annotations

import gc
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from bitloom_layout import _columns, _stream, _variable
from bitloom_layout._stream import Framing, PacketStream, PacketType, StreamResult
from bitloom_layout.xtce import _eng
from bitloom_layout.xtce._containers import Column, SpaceSystem, compile_container, restriction
from bitloom_layout.xtce._xml import XtceError, parse

ENGINEERING = ".eng"  # the suffix of an engineering column's name


@dataclass(frozen=True)
class TypePlan:
    """What a packet type's table needs after decoding: its columns' parameters, and its arrays
    as (name, shape, element field names)."""

    columns: tuple[Column, ...]
    arrays: tuple[tuple[str, tuple[int, ...], tuple[str, ...]], ...]
    engineering: tuple[Column, ...]  # the columns with an engineering value (a dynamic array's list column has none)
    fields: tuple[tuple[str, str], ...]  # (parameter, column) of each scalar parameter, the first placement


class XtceDefinition:
    """An XTCE document compiled into a ``PacketStream`` (``.stream``): one ``PacketType`` per
    concrete SequenceContainer, the most derived first. Immutable and picklable.

    ``decode`` and ``decode_chunks`` return ``StreamResult`` objects whose tables hold, besides
    the raw columns of each parameter, an engineering column ``"<name>.eng"`` for each
    parameter that has one: a calibrated float64 value, an enumeration's label (NumPy
    ``StringDType``), a boolean, a ``datetime64[ns]`` time, or the float64 value of a float
    parameter of integer encoding. A fixed array parameter is one column of shape
    ``(packets, *dimensions)``.
    """

    __slots__ = ("_name", "_stream", "_plans", "_utc")
    _name: str
    _stream: PacketStream
    _plans: dict[str, TypePlan]
    _utc: bool

    def __init__(self, name: str, stream: PacketStream, plans: dict[str, TypePlan], utc: bool = False) -> None:
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_stream", stream)
        object.__setattr__(self, "_plans", dict(plans))
        object.__setattr__(self, "_utc", bool(utc))

    @property
    def name(self) -> str:
        """The root SpaceSystem's name."""
        return self._name

    @property
    def stream(self) -> PacketStream:
        return self._stream

    @property
    def types(self) -> tuple[PacketType, ...]:
        return self._stream.types

    def columns(self, type_name: str) -> tuple[Column, ...]:
        """The fields of a type with their parameters and parameter types."""
        return self._plans[type_name].columns

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("XtceDefinition is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("XtceDefinition is immutable")

    def __reduce__(self) -> tuple[Any, ...]:
        return (XtceDefinition, (self._name, self._stream, self._plans, self._utc))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, XtceDefinition) and (self._name, self._stream, self._utc) == (
            other._name, other._stream, other._utc
        )

    def __hash__(self) -> int:
        return hash((self._name, self._stream))

    def __repr__(self) -> str:
        return f"XtceDefinition({self._name!r}, {len(self._stream.types)} packet types)"

    def decode(self, source: Any, *, strict: bool = False) -> StreamResult:
        """Decodes a whole archive (a path or any C-contiguous buffer). A packet longer than its
        type is decoded from its first bytes and reported with kind ``"long"`` (XTCE
        containers need not describe a packet's last bytes); ``strict`` raises for the first
        other issue."""
        if isinstance(source, (str, os.PathLike)):
            with open(source, "rb") as file:
                source = file.read()
        result = self._decode(_columns._buffer(source), None)
        if strict:
            _raise_first(result)
        return result

    def decode_chunks(self, source: Any, *, batch_bytes: int = 1 << 24, strict: bool = False) -> Iterator[StreamResult]:
        """Decodes a path, a binary file, an iterable of byte chunks or a bytes-like object a
        batch at a time, as ``PacketStream.decode_chunks`` does, with the tables of ``decode``."""
        framing = self._stream.framing
        pending = bytearray()
        start = 0
        carry: dict[int, int] = {}
        chunks = _stream._chunks(source, batch_bytes)
        for chunk in chunks:
            pending += chunk
            if len(pending) < batch_bytes:
                continue
            frames = framing.frame(pending)
            if frames.tail is not None and frames.tail.reason == "bad length":
                break
            used = len(pending) if frames.tail is None else frames.tail.offset
            if not used:
                continue
            with memoryview(pending) as view:
                batch = self._decode(view[:used], carry)
            _stream._shift(batch, start)
            if strict:
                _raise_first(batch)
            yield batch
            del pending[:used]
            start += used
        else:
            with memoryview(pending) as view:
                result = self._decode(view, carry)
            yield self._last(result, start, strict)
            return
        # After a bad length no packet can be found: the rest of the stream is counted, not kept.
        rest = sum(len(chunk) for chunk in chunks)
        with memoryview(pending) as view:
            result = self._decode(view, carry)
        if result.tail is not None and rest:
            result.tail = result.tail._replace(available=result.tail.available + rest)
            result.issues["size"][-1] = result.tail.available
        yield self._last(result, start, strict)

    @staticmethod
    def _last(result: StreamResult, start: int, strict: bool) -> StreamResult:
        _stream._shift(result, start)
        if strict:
            _raise_first(result)
        return result

    def _decode(self, view: memoryview, carry: dict[int, int] | None) -> StreamResult:
        result = self._stream._decode(view, False, carry)
        _decode_long(self._stream, view, result)
        for type_name, table in result.tables.items():
            result.tables[type_name] = _finish(self._plans[type_name], table, self._utc)
        return result


def _raise_first(result: StreamResult) -> None:
    issues = result.issues
    keep = issues["kind"] != "long"
    _stream._raise_first({name: column[keep] for name, column in issues.items()})


def _decode_long(stream: PacketStream, view: memoryview, result: StreamResult) -> None:
    """Decodes the packets found longer than their type from their first bytes, into the type's
    table, and turns their issues into ones of kind "long" (a variable type's packets longer
    than their fields, of kind "extra bytes", are in their table already)."""
    issues = result.issues
    if not len(issues["offset"]):
        return
    issues["kind"][issues["kind"] == _variable.EXTRA_BYTES] = "long"
    sized = np.flatnonzero(issues["kind"] == "size")
    if not len(sized):
        return
    named = issues["type"][sized]
    hit = set(named.tolist())
    for index, packet_type in enumerate(stream.types):
        if packet_type.name not in hit or not packet_type.is_fixed:
            continue  # a variable type's size issue is a packet shorter than its fixed fields
        size = packet_type.layout.size_bytes
        chosen = sized[(named == packet_type.name) & (issues["size"][sized] > size)]
        if not len(chosen):
            continue
        offsets = np.ascontiguousarray(issues["offset"][chosen])
        extra = _stream._decode(packet_type.layout, view, offsets)
        extra["offset"] = offsets
        table = result.tables[packet_type.name]
        if not len(table["offset"]):
            result.tables[packet_type.name] = extra  # every packet of the type is long
        else:
            order = np.argsort(np.concatenate([table["offset"], offsets]), kind="stable")
            result.tables[packet_type.name] = {
                name: np.concatenate([table[name], extra[name]])[order] for name in table
            }
        issues["kind"][chosen] = "long"
        issues["message"][chosen] = np.strings.add(
            issues["message"][chosen], ": decoded from its first bytes, the rest left out"
        )
        rows = np.searchsorted(result.packets["offset"], offsets)
        result.packets["type"][rows] = index


def _finish(plan: TypePlan, table: dict[str, np.ndarray], utc: bool) -> dict[str, np.ndarray]:
    """A decoded table with its arrays stacked and its engineering columns added."""
    if not plan.arrays and not plan.engineering:
        return table  # its columns as decoded
    out = dict(table)
    for name, shape, elements in plan.arrays:
        stacked = np.stack([out.pop(element) for element in elements], axis=1)
        out[name] = stacked.reshape((len(stacked), *shape, *stacked.shape[2:]))
    fields = dict(plan.fields) if any(column.ptype.contexts for column in plan.engineering) else {}
    done: set[str] = set()
    for column in plan.engineering:
        ptype = column.ptype
        if column.array is None:
            value = _engineering(ptype, out[column.name], out, fields, utc)
            if value is not None:
                out[column.name + ENGINEERING] = value
        elif column.array not in done:
            done.add(column.array)
            raw = out[column.array]
            value = _eng.engineering(ptype, raw.reshape(-1), out, fields, utc)
            if value is not None:
                out[column.array + ENGINEERING] = value.reshape(raw.shape)
    return out


def _engineering(ptype: Any, raw: Any, out: dict[str, Any], fields: dict[str, str], utc: bool) -> Any:
    """A column's engineering values; an optional parameter's raw column is an Arrow array,
    null where the parameter is absent, and so is its engineering column."""
    if isinstance(raw, np.ndarray):
        return _eng.engineering(ptype, raw, out, fields, utc)
    import pyarrow as pa  # type: ignore[import-untyped]

    absent = raw.is_null().to_numpy(zero_copy_only=False)
    value = _eng.engineering(ptype, raw.fill_null(0).to_numpy(zero_copy_only=False), out, fields, utc)
    if value is None:
        return None
    if isinstance(value, pa.DictionaryArray):
        unlabelled = value.indices.is_null().to_numpy(zero_copy_only=False)
        indices = value.indices.fill_null(0).to_numpy(zero_copy_only=False)
        return pa.DictionaryArray.from_arrays(pa.array(indices, mask=absent | unlabelled), value.dictionary)
    return pa.array(value, mask=absent)


def load(source: Any, *, framing: Framing | None = None, utc: bool = False) -> XtceDefinition:
    """Compiles an XTCE document (a path, a file object, bytes or a string of XML) into an
    XtceDefinition of CCSDS space packets (or packets of another ``framing``).

    Absolute times of the TAI and GPS epochs read on their own scale; with ``utc`` they are
    taken to UTC by the leap-second table of ``bitloom_layout.timecode``."""
    # Loading makes tens of thousands of small dicts and tuples, none of them in a reference
    # cycle; the cyclic collector, which would walk them all again and again as they pile up,
    # is paused meanwhile (refcounting frees them as before) and left as it was found.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _load(source, framing, utc)
    finally:
        if collecting:
            gc.enable()


def _load(source: Any, framing: Framing | None, utc: bool) -> XtceDefinition:
    root = parse(source)
    system = SpaceSystem(root)
    built: dict[str, PacketType] = {}
    plans: dict[str, TypePlan] = {}
    depths: dict[str, int] = {}

    def build(name: str) -> PacketType | None:
        """The packet type of a container (its bases built first); None for one of no fields."""
        if name in built:
            return built[name]
        chain = system.chain(name)
        container = chain[-1]
        base = build(chain[-2].name) if len(chain) > 1 else None
        fields = compile_container(system, container)
        base_count = len(base.layout.names) if base is not None else 0
        own = fields.fields[base_count:]
        where = restriction(fields, container.criteria) if container.criteria is not None else {}
        if not own and base is not None and not where:
            built[name] = base
            return base
        try:
            if not own:
                # A container of no fields of its own: its base's fields with its conditions.
                packet_type = PacketType(name, fields.fields, where)
            else:
                packet_type = PacketType(name, own, where, base)
        except (TypeError, ValueError) as error:
            raise XtceError(f"<SequenceContainer name={name!r}> at line {container.line}: {error}") from None
        built[name] = packet_type
        plans[name] = _plan(fields.columns)
        depths[name] = len(chain)
        return packet_type

    concrete = [container for container in system.containers.values() if not container.abstract]
    types = []
    for container in concrete:
        packet_type = build(container.name)
        if packet_type is not None and packet_type.name == container.name:
            types.append(packet_type)
    # The most derived containers first: a packet is of the first type it matches.
    order = sorted(range(len(types)), key=lambda i: -depths[types[i].name])
    stream = PacketStream([types[i] for i in order], framing=framing)
    return XtceDefinition(system.name, stream, {name: plans[name] for name in (t.name for t in stream.types)}, utc)


def _plan(columns: list[Column]) -> TypePlan:
    arrays: dict[str, tuple[tuple[int, ...], list[str]]] = {}
    for column in columns:
        if column.array is not None and column.shape and column.shape[0] >= 0:
            arrays.setdefault(column.array, (column.shape, []))[1].append(column.name)
    engineering = tuple(column for column in columns if column.ptype.has_engineering and column.shape[:1] != (-1,))
    fields: dict[str, str] = {}
    for column in columns:
        if column.array is None:
            fields.setdefault(column.parameter, column.name)
    return TypePlan(
        tuple(columns),
        tuple((name, shape, tuple(names)) for name, (shape, names) in arrays.items()),
        engineering,
        tuple(fields.items()),
    )
