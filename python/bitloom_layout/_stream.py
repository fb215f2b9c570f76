"""Packet streams: a buffer of packets of many types and sizes, framed, dispatched by type and
decoded into one table of NumPy columns per type.

The framing pass (native, without the interpreter lock) finds each packet's offset and size from
a length field in its header. Each type's condition is then checked on every packet long enough
to hold the condition's fields, all at once: the fields are decoded by the column loops at the
packets' offsets and compared with NumPy. A type's packets are decoded where they lie in the
buffer, by the same loops. What cannot be read as a packet of a type (no type matches, a size
that is not the type's, a field that does not decode, the tail of a buffer cut short) is kept in
the result's issues, never dropped.
"""

from __future__ import annotations

import difflib
import os
import sys
from collections.abc import Iterable, Iterator
from typing import Any, NamedTuple

import numpy as np

from bitloom_layout import _columns, _native, _timefields, _variable
from bitloom_layout._stream_types import PacketType, _decode, _Probes, _Undecodable, _whole, field_starts

__all__ = ["Frames", "Framing", "PacketStream", "PacketType", "StreamResult", "Tail", "field_starts"]

_STRING = np.dtypes.StringDType()
_SEQUENCE_MODULUS = 1 << 14  # CCSDS packet sequence counts are 14 bits
_U64 = 1 << 64
# Framing's arguments by default, in the order of its slots: CCSDS space packets.
_FRAMING_DEFAULTS = (0, 0, 6, 32, 16, 1, 7)


class Tail(NamedTuple):
    """What is left at the end of a buffer after its last whole packet: from byte ``offset`` (the
    record's first byte, its prefix included) on, ``available`` bytes. ``needed`` is the
    record's size when its length field could be read, else the bytes needed to read it (for a
    bad length, the packet size the length field gives). ``reason`` is ``"truncated"`` or
    ``"bad length"`` (a length field giving a packet shorter than its header, after which no
    packet can be found)."""

    offset: int
    available: int
    needed: int
    reason: str


class Frames(NamedTuple):
    """The packets of a buffer: each one's byte offset and size (``uint64`` arrays, prefix and
    suffix bytes excluded), and the tail after the last whole one (None if there is none)."""

    offset: np.ndarray
    size: np.ndarray
    tail: Tail | None


