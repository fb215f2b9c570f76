"""CCSDS time codes as fields of a Layout or a packet type, read and written as ``datetime64[ns]``.

A time field is held by the native layout as a binary field of the code's bytes (big-endian, as
the codes are); the whole column of codes then becomes times at once by the exact integer
arithmetic of ``bitloom_layout.timecode``, and times become codes by its inverse here.

- ``{"name": n, "encoding": "cds", "day_bits": 16, "sub_ms_bits": 0, "epoch": "tai", "utc": False}``:
  the day-segmented code (16- or 24-bit day, 32-bit milliseconds of day, 0, 16 (microseconds) or
  32 (picoseconds) bits of sub-millisecond), its P-field implied.
- ``{"name": n, "encoding": "cuc", "coarse_octets": 4, "fine_octets": 2, "p_field": False, ...}``:
  the unsegmented code (1 to 7 octets of seconds, 0 to 6 of binary fraction), with
  ``p_field`` led by its P-field (and the extension octet when the counts need it), which
  unpacking checks and packing writes: time code id 1 for the ``"tai"`` epoch, else 2.

``bits`` is derived (and checked if given); ``offset_bits`` places the field as any other.
Writing rounds a time to the nearest step of the code (ties up): a millisecond, a microsecond
or a picosecond of CDS, 2**-8k seconds of CUC with k fine octets. A time before the epoch,
beyond the code's range or NaT is refused.
"""

from __future__ import annotations

import datetime as _dt
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from bitloom_layout import _columns, _native, timecode

ENCODINGS = ("cds", "cuc")
_NS = 1_000_000_000
_DAY_S = 86_400
_INT64_MAX = (1 << 63) - 1
KEYS = {
    "cds": ("name", "encoding", "bits", "offset_bits", "day_bits", "sub_ms_bits", "epoch", "utc"),
    "cuc": ("name", "encoding", "bits", "offset_bits", "coarse_octets", "fine_octets", "p_field", "epoch", "utc"),
}
# The step of a CDS code's sub-millisecond field, in nanoseconds, by its bits.
_CDS_STEP = {0: 1_000_000, 16: 1_000, 32: 1}
_HEX = np.array([f"0x{byte:02X}" for byte in range(256)], dtype=np.dtypes.StringDType())


def is_time(field: Mapping[str, Any]) -> bool:
    """Whether a field dict is of a time code."""
    encoding = field.get("encoding")
    return isinstance(encoding, str) and len(encoding) == 3 and encoding.lower() in ENCODINGS


def _option(field: Mapping[str, Any], key: str, default: int, allowed: tuple[int, ...], what: str) -> int:
    value = field.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what}: {key} must be an integer, not {type(value).__name__}")
    if int(value) not in allowed:
        choices = ", ".join(map(str, allowed[:-1])) + f" or {allowed[-1]}"
        raise ValueError(f"{what}: {key} must be {choices}, got {value}")
    return int(value)


def _flag(field: Mapping[str, Any], key: str, what: str) -> bool:
    value = field.get(key, False)
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}: {key} must be True or False, not {type(value).__name__}")
    return bool(value)


def _epoch_name(value: Any, what: str) -> str:
    """An epoch as the field keeps it: a name lower-cased, or a date as ISO text to the ns."""
    if isinstance(value, str) and value.strip().lower() in ("tai", "gps", "j2000", "unix"):
        return value.strip().lower()
    if isinstance(value, _dt.datetime) and value.tzinfo is not None:
        value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    try:
        moment = timecode.epoch(value)
    except ValueError:
        raise ValueError(f"{what}: epoch {value!r}: tai, gps, j2000, unix, a date or a datetime64") from None
    if np.isnat(moment):
        raise ValueError(f"{what}: epoch is NaT")
    return str(moment)


