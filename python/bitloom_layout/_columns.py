"""Bulk decoding: a buffer of records into one NumPy array per field, and back.

The native loops (bitloom_layout._native) fill arrays allocated here, seen through the buffer
protocol, with the interpreter lock released. This module picks each column's dtype from the
native plan, checks the geometry of the buffer, converts columns for packing, and words the
errors: a loop that stops names only the record and the field, and the message is then the one
Layout.unpack or Layout.pack gives for that record.
"""

from __future__ import annotations

import difflib
import operator
import re
from collections.abc import Mapping
from typing import Any

import numpy as np

from bitloom_layout import _native

_STRING = np.dtypes.StringDType()


def _index(value: Any, what: str) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if number < 0:
        raise ValueError(f"{what} must not be negative, got {number}")
    return number


def _geometry(
    layout: Any, view: memoryview, stride_bytes: Any, offset_bytes: Any, count: Any
) -> tuple[int, int, int]:
    size = layout.size_bytes
    stride = size if stride_bytes is None else _index(stride_bytes, "stride_bytes")
    if stride < size:
        raise ValueError(f"stride_bytes {stride} is less than the layout's size of {size} bytes")
    offset = _index(offset_bytes, "offset_bytes")
    available = view.nbytes - offset
    if available < 0:
        raise ValueError(f"offset_bytes {offset} is past the end of a buffer of {view.nbytes} bytes")
    if count is None:
        if stride == 0:
            raise ValueError("a layout of 0 bytes needs count: the buffer does not tell it")
        records, rest = divmod(available, stride)
        if rest:
            raise ValueError(
                f"buffer of {available} bytes from offset_bytes {offset} does not end on a record "
                f"boundary: records are {stride} bytes, {rest} bytes are left over "
                f"(pass count to read fewer records)"
            )
        return offset, stride, records
    records = _index(count, "count")
    needed = (records - 1) * stride + size if records else 0
    if needed > available:
        raise ValueError(
            f"{records} records of {stride} bytes need {needed} bytes from offset_bytes "
            f"{offset}, the buffer has {available}"
        )
    return offset, stride, records


def _holds_objects(format: str) -> bool:
    """Whether a buffer format holds Python objects ('O' anywhere, field names skipped), as the
    native check has it: the bytes of such a buffer are object addresses."""
    return "O" in format and "O" in re.sub(r":[^:]*:", "", format)


def _buffer(buffer: Any) -> memoryview:
    try:
        view = memoryview(buffer)
    except TypeError:
        raise TypeError(
            f"buffer must support the buffer protocol, not {type(buffer).__name__}"
        ) from None
    if _holds_objects(view.format):
        raise TypeError(
            f"buffer holds Python objects (buffer format {view.format!r}), not plain data"
        )
    if not view.c_contiguous:
        raise ValueError("buffer must be C-contiguous")
    return view.cast("B") if view.ndim != 1 or view.format != "B" else view


def _with_record(error: Exception, record: int) -> Exception:
    """The error of one record's unpack or pack, its message led by the record's index.
    Running out of memory or stack is no fault of the record: such errors pass as they are."""
    if isinstance(error, (MemoryError, RecursionError)):
        return error
    message = f"Record {record}: {error}"
    try:
        return type(error)(message)
    except TypeError:  # an exception type that takes more than a message
        return ValueError(message)


def _unpack_error(
    layout: Any, view: memoryview, offset: int, stride: int, record: int, field: int
) -> Exception:
    start = offset + record * stride
    try:
        layout.unpack(view[start : start + layout.size_bytes])
    except Exception as error:
        return _with_record(error, record)
    return ValueError(f"Record {record}: Field {layout.names[field]!r} cannot be decoded")


_Plan = tuple[tuple[tuple[np.dtype[Any], int, str], ...], tuple[np.ndarray, ...]]
_PLANS: dict[Any, _Plan] = {}
_PLANS_KEPT = 256