class Framing:
    """Where packets lie in a stream: each is ``prefix_bytes`` bytes into a record that ends
    ``suffix_bytes`` bytes after it, and its size is ``scale * value + bias`` bytes (its header
    included), where ``value`` is the unsigned big-endian field of ``length_bits`` bits at bit
    ``length_offset_bits`` of its first ``header_bytes`` bytes.

    ``Framing()`` is the CCSDS space packet: the 16-bit packet data length at bytes 4-5, plus 7.
    """

    __slots__ = (
        "prefix_bytes",
        "suffix_bytes",
        "header_bytes",
        "length_offset_bits",
        "length_bits",
        "scale",
        "bias",
    )
    prefix_bytes: int
    suffix_bytes: int
    header_bytes: int
    length_offset_bits: int
    length_bits: int
    scale: int
    bias: int

    def __init__(
        self,
        *,
        header_bytes: int = 6,
        length_offset_bits: int = 32,
        length_bits: int = 16,
        scale: int = 1,
        bias: int = 7,
        prefix_bytes: int = 0,
        suffix_bytes: int = 0,
    ) -> None:
        values = {
            "prefix_bytes": _whole(prefix_bytes, "prefix_bytes", 0, _U64 - 1),
            "suffix_bytes": _whole(suffix_bytes, "suffix_bytes", 0, _U64 - 1),
            "header_bytes": _whole(header_bytes, "header_bytes", 1, (1 << 32) - 1),
            "length_offset_bits": _whole(length_offset_bits, "length_offset_bits", 0, (1 << 32) - 1),
            "length_bits": _whole(length_bits, "length_bits", 1, 64),
            "scale": _whole(scale, "scale", 0, (1 << 63) - 1),
            "bias": _whole(bias, "bias", -(1 << 63), (1 << 63) - 1),
        }
        for name, value in values.items():
            object.__setattr__(self, name, value)
        self.frame(b"")  # the native pass checks that the length field lies in the header

    @classmethod
    def ccsds(cls, *, prefix_bytes: int = 0, suffix_bytes: int = 0) -> Framing:
        """CCSDS space packets, each with ``prefix_bytes`` before and ``suffix_bytes`` after it
        (a ground archive's record header and trailer)."""
        return cls(prefix_bytes=prefix_bytes, suffix_bytes=suffix_bytes)

    @property
    def is_ccsds(self) -> bool:
        """Whether the packets are CCSDS space packets (whatever bytes surround them), whose
        primary header gives an APID and a sequence count."""
        return self._key()[2:] == _FRAMING_DEFAULTS[2:]

    def _key(self) -> tuple[int, int, int, int, int, int, int]:
        return (self.prefix_bytes, self.suffix_bytes, self.header_bytes, self.length_offset_bits,
                self.length_bits, self.scale, self.bias)

    def frame(self, buffer: Any) -> Frames:
        """Each packet's offset and size, and the tail of the buffer after the last whole
        packet. The buffer (any C-contiguous buffer) is read in place."""
        return self._frame(_columns._buffer(buffer))[0]

    def _frame(self, view: memoryview) -> tuple[Frames, np.ndarray]:
        """The frames, and each packet's first 4 bytes as a big-endian uint32."""
        return self._frames(_native._frame(view, *self._key()))

    @staticmethod
    def _frames(native: tuple[Any, ...]) -> tuple[Frames, np.ndarray]:
        """The frames and heads of the native framing pass's result."""
        offsets, sizes, heads, tail = native
        frames = Frames(
            np.frombuffer(offsets, dtype=np.uint64),
            np.frombuffer(sizes, dtype=np.uint64),
            None if tail is None else Tail(tail[1], tail[2], tail[3], tail[0]),
        )
        return frames, np.frombuffer(heads, dtype=np.uint32)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __reduce__(self) -> tuple[Any, ...]:
        return (_framing, self._key())

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Framing) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        given = [
            f"{name}={value!r}"
            for name, value, default in zip(self.__slots__, self._key(), _FRAMING_DEFAULTS)
            if value != default
        ]
        return f"Framing({', '.join(given)})"


def _framing(*key: int) -> Framing:
    return Framing(**dict(zip(Framing.__slots__, key)))



# ---- the stream ---------------------------------------------------------------------------------