class TimeCode:
    """One time field: its normalised dict, the binary field that holds it natively, and the
    conversions of whole columns of its bytes to times and back."""

    __slots__ = ("field", "name", "octets", "prefix", "epoch", "utc", "kind", "counts", "_epoch_ns", "_limit_s")

    def __init__(self, given: Mapping[str, Any]) -> None:
        name = given.get("name")
        if not isinstance(name, str):
            raise TypeError(f"every field needs a 'name' (a str), got {name!r}")
        what = f"Field {name!r}"
        kind = str(given["encoding"]).lower()
        known = KEYS[kind]
        for key in given:
            if key not in known:
                raise ValueError(
                    f"{what}: unknown key {key!r} (a {kind} time field takes "
                    f"{', '.join(repr(k) for k in known if k not in ('bits', 'offset_bits'))}, "
                    f"and optionally 'bits' and 'offset_bits')"
                )
        epoch = _epoch_name(given.get("epoch", "tai"), what)
        utc = _flag(given, "utc", what)
        if utc and epoch not in ("tai", "gps"):
            raise ValueError(f"{what}: utc=True takes times of the tai and gps epochs to UTC; epoch {epoch!r} counts UTC already")
        field: dict[str, Any] = {"name": name, "encoding": kind}
        if kind == "cds":
            day_bits = _option(given, "day_bits", 16, (16, 24), what)
            sub_ms_bits = _option(given, "sub_ms_bits", 0, (0, 16, 32), what)
            self.counts = (day_bits, sub_ms_bits)
            prefix = b""
            octets = day_bits // 8 + 4 + sub_ms_bits // 8
            field.update(bits=8 * octets, day_bits=day_bits, sub_ms_bits=sub_ms_bits)
        else:
            coarse = _option(given, "coarse_octets", 4, tuple(range(1, 8)), what)
            fine = _option(given, "fine_octets", 2, tuple(range(7)), what)
            p_field = _flag(given, "p_field", what)
            self.counts = (coarse, fine)
            prefix = _p_field(coarse, fine, epoch) if p_field else b""
            octets = len(prefix) + coarse + fine
            field.update(bits=8 * octets, coarse_octets=coarse, fine_octets=fine, p_field=p_field)
        field.update(epoch=epoch, utc=utc)
        if "bits" in given:
            bits = given["bits"]
            if isinstance(bits, bool) or not isinstance(bits, (int, np.integer)) or bits != field["bits"]:
                raise ValueError(f"{what}: bits {bits!r} is not the code's size of {field['bits']} bits")
        if "offset_bits" in given:
            field["offset_bits"] = given["offset_bits"]
        self.field = field
        self.name = name
        self.kind = kind
        self.octets = octets
        self.prefix = np.frombuffer(prefix, dtype=np.uint8)
        self.epoch = epoch
        self.utc = utc
        self._epoch_ns = int(timecode.epoch(epoch).astype(np.int64))
        # The most seconds after the epoch that datetime64[ns] holds.
        self._limit_s = min((_INT64_MAX - self._epoch_ns) // _NS, _INT64_MAX // _NS) - 1

    def binary(self) -> dict[str, Any]:
        """The native field that holds the code's bytes."""
        native = {"name": self.name, "encoding": "binary", "bits": 8 * self.octets}
        if "offset_bits" in self.field:
            native["offset_bits"] = self.field["offset_bits"]
        return native

    # ---- codes to times --------------------------------------------------------------------------

    def decode(self, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray | None, str]:
        """The times of a column of codes (a 2-D uint8 array, a code a row) and which rows do
        not decode (None when all do), with what is wrong with them (NaT there)."""
        start = len(self.prefix)
        fault: np.ndarray | None = None
        message = ""
        if start:
            fault = np.any(rows[:, :start] != self.prefix, axis=1)
            message = f"the P-field is not the field's {_hex(self.prefix)}"
        if self.kind == "cds":
            day_octets = self.counts[0] // 8
            high = timecode._big_endian(rows, 0, day_octets)
            limit = (self._limit_s - (1 << 32) // 1000 - 1) // _DAY_S  # and up to 2**32 ms of day
        else:
            high = timecode._big_endian(rows, start, self.counts[0])
            limit = self._limit_s
        beyond = high > np.uint64(limit)
        if beyond.any():
            fault = beyond if fault is None else fault | beyond
            message = message or "the time is beyond the range of datetime64[ns]"
        if fault is not None and not fault.any():
            fault = None
        if fault is not None:
            rows = rows.copy()
            rows[fault] = 0
            rows[fault, :start] = self.prefix
        times = self._times(rows, start)
        if fault is not None:
            times[fault] = np.datetime64("NaT", "ns")
        return times, fault, message

    def _times(self, rows: np.ndarray, start: int) -> np.ndarray:
        if self.kind == "cds":
            day_bits, sub_ms_bits = self.counts
            return timecode.cds_bytes(rows, day_bits=day_bits, sub_ms_bits=sub_ms_bits, epoch=self.epoch, utc=self.utc)
        coarse, fine = self.counts
        return timecode.cuc_bytes(
            rows[:, start:], coarse_octets=coarse, fine_octets=fine, epoch=self.epoch, utc=self.utc
        )

    def messages(self, rows: np.ndarray, fault: np.ndarray, message: str) -> Any:
        """The error of each faulty row, naming the field (and the P-field it has)."""
        text = np.full(int(fault.sum()), f"Field {self.name!r}: ", dtype=np.dtypes.StringDType())
        start = len(self.prefix)
        if not start:
            return np.strings.add(text, message)
        bad = rows[fault]
        wrong = np.any(bad[:, :start] != self.prefix, axis=1)
        found = _HEX[bad[:, 0]]
        for column in range(1, start):
            found = np.strings.add(np.strings.add(found, " "), _HEX[bad[:, column]])
        told = np.strings.add(np.strings.add("the P-field is ", found), f", not the field's {_hex(self.prefix)}")
        return np.strings.add(text, np.where(wrong, told, "the time is beyond the range of datetime64[ns]"))

    def scalar(self, value: bytes) -> np.datetime64:
        """One code's time, as Layout.unpack gives it."""
        rows = np.frombuffer(value, dtype=np.uint8).reshape(1, self.octets)
        times, fault, _message = self.decode(rows)
        if fault is not None:
            raise ValueError(str(self.messages(rows, fault, _message)[0]))
        return times[0]  # type: ignore[no-any-return]

    # ---- times to codes --------------------------------------------------------------------------

    def time(self, value: Any) -> np.datetime64:
        """One value to pack as a datetime64[ns]."""
        if isinstance(value, np.datetime64):
            return value.astype("datetime64[ns]")
        convert = getattr(value, "to_datetime64", None)  # a pandas Timestamp keeps its nanoseconds
        if convert is not None and isinstance(value, _dt.datetime):
            return np.datetime64(convert(), "ns")
        if isinstance(value, _dt.datetime):
            if value.tzinfo is not None:
                value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
            return np.datetime64(value, "ns")
        if isinstance(value, _dt.date):
            return np.datetime64(value, "ns")
        raise TypeError(
            f"Field {self.name!r}: a {self.kind} time field takes a numpy.datetime64 or a "
            f"datetime.datetime, not {type(value).__name__}"
        )

    def times(self, column: Any) -> np.ndarray:
        """A column of values to pack as datetime64[ns]."""
        if isinstance(column, (str, bytes, Mapping)) or not hasattr(column, "__len__"):
            raise TypeError(
                f"Column {self.name!r} must be an array-like of times, not {type(column).__name__}"
            )
        array = np.asarray(column)  # a pandas Series or a list of datetime64 become times here
        if array.dtype.kind == "M" and array.ndim == 1:
            return array.astype("datetime64[ns]")
        values = np.empty(len(column), dtype="datetime64[ns]")
        for record, value in enumerate(column):
            try:
                values[record] = self.time(value)
            except (TypeError, ValueError) as error:
                raise _columns._with_record(error, record) from None
        return values

    def encode(self, times: np.ndarray) -> tuple[np.ndarray, int, str]:
        """The codes of a column of datetime64[ns] (a 2-D uint8 array, a code a row), and the
        first row that has none (-1 if all have) with why."""
        count = len(times)
        rows = np.zeros((count, self.octets), dtype=np.uint8)
        bad = np.isnat(times)
        if bad.any():
            return rows, int(np.argmax(bad)), "NaT is not a time"
        given = times
        if self.utc:
            times = timecode.utc_to_tai(times)
            if self.epoch == "gps":
                times = times - np.timedelta64(int(timecode._GPS_TAI), "s")
        ns = times.astype(np.int64)
        # Seconds and nanoseconds after the epoch apart, so that nothing overflows.
        epoch_s, epoch_ns = divmod(self._epoch_ns, _NS)
        seconds = ns // _NS - epoch_s
        part = ns % _NS - epoch_ns
        seconds = seconds + part // _NS
        part = part % _NS
        if self.kind == "cds":
            step = _CDS_STEP[self.counts[1]]
            steps = (part + step // 2) // step  # to nearest, ties up
            seconds = seconds + steps * step // _NS
            steps = steps % (_NS // step)
            days, second = np.divmod(seconds, _DAY_S)
            top = 1 << self.counts[0]
            values = [(days, self.counts[0] // 8), (second * 1000 + steps * step // 1_000_000, 4)]
            if self.counts[1] == 16:
                values.append((steps % 1000, 2))
            elif self.counts[1] == 32:
                values.append((steps % 1_000_000 * 1000, 4))
            high = days
        else:
            coarse, fine = self.counts
            fraction = _fraction(part.astype(np.uint64), fine)
            carry = fraction >> np.uint64(8 * fine)
            seconds = seconds + carry.astype(np.int64)
            fraction = fraction & np.uint64((1 << (8 * fine)) - 1)
            top = 1 << (8 * coarse)
            values = [(seconds, coarse), (fraction, fine)]
            high = seconds
        before = high < 0
        if before.any():
            at = int(np.argmax(before))
            return rows, at, f"{given[at]} is before the epoch {self.epoch}"
        over = high >= top
        if over.any():
            at = int(np.argmax(over))
            unit = "days" if self.kind == "cds" else "seconds"
            return rows, at, f"{given[at]} is beyond the code's range of {top} {unit} after the epoch {self.epoch}"
        column = 0
        if len(self.prefix):
            rows[:, : len(self.prefix)] = self.prefix
            column = len(self.prefix)
        for value, octets in values:
            value = value.astype(np.uint64)
            for octet in range(octets):
                rows[:, column + octet] = (value >> np.uint64(8 * (octets - 1 - octet))) & np.uint64(0xFF)
            column += octets
        return rows, -1, ""

    def codes(self, times: np.ndarray, records: bool = True) -> np.ndarray:
        """The codes of a column of times, or the error naming the field (and the record)."""
        rows, at, why = self.encode(times)
        if at >= 0:
            lead = f"Record {at}: " if records else ""
            raise ValueError(f"{lead}Field {self.name!r}: {why}")
        return rows


def _fraction(part_ns: np.ndarray, octets: int) -> np.ndarray:
    """Nanoseconds (below 10**9) as a binary fraction of `octets` octets, rounded to nearest, ties
    up, exactly: 2**(8*octets) when it rounds up to a whole second."""
    bits = 8 * octets
    half = np.uint64(_NS // 2)
    if bits <= 32:
        # part * 2**32 < 2**62: exact in 64 bits.
        return (part_ns * np.uint64(1 << bits) + half) // np.uint64(_NS)
    # part * 2**bits = (q * 10**9 + r) * 2**(bits - 32) with q, r of part * 2**32: floors nest.
    q, r = np.divmod(part_ns * np.uint64(1 << 32), np.uint64(_NS))
    shift = np.uint64(1 << (bits - 32))
    return q * shift + (r * shift + half) // np.uint64(_NS)


def _p_field(coarse: int, fine: int, epoch: str) -> bytes:
    """The CUC P-field of these octet counts: time code id 1 (the 1958 TAI epoch) or 2 (an
    agency's epoch), with the extension octet when the counts exceed 4 coarse or 3 fine."""
    code_id = 1 if epoch == "tai" else 2
    first = code_id << 4 | (min(coarse, 4) - 1) << 2 | min(fine, 3)
    if coarse <= 4 and fine <= 3:
        return bytes([first])
    return bytes([0x80 | first, max(coarse - 4, 0) << 5 | max(fine - 3, 0) << 2])


def _hex(prefix: np.ndarray) -> str:
    return " ".join(f"0x{int(byte):02X}" for byte in prefix)


# ---- Layout ---------------------------------------------------------------------------------------


def has_time(fields: Any) -> bool:
    """Whether the fields given to Layout (a sequence of field dicts) include a time field."""
    if isinstance(fields, (str, bytes, Mapping)) or not isinstance(fields, Sequence):
        return False
    return any(isinstance(field, Mapping) and is_time(field) for field in fields)


class TimeFields:
    """The part of a Layout with time fields that is not the native one's: its time fields
    turned to and from times around the native layout of their bytes. A class of its own is
    made for each Layout class (see ``timed``), so a layout without time fields runs no Python
    code of this."""

    __slots__ = ()
    _times: tuple[TimeCode, ...]
    _given: tuple[dict[str, Any], ...]
    _raw: Any
    _hash: int
    _plain: type

    def unpack(self, buffer: Any, offset_bits: Any = 0) -> dict[str, Any]:
        values: dict[str, Any] = super().unpack(buffer, offset_bits)  # type: ignore[misc]
        for code in self._times:
            values[code.name] = code.scalar(values[code.name])
        return values

    def pack(self, values: Any = None, /, **kwargs: Any) -> bytes:
        if isinstance(values, Mapping):
            values = dict(values)
        for code in self._times:
            for given in (values, kwargs):
                if isinstance(given, dict) and code.name in given:
                    given[code.name] = code.codes(np.array([code.time(given[code.name])]), False).tobytes()
        packed: bytes = super().pack(values, **kwargs)  # type: ignore[misc]
        return packed

    def unpack_many(
        self, buffer: Any, *, stride_bytes: int | None = None, offset_bytes: int = 0, count: int | None = None
    ) -> dict[str, np.ndarray]:
        columns = _columns.unpack_many(
            self._raw, buffer, stride_bytes=stride_bytes, offset_bytes=offset_bytes, count=count
        )
        first: tuple[int, str] | None = None
        for code in self._times:
            rows = columns[code.name]
            columns[code.name], fault, message = code.decode(rows)
            if fault is not None:
                record = int(np.argmax(fault))
                if first is None or record < first[0]:
                    first = record, str(code.messages(rows[record : record + 1], fault[record : record + 1], message)[0])
        if first is not None:
            raise ValueError(f"Record {first[0]}: {first[1]}")
        return columns

    def pack_many(self, columns: Any) -> bytes:
        if not isinstance(columns, Mapping):
            raise TypeError(
                f"columns must be a mapping of field names to columns, not {type(columns).__name__}"
            )
        converted = dict(columns)
        for code in self._times:
            if code.name in converted:
                times = code.times(converted[code.name])
                converted[code.name] = code.codes(times)
        return _columns.pack_many(self._raw, converted)

    @property
    def fields(self) -> tuple[dict[str, Any], ...]:
        return tuple(dict(field) for field in self._given)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _native.Layout):
            return NotImplemented
        return isinstance(other, TimeFields) and self._given == other._given

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self) -> int:
        return self._hash

    def __reduce__(self) -> tuple[Any, ...]:
        return (self._plain, (self.fields,))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"a {type(self).__name__} never changes: {name!r} cannot be set")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"a {type(self).__name__} never changes: {name!r} cannot be deleted")

    def __copy__(self) -> Any:
        return self

    def __deepcopy__(self, memo: Any) -> Any:
        return self


_CLASSES: dict[type, type] = {}


def timed(cls: type, fields: list[Any] | tuple[Any, ...]) -> Any:
    """A layout of class `cls` (a Layout class) with time fields: an instance of a subclass that
    converts them, over the native layout of their bytes."""
    made = _CLASSES.get(cls)
    if made is None:
        made = _CLASSES[cls] = type(
            cls.__name__,
            (TimeFields, cls),
            {"__slots__": ("_times", "_given", "_raw", "_hash"), "__module__": cls.__module__,
             "__qualname__": cls.__qualname__, "_plain": cls},
        )
    codes: list[TimeCode] = []
    native: list[Any] = []
    for field in fields:
        if isinstance(field, Mapping) and is_time(field):
            code = TimeCode(field)
            codes.append(code)
            native.append(code.binary())
        else:
            native.append(field)
    layout: Any = _native.Layout.__new__(made, native)
    plain = _native.Layout.fields.__get__(layout)  # type: ignore[attr-defined]
    by_name = {code.name: code.field for code in codes}
    given = tuple(by_name.get(field["name"], field) if field["encoding"] == "binary" else field for field in plain)
    object.__setattr__(layout, "_times", tuple(codes))
    object.__setattr__(layout, "_given", given)
    object.__setattr__(layout, "_raw", _native.Layout(native))
    # Kept: a stream looks its layouts up by hash batch after batch.
    object.__setattr__(layout, "_hash", hash(tuple(tuple(field.items()) for field in given)))
    return layout


# ---- packet streams -------------------------------------------------------------------------------


def stream_columns(packet_type: Any) -> tuple[tuple[str, TimeCode], ...]:
    """The time columns of a packet type's table: a time field's own, a repeated one's list
    column, a group member's "<name>.<member>" list column."""
    layout = packet_type.layout
    if layout is not None:  # a fixed-size type: its Layout knows its time fields
        return tuple((code.name, code) for code in layout._times) if isinstance(layout, TimeFields) else ()
    found: list[tuple[str, TimeCode]] = []
    for field in packet_type._fields:
        if "fields" in field:
            found.extend((f"{field['name']}.{member['name']}", TimeCode(member))
                         for member in field["fields"] if is_time(member))
        elif is_time(field):
            found.append((field["name"], TimeCode({k: v for k, v in field.items() if k != "count"})))
    return tuple(found)


def stream_table(
    times: tuple[tuple[str, TimeCode], ...], table: dict[str, Any], sizes: np.ndarray, type_name: str, issues: Any
) -> tuple[dict[str, Any], np.ndarray]:
    """A type's decoded table with its time columns as datetime64[ns] (Arrow timestamps in list
    columns). A packet whose time does not decode (a P-field that differs, a time beyond
    datetime64[ns]) is left out and reported with kind "undecodable", as unpack words it.
    Returns the table and the sizes of the packets it keeps."""
    import pyarrow as pa  # type: ignore[import-untyped]

    dropped = np.zeros(len(table["offset"]), dtype=bool)
    for name, code in times:
        column = table[name]
        listed = isinstance(column, (pa.Array, pa.ChunkedArray))
        if listed:
            flat = column.flatten()
            data = np.frombuffer(flat.buffers()[1], dtype=np.uint8)
            start = flat.offset * code.octets
            rows = data[start : start + len(flat) * code.octets].reshape(len(flat), code.octets)
        else:
            rows = column
        decoded, fault, message = code.decode(rows)
        if listed:
            bounds = np.asarray(column.offsets)
            table[name] = pa.LargeListArray.from_arrays(pa.array(bounds - bounds[0]), pa.array(decoded))
        else:
            table[name] = decoded
        if fault is None:
            continue
        bad = np.flatnonzero(fault)
        words = code.messages(rows, fault, message)
        if listed:
            bounds = np.asarray(column.offsets)
            packets = np.searchsorted(bounds[1:] - bounds[0], bad, side="right")
        else:
            packets = bad
        packets, first = np.unique(packets, return_index=True)
        fresh = ~dropped[packets]
        packets, first = packets[fresh], first[fresh]
        issues.add(table["offset"][packets], sizes[packets], type_name, "undecodable", words[first])
        dropped[packets] = True
    if not dropped.any():
        return table, sizes
    keep = ~dropped
    mask = pa.array(keep)
    kept = {
        name: column.filter(mask) if isinstance(column, (pa.Array, pa.ChunkedArray)) else column[keep]
        for name, column in table.items()
    }
    return kept, sizes[keep]