def _plan(layout: Any) -> _Plan:
    """The column plan of a layout with its dtypes made, and its columns of no records: kept for
    the layouts used last (up to _PLANS_KEPT), since a stream decodes the same types batch after
    batch, and many of a mission's types have no packets in a given batch."""
    found = _PLANS.get(layout)
    if found is None:
        plan = tuple((np.dtype(dtype), row, form) for dtype, row, form in _native._column_plan(layout))
        found = plan, tuple(np.empty((0, row) if form == "b" else 0, dtype=dtype) for dtype, row, form in plan)
        if len(_PLANS) >= _PLANS_KEPT:
            _PLANS.clear()
        _PLANS[layout] = found
    return found


def empty_columns(layout: Any, count: int) -> list[np.ndarray]:
    """The columns the native loops fill with `count` records of the layout, in field order."""
    plan, none = _plan(layout)
    if not count:
        return [column.view() for column in none]  # arrays of their own over no memory
    return [np.empty((count, row) if form == "b" else count, dtype=dtype) for dtype, row, form in plan]


def unpack_many(
    layout: Any,
    buffer: Any,
    *,
    stride_bytes: int | None = None,
    offset_bytes: int = 0,
    count: int | None = None,
) -> dict[str, np.ndarray]:
    view = _buffer(buffer)
    offset, stride, records = _geometry(layout, view, stride_bytes, offset_bytes, count)
    columns = empty_columns(layout, records)
    stop = _native._unpack_columns(layout, view, offset, stride, records, columns)
    if stop is not None:
        raise _unpack_error(layout, view, offset, stride, *stop)
    return dict(zip(layout.names, columns))


def _item(column: Any, record: int) -> Any:
    """One record's value of a column, as Layout.pack takes it. An array (a row of a binary
    column) goes as it is: Layout.pack reads it through its buffer, and refuses one it has no
    buffer for (tobytes() would give a StringDType array's internal string records)."""
    value = column[record]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _record(columns: Mapping[str, Any], names: list[str], record: int) -> dict[str, Any]:
    return {name: _item(columns[name], record) for name in names}


def _pack_error(
    layout: Any, columns: Mapping[str, Any], names: list[str], record: int, field: int
) -> Exception:
    try:
        layout.pack(_record(columns, names, record))
    except Exception as error:
        return _with_record(error, record)
    return ValueError(f"Record {record}: Field {names[field]!r}: value refused")


def _pack_each(layout: Any, columns: Mapping[str, Any], names: list[str], count: int) -> bytes:
    """Record by record, for columns the native loop cannot take as they are (object arrays,
    booleans, ragged binary values): the result and every error are Layout.pack's."""
    packed = []
    for record in range(count):
        try:
            packed.append(layout.pack(_record(columns, names, record)))
        except Exception as error:
            raise _with_record(error, record) from None
    return b"".join(packed)


def _numbers(column: Any, count: int) -> np.ndarray | None:
    array = np.asarray(column)
    if array.ndim != 1 or len(array) != count or array.dtype.kind not in "iuf":
        return None
    return array


def _binary_value(value: Any) -> bytes | bytearray | None:
    """A binary field's value as the bytes Layout.pack takes from it, or None for a value only
    Layout.pack can judge (it refuses a number or a str with a TypeError naming the field and
    the bytes it takes). Only types whose bytes are known here are taken: bytes(value) would
    read a NumPy integer as a count of zero bytes to allocate."""
    kind = type(value)
    if kind is bytes or kind is bytearray:
        return value
    if kind is memoryview or kind is np.ndarray:  # a row, of any element type
        try:
            view = memoryview(value)  # the buffer Layout.pack copies, or its error
        except (TypeError, ValueError, BufferError):
            return None
        return None if _holds_objects(view.format) else view.tobytes()
    if kind is list or kind is tuple:  # of integers 0 to 255
        try:
            return bytes(value)
        except (TypeError, ValueError):
            return None
    return None