class StreamResult:
    """What PacketStream.decode found in a buffer.

    - ``tables``: per type name, the type's packets as a dict of columns and ``offset``
      (``uint64``, each packet's byte offset in the buffer), in stream order, and ``check_ok``
      (bool) for a type with a check field. Fixed-size fields are NumPy columns (those of
      ``Layout.unpack_many``); variable-size ones are Arrow arrays: ``large_binary``,
      ``large_string``, and ``large_list`` for repeated fields (one per member of a group,
      named ``"<name>.<member>"``). ``result[name]`` is ``result.tables[name]``;
      ``result.table(name)`` is the same as a ``pyarrow.Table``.
    - ``packets``: every framed packet: ``offset``, ``size``, ``type`` (the index of its type in
      ``type_names``, -1 for none) and, for CCSDS framing, ``apid`` and ``sequence_count``.
    - ``issues``: every packet not in a table, and the tail: ``offset``, ``size`` (the bytes
      there), ``type`` (its type's name, ``""`` for none), ``kind`` (``"no type"``, ``"size"``,
      ``"undecodable"``, ``"bad field"`` (variable-size fields that do not fit the packet),
      ``"truncated"``, ``"bad length"``, and for a packet kept in its table ``"check"`` (its
      check field fails) and ``"extra bytes"`` (a packet of a type with variable-size fields
      and no "rest" field, longer than its fields)) and ``message``, in stream order.
    - ``tail``: the Tail after the last whole packet, or None.
    - ``gaps``: for CCSDS framing, each jump of an APID's sequence count (14 bits, wrapping at
      16384): ``apid``, ``offset`` of the packet after the gap, ``expected`` and ``found``
      counts, ``missing`` (found - expected modulo 16384); empty for other framings.
    """

    __slots__ = ("tables", "packets", "issues", "tail", "gaps", "type_names")

    def __init__(
        self,
        tables: dict[str, dict[str, np.ndarray]],
        packets: dict[str, np.ndarray],
        issues: dict[str, np.ndarray],
        tail: Tail | None,
        gaps: dict[str, np.ndarray],
        type_names: tuple[str, ...],
    ) -> None:
        self.tables = tables
        self.packets = packets
        self.issues = issues
        self.tail = tail
        self.gaps = gaps
        self.type_names = type_names

    def __getitem__(self, name: str) -> dict[str, Any]:
        return self.tables[name]

    def table(self, name: str) -> Any:
        """The type's table as a ``pyarrow.Table``: every column of ``result[name]`` (NumPy
        numbers wrapped without a copy, binary rows as fixed-size binary, text as large
        strings, variable-size columns as they are) and the ``offset`` column."""
        if name not in self.tables:
            close = difflib.get_close_matches(str(name), list(self.tables), n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise KeyError(f"no type named {name!r}{hint}")
        return _variable.table(self.tables[name])

    @classmethod
    def concatenate(cls, results: Iterable[StreamResult]) -> StreamResult:
        """One result of the batches of PacketStream.decode_chunks, in order: every table,
        packet, issue and gap, and the last batch's tail."""
        parts = list(results)
        if not parts:
            raise ValueError("concatenate needs at least one result")
        for part in parts:
            if not isinstance(part, StreamResult):
                raise TypeError(f"results must be StreamResult objects, not {type(part).__name__}")
        names = parts[0].type_names
        if any(part.type_names != names for part in parts):
            raise ValueError("results of streams of different types cannot be concatenated")

        def joined(tables: list[dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
            return {key: _variable.join([table[key] for table in tables]) for key in tables[0]}

        return cls(
            {name: joined([part.tables[name] for part in parts]) for name in parts[0].tables},
            joined([part.packets for part in parts]),
            joined([part.issues for part in parts]),
            parts[-1].tail,
            joined([part.gaps for part in parts]),
            names,
        )

    @property
    def counts(self) -> dict[str, int]:
        """Packets decoded per type name."""
        return {name: len(table["offset"]) for name, table in self.tables.items()}

    def __repr__(self) -> str:
        return (
            f"StreamResult({len(self.packets['offset'])} packets, counts={self.counts}, "
            f"{len(self.issues['offset'])} issues, {len(self.gaps['apid'])} gaps)"
        )


class PacketStream:
    """A stream of packets of the given types, framed by ``framing`` (CCSDS space packets by
    default). A packet is of the first type, in the order given, whose condition its bytes
    meet and whose size it has; a packet that meets conditions but has the size of none of their
    types is reported with the first such type. Immutable and picklable."""

    __slots__ = ("_types", "_framing", "_times", "_tests", "_decoders")
    _types: tuple[PacketType, ...]
    _framing: Framing
    _times: tuple[tuple[tuple[str, Any], ...], ...]  # each type's time columns
    _tests: tuple[Any, ...]  # each type's test for the native dispatch pass (None: NumPy's)
    _decoders: tuple[Any, ...]  # each type's layout if the dispatch pass decodes it, else None

    def __init__(self, types: Iterable[PacketType], *, framing: Framing | None = None) -> None:
        types = tuple(types)
        seen: set[str] = set()
        for packet_type in types:
            if not isinstance(packet_type, PacketType):
                raise TypeError(f"types must be PacketType objects, not {type(packet_type).__name__}")
            if packet_type.name in seen:
                raise ValueError(f"two types are named {packet_type.name!r}")
            seen.add(packet_type.name)
        if framing is None:
            framing = Framing()
        if not isinstance(framing, Framing):
            raise TypeError(f"framing must be a Framing, not {type(framing).__name__}")
        object.__setattr__(self, "_types", types)
        object.__setattr__(self, "_framing", framing)
        object.__setattr__(self, "_times", tuple(_timefields.stream_columns(t) for t in types))
        # What the native dispatch pass takes, worked out once: each type's test, and the layout
        # of each type it decodes itself (None: decoded apart).
        object.__setattr__(self, "_tests", tuple(packet_type._test for packet_type in types))
        object.__setattr__(self, "_decoders", tuple(t.layout if _in_pass(t) else None for t in types))

    @property
    def types(self) -> tuple[PacketType, ...]:
        return self._types

    @property
    def framing(self) -> Framing:
        return self._framing

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("PacketStream is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("PacketStream is immutable")

    def __reduce__(self) -> tuple[Any, ...]:
        return (_packet_stream, (self._types, self._framing))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PacketStream) and (self._types, self._framing) == (
            other._types,
            other._framing,
        )

    def __hash__(self) -> int:
        return hash((self._types, self._framing))

    def __repr__(self) -> str:
        return f"PacketStream([{', '.join(repr(t.name) for t in self._types)}], framing={self._framing!r})"

    def decode(self, buffer: Any, *, strict: bool = False) -> StreamResult:
        """Frames the buffer (any C-contiguous buffer, read in place), finds each packet's type
        and decodes each type's packets into a table. With ``strict``, the first issue in stream
        order raises ValueError naming its offset, its type (or "no type") and what is wrong."""
        return self._decode(_columns._buffer(buffer), strict, None)

    def decode_chunks(
        self, source: Any, *, batch_bytes: int = 1 << 24, strict: bool = False
    ) -> Iterator[StreamResult]:
        """Decodes a stream a batch at a time, in memory bounded by ``batch_bytes`` (plus the
        largest packet), and yields a StreamResult for each batch. ``source`` is a path, a binary
        file object (read with ``read``), an iterable of bytes-like chunks (of any sizes, empty
        ones included) or one bytes-like object.

        Offsets are the stream's, counted from its first byte. A packet cut by the end of a batch
        is carried over to the next; sequence gaps are found across batches; only the last batch
        has the stream's tail. ``StreamResult.concatenate`` of the batches is the result of
        ``decode`` over the whole stream. With ``strict``, the first issue raises as in
        ``decode``, after the batches before it are yielded."""
        batch_bytes = _whole(batch_bytes, "batch_bytes", 1, _U64 - 1)
        chunks = _chunks(source, batch_bytes)
        pending = bytearray()
        start = 0  # the stream offset of pending's first byte
        want = batch_bytes  # the bytes pending must hold before a batch is framed
        carry: dict[int, int] = {}
        for chunk in chunks:
            pending += chunk
            if len(pending) < want:
                continue
            result = self._decode(memoryview(pending), False, carry, start)
            tail = result.tail
            if tail is not None and tail.reason == "bad length":
                # No packet can be found after it: the rest of the stream is counted, not kept.
                rest = len(pending) + sum(len(chunk) for chunk in chunks)
                yield from self._last(result, start, rest, strict)
                return
            used = len(pending) if tail is None else tail.offset
            batch = _without_tail(result)
            _shift(batch, start)
            if strict:
                _raise_first(batch.issues)
            yield batch
            pending = pending[used:]
            start += used
            want = max(batch_bytes, tail.needed) if tail is not None else batch_bytes
        result = self._decode(memoryview(pending), False, carry, start)
        yield from self._last(result, start, len(pending), strict)

    def _last(self, result: StreamResult, start: int, size: int, strict: bool) -> Iterator[StreamResult]:
        """The stream's last batch: `result`, of a batch at `start`, whose tail (if any) runs to
        the end of the stream, `size` bytes after `start`."""
        tail = result.tail
        if tail is not None and tail.available != size - tail.offset:
            tail = tail._replace(available=size - tail.offset)
            result.issues["size"][-1] = tail.available
            result.tail = tail
        _shift(result, start)
        if strict:
            _raise_first(result.issues)
        yield result

    def _frame_types(self, view: memoryview, carry: dict[int, int] | None) -> tuple[Any, ...]:
        """The frames, each packet's type (-1 for none), the packets of no type and for each the
        first type whose condition it meets but whose size it lacks (-1 for none), each type's
        packet offsets or table (or None, see _decoded), and for space packets the sequence
        gaps. In one native pass while each header is in the
        cache when every condition is on an unsigned big-endian field; else the types are
        tested with NumPy over all packets a type at a time."""
        framing = self._framing
        tests = self._tests
        if all(test is not None for test in tests):
            counts = None
            if framing.is_ccsds:
                counts = np.full(2048, -1, dtype=np.int32)
                if carry:
                    counts[list(carry)] = list(carry.values())
            decoders = self._decoders
            in_pass = any(layout is not None for layout in decoders)
            frames, chosen_bytes, (unmatched, misfit), parts, gap_packets, gap_expected = _native._frame_types(
                view, *framing._key(), tests, counts, decoders if in_pass else None  # type: ignore[arg-type]
            )
            (offsets, sizes, tail), heads = framing._frames(frames)
            gaps = _no_gaps()
            if counts is not None:
                if carry is not None:
                    seen = np.flatnonzero(counts >= 0)
                    carry.update(zip(seen.tolist(), counts[seen].tolist()))
                at = np.frombuffer(gap_packets, dtype=np.uint64).astype(np.intp)
                expected = np.frombuffer(gap_expected, dtype=np.uint16)
                found = (heads[at] & 0x3FFF).astype(np.uint16)
                gaps = {
                    "apid": ((heads[at] >> 16) & 0x7FF).astype(np.uint16),
                    "offset": offsets[at],
                    "expected": expected,
                    "found": found,
                    "missing": ((found.astype(np.int32) - expected) % _SEQUENCE_MODULUS).astype(np.uint16),
                }
            chosen = np.frombuffer(chosen_bytes, dtype=np.int32)
            selected: list[Any]
            if in_pass:
                selected = [_decoded(layout, part) if layout is not None else None for layout, part in zip(decoders, parts)]
            else:
                selected = [np.frombuffer(part, dtype=np.uint64) for part in parts]
            return (
                (offsets, sizes, tail),
                heads,
                chosen,
                unmatched.astype(np.intp),
                misfit,
                selected,
                gaps,
            )
        (offsets, sizes, tail), heads = framing._frame(view)
        chosen = np.full(len(offsets), -1, dtype=np.int32)
        misfit = np.full(len(offsets), -1, dtype=np.int32)
        probes = _Probes(view, offsets, sizes, heads)
        for index, packet_type in enumerate(self._types):
            met = packet_type._match(probes)
            met &= chosen < 0
            fits = packet_type._fits(sizes)
            chosen[met & fits] = index
            misfit[met & ~fits & (misfit < 0)] = index
        selected = [offsets[chosen == index] for index in range(len(self._types))]
        gaps = _no_gaps()
        if framing.is_ccsds:
            apid = (heads >> 16).astype(np.uint16) & 0x7FF
            sequence = heads.astype(np.uint16) & 0x3FFF
            gaps = _gaps(offsets, apid, sequence, carry)
        unmatched = np.flatnonzero(chosen < 0)
        return (offsets, sizes, tail), heads, chosen, unmatched, misfit[unmatched], selected, gaps

    def _decode(
        self, view: memoryview, strict: bool, carry: dict[int, int] | None, start: int = 0
    ) -> StreamResult:
        """Decodes a buffer; with `carry`, each APID's last sequence count before it (which the
        gaps start from), updated to the buffer's last counts. `start` is the stream offset of
        the buffer's first byte, which messages that name a packet's offset count from."""
        (offsets, sizes, tail), heads, chosen, unmatched, misfit, selected, gaps = self._frame_types(view, carry)

        issues = _Issues()
        lone = unmatched[misfit < 0]
        issues.add(offsets[lone], sizes[lone], "", "no type", "no type matches the packet")
        for index, packet_type in enumerate(self._types):
            unfit = unmatched[misfit == index]
            if len(unfit):
                needs = "is" if packet_type.is_fixed else "needs at least"
                message = np.strings.add(
                    sizes[unfit].astype(_STRING),
                    f" bytes, type {packet_type.name!r} {needs} {packet_type._min_bytes}",
                )
                issues.add(offsets[unfit], sizes[unfit], packet_type.name, "size", message)
        if tail is not None:
            if tail.reason == "truncated":
                message = f"truncated: {tail.available} of {tail.needed} bytes"
            else:
                message = f"the length field gives a packet of {tail.needed} bytes, shorter than its header"
            issues.add(np.array([tail.offset]), np.array([tail.available]), "", tail.reason, message)
        tables = {}
        for index, packet_type in enumerate(self._types):
            if packet_type.is_fixed:
                part = selected[index]
                if isinstance(part, dict):
                    table = part
                else:
                    table = _table(packet_type, view, offsets[chosen == index] if part is None else part, issues)
                kept = np.broadcast_to(np.uint64(packet_type.layout.size_bytes), (len(table["offset"]),))
            else:
                mine = chosen == index
                table, kept = _variable.decode(packet_type, view, offsets[mine], sizes[mine], issues, start)
            if self._times[index]:
                table, kept = _timefields.stream_table(self._times[index], table, kept, packet_type.name, issues)
            tables[packet_type.name] = table
            if packet_type._check is not None:
                _check(packet_type, view, table, kept, issues)
        if strict:
            issues.raise_first()
        packets: dict[str, np.ndarray] = {"offset": offsets, "size": sizes, "type": chosen}
        if self._framing.is_ccsds:
            # Each head's two halves, read in place as uint16 (one pass each, no temporaries).
            halves = heads.view(np.uint16).reshape(-1, 2)
            high, low = (1, 0) if sys.byteorder == "little" else (0, 1)
            packets["apid"] = np.bitwise_and(halves[:, high], np.uint16(0x7FF))
            packets["sequence_count"] = np.bitwise_and(halves[:, low], np.uint16(0x3FFF))
        return StreamResult(
            tables, packets, issues.table(), tail, gaps, tuple(t.name for t in self._types)
        )


def _in_pass(packet_type: PacketType) -> bool:
    """Whether a type's packets are decoded in the dispatch pass, a block of the buffer at a time
    while it is in the cache: a fixed-size type without text fields (whose columns the pass
    fills without the interpreter's string allocators)."""
    layout = packet_type.layout
    return layout is not None and all(form != "t" for _, _, form in _columns._plan(layout)[0])


def _decoded(layout: Any, part: tuple[int, bool, np.ndarray, tuple[np.ndarray, ...]]) -> dict[str, np.ndarray] | None:
    """The table of a type decoded in the dispatch pass, from the pass's columns (those of
    Layout.unpack_many, handed over without a copy); None if a packet of the type does not
    decode, whose packets are then decoded apart."""
    rows, stopped, offsets, data = part
    if stopped:
        return None
    table: dict[str, np.ndarray]
    if not rows:  # no packets of the type (most of a mission's types, in a batch): no columns given
        table = dict(zip(layout.names, _columns.empty_columns(layout, 0)))
    else:
        plan, _ = _columns._plan(layout)
        table = {}
        given = iter(data)
        for name, (dtype, row, form) in zip(layout.names, plan):
            table[name] = next(given) if dtype.itemsize * row else np.empty((rows, row) if form == "b" else rows, dtype=dtype)
    table["offset"] = offsets
    return table


def _packet_stream(types: tuple[PacketType, ...], framing: Framing) -> PacketStream:
    return PacketStream(types, framing=framing)


def _table(
    packet_type: PacketType, view: memoryview, offsets: np.ndarray, issues: _Issues
) -> dict[str, np.ndarray]:
    """The type's packets at `offsets` decoded; one that does not decode goes to the issues and
    the rest are decoded on."""
    layout = packet_type.layout
    parts: list[dict[str, np.ndarray]] = []
    kept: list[np.ndarray] = []
    rest = np.ascontiguousarray(offsets)
    while True:
        try:
            parts.append(_decode(layout, view, rest))
            kept.append(rest)
            break
        except _Undecodable as failure:
            at = failure.record
            parts.append(_decode(layout, view, rest[:at]))
            kept.append(rest[:at])
            issues.add(
                rest[at : at + 1], np.array([layout.size_bytes]), packet_type.name, "undecodable", str(failure)
            )
            rest = rest[at + 1 :]
    table = parts[0] if len(parts) == 1 else {
        name: np.concatenate([part[name] for part in parts]) for name in layout.names
    }
    table["offset"] = np.concatenate(kept) if len(kept) > 1 else kept[0].copy()
    return table


def _check(
    packet_type: PacketType, view: memoryview, table: dict[str, Any], sizes: np.ndarray, issues: _Issues
) -> None:
    """The check field of each of the type's decoded packets, tested in one native pass: the
    table gets a check_ok column, and each packet that fails goes to the issues."""
    kind, field, field_byte, from_end = packet_type._check  # type: ignore[misc]
    offsets = np.ascontiguousarray(table["offset"], dtype=np.uint64)
    at: Any = np.ascontiguousarray(sizes - np.uint64(field_byte)) if from_end else field_byte
    computed_bytes, ok_bytes = _native._check(view, offsets, at, kind)
    computed = np.frombuffer(computed_bytes, dtype=np.uint16)
    ok = np.frombuffer(ok_bytes, dtype=np.bool_)
    table["check_ok"] = ok
    bad = np.flatnonzero(~ok)
    if len(bad):
        held = np.asarray(table[field])[bad].tolist()
        messages = np.array(
            [
                f"check field fails: {field!r} holds 0x{int(value):04X}, the {kind} of the bytes before it is "
                f"0x{int(want):04X}"
                for value, want in zip(held, computed[bad].tolist())
            ],
            dtype=_STRING,
        )
        issues.add(offsets[bad], sizes[bad], packet_type.name, "check", messages)


def _raise_first(issues: dict[str, np.ndarray]) -> None:
    """Raises the first of a table of issues as decode's strict mode does."""
    if len(issues["offset"]):
        type_name = str(issues["type"][0])
        named = f"type {type_name!r}" if type_name else "no type"
        message = str(issues["message"][0])
        if issues["kind"][0] == _variable.BAD_FIELD:  # its message names the packet already
            raise ValueError(message)
        raise ValueError(f"Packet at byte {int(issues['offset'][0])} ({named}): {message}")


def _chunks(source: Any, batch_bytes: int) -> Iterator[memoryview]:
    """The bytes of a source (see PacketStream.decode_chunks) as chunks."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as file:
            yield from _chunks(file, batch_bytes)
        return
    if isinstance(source, (bytes, bytearray, memoryview, np.ndarray)):
        whole = _columns._buffer(source)
        for at in range(0, len(whole), batch_bytes):
            yield whole[at : at + batch_bytes]
        return
    read = getattr(source, "read", None)
    if callable(read):
        while True:
            chunk = read(batch_bytes)
            if chunk is None:
                raise ValueError("the file gave no bytes (a non-blocking file with none ready?)")
            if not chunk:
                return
            yield _chunk(chunk, "read()")
    try:
        iterator = iter(source)
    except TypeError:
        raise TypeError(
            f"source must be a path, a binary file, an iterable of bytes-like chunks or a "
            f"bytes-like object, not {type(source).__name__}"
        ) from None
    for index, chunk in enumerate(iterator):
        yield _chunk(chunk, f"chunk {index}")


def _chunk(chunk: Any, what: str) -> memoryview:
    if isinstance(chunk, str):
        raise TypeError(f"{what} is a str, not bytes-like (open files in binary mode)")
    try:
        return _columns._buffer(chunk)
    except TypeError:
        raise TypeError(f"{what} must be bytes-like, not {type(chunk).__name__}") from None
    except ValueError as error:
        raise ValueError(f"{what}: {error}") from None


def _without_tail(result: StreamResult) -> StreamResult:
    """A batch's result without its tail, which the next batch reads again."""
    if result.tail is not None:
        keep = result.issues["offset"] != result.tail.offset
        keep |= result.issues["kind"] != result.tail.reason
        result.issues = {name: column[keep] for name, column in result.issues.items()}
        result.tail = None
    return result


def _shift(result: StreamResult, start: int) -> None:
    """Makes a batch's offsets the stream's: `start` is the stream offset of its first byte."""
    if not start:
        return
    base = np.uint64(start)
    for table in result.tables.values():
        table["offset"] = table["offset"] + base
    result.packets["offset"] = result.packets["offset"] + base
    result.issues["offset"] = result.issues["offset"] + base
    result.gaps["offset"] = result.gaps["offset"] + base
    if result.tail is not None:
        result.tail = result.tail._replace(offset=result.tail.offset + start)


class _Issues:
    """The issues found, in chunks of arrays: a stream may hold many packets of no type."""

    def __init__(self) -> None:
        self.chunks: list[tuple[np.ndarray, np.ndarray, str, str, Any]] = []

    def add(self, offsets: np.ndarray, sizes: np.ndarray, type_name: str, kind: str, message: Any) -> None:
        """Packets at `offsets` of `sizes` bytes, with one message for all or one each."""
        if len(offsets):
            self.chunks.append((offsets.astype(np.uint64), sizes.astype(np.uint64), type_name, kind, message))

    def raise_first(self) -> None:
        if not self.chunks:
            return
        first = min(self.chunks, key=lambda chunk: int(chunk[0].min()))
        at = int(np.argmin(first[0]))
        offset, type_name, message = int(first[0][at]), first[2], first[4]
        if not isinstance(message, str):
            message = str(message[at])
        if first[3] == _variable.BAD_FIELD:  # its message names the packet already
            raise ValueError(message)
        named = f"type {type_name!r}" if type_name else "no type"
        raise ValueError(f"Packet at byte {offset} ({named}): {message}")

    def table(self) -> dict[str, np.ndarray]:
        def joined(part: int, dtype: Any) -> np.ndarray:
            pieces = [np.broadcast_to(np.asarray(chunk[part], dtype=dtype), len(chunk[0])) for chunk in self.chunks]
            return np.concatenate(pieces) if pieces else np.empty(0, dtype=dtype)

        offsets = joined(0, np.uint64)
        order = np.argsort(offsets, kind="stable")
        return {
            "offset": offsets[order],
            "size": joined(1, np.uint64)[order],
            "type": joined(2, _STRING)[order],
            "kind": joined(3, _STRING)[order],
            "message": joined(4, _STRING)[order],
        }


def _no_gaps() -> dict[str, np.ndarray]:
    return {
        "apid": np.empty(0, dtype=np.uint16),
        "offset": np.empty(0, dtype=np.uint64),
        "expected": np.empty(0, dtype=np.uint16),
        "found": np.empty(0, dtype=np.uint16),
        "missing": np.empty(0, dtype=np.uint16),
    }


def _gaps(
    offsets: np.ndarray, apid: np.ndarray, sequence: np.ndarray, carry: dict[int, int] | None = None
) -> dict[str, np.ndarray]:
    """Where an APID's sequence count does not follow the one of its packet before. With
    `carry`, each APID's last count before these packets, which is updated to their last."""
    if carry is not None:
        if carry:
            # The counts carried go first: a gap is reported at the packet after it, never at a
            # carried count, so their offsets are never read.
            before = np.array(sorted(carry.items()), dtype=np.uint16).reshape(-1, 2)
            apid = np.concatenate([before[:, 0], apid])
            sequence = np.concatenate([before[:, 1], sequence])
            offsets = np.concatenate([np.zeros(len(before), dtype=np.uint64), offsets])
        last = len(apid) - 1 - np.unique(apid[::-1], return_index=True)[1]
        carry.update(zip(apid[last].tolist(), sequence[last].tolist()))
    order = np.argsort(apid, kind="stable")
    apids, counts, places = apid[order], sequence[order], offsets[order]
    same = apids[1:] == apids[:-1]
    expected = (counts[:-1] + 1) % _SEQUENCE_MODULUS
    jump = same & (counts[1:] != expected)
    after = np.flatnonzero(jump) + 1
    found = counts[after]
    expected = expected[jump]
    by_offset = np.argsort(places[after], kind="stable")
    return {
        "apid": apids[after][by_offset],
        "offset": places[after][by_offset],
        "expected": expected[by_offset].astype(np.uint16),
        "found": found[by_offset],
        "missing": ((found.astype(np.int32) - expected) % _SEQUENCE_MODULUS)[by_offset].astype(np.uint16),
    }