def _source(column: Any, row: int, form: str, count: int) -> Any:
    """The column in the form the native loop takes, or None when only Layout.pack can tell."""
    if form == "t":
        # Text goes to the native loop as a StringDType array, which hands it every text in
        # UTF-8. Anything but str (a missing value, a str subclass, another type) is left to
        # Layout.pack.
        if isinstance(column, np.ndarray) and column.ndim == 1:
            if column.dtype.kind == "U":
                return ("T", column.astype(_STRING))
            if column.dtype.kind == "T" and not hasattr(column.dtype, "na_object"):
                return ("T", column)
        values = list(column)
        if not all(type(value) is str for value in values):
            return None
        try:
            return ("T", np.array(values, dtype=_STRING))
        except (UnicodeError, ValueError):  # a lone surrogate: Layout.pack words the error
            return None
    if form == "b":
        array = np.asarray(column) if isinstance(column, np.ndarray) else None
        if array is not None and array.dtype == np.uint8 and array.shape == (count, row):
            return ("b", np.ascontiguousarray(array))
        rows = np.zeros((count, row), dtype=np.uint8)
        for record, value in enumerate(column):
            data = _binary_value(value)
            if data is None or len(data) > row:
                return None
            if data:
                rows[record, row - len(data) :] = np.frombuffer(data, dtype=np.uint8)
        return ("b", rows)
    array = _numbers(column, count)
    if array is None:
        return None
    if array.dtype.kind == "f" and form != "f":
        return None  # Layout.pack refuses a float for an integer field
    if form == "f" and (array.dtype.kind != "f" or array.dtype.itemsize not in (2, 4, 8)):
        # An integer, or a float wider than a double (longdouble), as Layout.pack takes it: the
        # nearest double (beyond the range of one, an infinity, without a warning).
        with np.errstate(over="ignore"):
            array = array.astype(np.float64)
    # Any integer or float type in native byte order, aligned: the native loop checks each value
    # as Layout.pack does, and copies a float of the field's own format bit for bit.
    array = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
    if not array.flags.aligned:  # a view of a buffer at an odd offset
        array = array.copy()
    return (array.dtype.str[1:], array)


def pack_many(layout: Any, columns: Any) -> bytes:
    if not isinstance(columns, Mapping):
        raise TypeError(
            f"columns must be a mapping of field names to columns, not {type(columns).__name__}"
        )
    names = list(layout.names)
    known = set(names)
    for name in columns:
        if name not in known:
            close = difflib.get_close_matches(str(name), names, n=1)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise ValueError(f"Unknown field {name!r}: the layout has no field of that name{hint}")
    count = 0
    for position, name in enumerate(names):
        if name not in columns:
            raise ValueError(f"Missing column for field {name!r}")
        try:
            length = len(columns[name])
        except TypeError:
            raise TypeError(
                f"Column {name!r} must be an array-like with a length, "
                f"not {type(columns[name]).__name__}"
            ) from None
        if position == 0:
            count = length
        elif length != count:
            raise ValueError(
                f"Column {name!r} holds {length} values, column {names[0]!r} {count}: "
                f"every column needs one value per record"
            )
    try:
        plan = _native._column_plan(layout)
        sources = []
        for name, (_dtype, row, form) in zip(names, plan):
            source = _source(columns[name], row, form, count)
            if source is None:
                return _pack_each(layout, columns, names, count)
            sources.append(source)
        packed = _native._pack_columns(layout, count, sources)
        if isinstance(packed, tuple):
            raise _pack_error(layout, columns, names, *packed)
        return packed
    except TypeError as error:
        raise _with_cast_hint(error, columns) from None


def _with_cast_hint(error: TypeError, columns: Mapping[str, Any]) -> TypeError:
    """A float column refused by an integer field: the message says how to cast it."""
    found = re.search(r"Field '(.*?)': an integer field takes an int", str(error))
    if found is None:
        return error
    name = found.group(1)
    column = columns.get(name)
    if isinstance(column, np.ndarray) and column.dtype.kind == "f":
        return TypeError(
            f"{error}; column {name!r} is {column.dtype}: round it and cast it to an "
            f"integer dtype first, e.g. np.rint(column).astype(np.int64)"
        )
    return error
