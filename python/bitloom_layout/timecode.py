"""CCSDS time codes (CCSDS 301.0) as ``datetime64[ns]`` columns, by exact integer arithmetic.

- ``cuc(coarse, fine, fine_octets=...)``: the unsegmented code from its two fields, decoded
  columns of a Layout; ``cuc_bytes(data, ...)`` from the code's bytes (a binary column, one row
  per packet), its P-field explicit (the first octet, with its extension octet) or implied.
- ``cds(day, ms, sub_ms, sub_ms_bits=...)``: the day-segmented code from its fields (16- or
  24-bit day, 32-bit milliseconds of day, 0, 16 (microseconds) or 32 (picoseconds) bits of
  sub-millisecond); ``cds_bytes(data, ...)`` from its bytes.
- ``scaled(raw, scale, offset)``: ``raw * scale + offset`` seconds after an epoch.

Rounding: a fine time of k octets counts units of 2**-8k seconds; it becomes nanoseconds as
``round(fine * 10**9 / 2**(8k))``, ties away from zero, exactly (never through a float).
Picoseconds become nanoseconds the same way. Nothing is ever rounded to the millisecond.

Epochs: ``"tai"`` (1958-01-01, the CCSDS epoch), ``"gps"`` (1980-01-06), ``"j2000"``
(2000-01-01T12:00:00), ``"unix"`` (1970-01-01) or any date or ``numpy.datetime64``.

Leap seconds: a time code counts elapsed seconds; by default (``utc=False``) the result is the
epoch's calendar date plus those seconds, which for the TAI and GPS epochs is a reading on the
TAI (or GPS) scale. With ``utc=True`` (TAI and GPS epochs only) the leap seconds since the
epoch are taken off, by the table ``LEAP_SECONDS`` (TAI - UTC from 1972-01-01 to the last one
announced, 2017-01-01; before 1972, 10 s): the result is UTC, a leap second itself reading as
the first second of the next day. Unix, J2000 and dated epochs count UTC seconds already.
"""

from __future__ import annotations

from fractions import Fraction
from typing import Any

import numpy as np

_NS = 1_000_000_000
_DAY_NS = 86_400 * _NS
_EPOCHS = {
    "tai": np.datetime64("1958-01-01T00:00:00", "ns"),
    "gps": np.datetime64("1980-01-06T00:00:00", "ns"),
    "j2000": np.datetime64("2000-01-01T12:00:00", "ns"),
    "unix": np.datetime64("1970-01-01T00:00:00", "ns"),
}
# (UTC date from which it holds, TAI - UTC in seconds)
LEAP_SECONDS: tuple[tuple[str, int], ...] = (
    ("1972-01-01", 10), ("1972-07-01", 11), ("1973-01-01", 12), ("1974-01-01", 13),
    ("1975-01-01", 14), ("1976-01-01", 15), ("1977-01-01", 16), ("1978-01-01", 17),
    ("1979-01-01", 18), ("1980-01-01", 19), ("1981-07-01", 20), ("1982-07-01", 21),
    ("1983-07-01", 22), ("1985-07-01", 23), ("1988-01-01", 24), ("1990-01-01", 25),
    ("1991-01-01", 26), ("1992-07-01", 27), ("1993-07-01", 28), ("1994-07-01", 29),
    ("1996-01-01", 30), ("1997-07-01", 31), ("1999-01-01", 32), ("2006-01-01", 33),
    ("2009-01-01", 34), ("2012-07-01", 35), ("2015-07-01", 36), ("2017-01-01", 37),
)
_GPS_TAI = 19  # TAI - GPS time, in seconds


def epoch(value: Any) -> np.datetime64:
    """An epoch by name (tai, gps, j2000, unix, any case), as a date string or a datetime64."""
    if isinstance(value, str) and value.strip().lower() in _EPOCHS:
        return _EPOCHS[value.strip().lower()]
    try:
        return np.datetime64(value, "ns")
    except (ValueError, TypeError):
        raise ValueError(f"epoch {value!r}: tai, gps, j2000, unix, a date or a datetime64") from None


def _leap_table() -> tuple[np.ndarray, np.ndarray]:
    utc = np.array([np.datetime64(date, "ns").astype(np.int64) for date, _ in LEAP_SECONDS])
    offsets = np.array([offset for _, offset in LEAP_SECONDS], dtype=np.int64)
    return utc + offsets * _NS, offsets  # each change as a TAI reading


def tai_to_utc(tai: np.ndarray) -> np.ndarray:
    """TAI readings (datetime64[ns]) as UTC, by the leap-second table."""
    readings = np.asarray(tai, dtype="datetime64[ns]").astype(np.int64)
    thresholds, offsets = _leap_table()
    at = np.searchsorted(thresholds, readings, side="right") - 1
    # Within a leap second the offset before it holds, so it reads as the next day's first second.
    offset = np.where(at >= 0, offsets[np.clip(at, 0, None)], offsets[0])
    return (readings - offset * _NS).astype("datetime64[ns]")


def utc_to_tai(utc: np.ndarray) -> np.ndarray:
    """UTC readings (datetime64[ns]) as TAI, by the leap-second table: the inverse of
    ``tai_to_utc`` (which reads a leap second itself as the next day's first second)."""
    readings = np.asarray(utc, dtype="datetime64[ns]").astype(np.int64)
    thresholds, offsets = _leap_table()
    at = np.searchsorted(thresholds - offsets * _NS, readings, side="right") - 1
    offset = np.where(at >= 0, offsets[np.clip(at, 0, None)], offsets[0])
    return (readings + offset * _NS).astype("datetime64[ns]")


def _finish(elapsed_ns: np.ndarray, epoch_value: Any, utc: bool) -> np.ndarray:
    base = epoch(epoch_value)
    name = epoch_value.strip().lower() if isinstance(epoch_value, str) else None
    times = (base.astype(np.int64) + elapsed_ns).astype("datetime64[ns]")
    if utc:
        if name == "tai":
            return tai_to_utc(times)
        if name == "gps":
            # GPS readings are TAI - 19 s: convert through TAI.
            return tai_to_utc(times + np.timedelta64(_GPS_TAI, "s"))
        raise ValueError("utc=True converts readings of the tai and gps epochs; the others count UTC already")
    return times


def _integers(column: Any, what: str) -> np.ndarray:
    array = np.asarray(column)
    if array.dtype.kind not in "ui":
        raise TypeError(f"{what} must be an integer column, not {array.dtype}")
    return array


def _check_range(seconds: np.ndarray, what: str) -> None:
    if len(seconds) and (int(seconds.max()) > (1 << 63) // _NS - 1 or int(seconds.min()) < -((1 << 63) // _NS)):
        raise ValueError(f"{what} beyond the range of datetime64[ns] (about 292 years from 1970)")


def fraction_ns(fine: Any, octets: int) -> np.ndarray:
    """A binary fraction of a second of `octets` octets as nanoseconds, rounded to nearest, ties
    up, by exact integer arithmetic."""
    fine = _integers(fine, "fine").astype(np.uint64)
    if not 0 <= octets <= 6:
        raise ValueError(f"fine octets must be 0 to 6, got {octets}")
    if octets == 0:
        return np.zeros(len(fine), dtype=np.int64)
    bits = 8 * octets
    if octets <= 4:
        # fine * 10**9 < 2**62: exact in 64 bits.
        return ((fine * np.uint64(_NS) + np.uint64(1 << (bits - 1))) >> np.uint64(bits)).astype(np.int64)
    # fine = high * 2**24 + low; the numerator high * 10**9 * 2**24 + low * 10**9 + 2**(bits-1)
    # is divided by 2**24 and then by 2**(bits-24): floors nest exactly.
    high, low = fine >> np.uint64(24), fine & np.uint64(0xFFFFFF)
    carried = (low * np.uint64(_NS)) >> np.uint64(24)
    numerator = high * np.uint64(_NS) + carried + np.uint64(1 << (bits - 25))
    return (numerator >> np.uint64(bits - 24)).astype(np.int64)


def cuc(coarse: Any, fine: Any = None, *, fine_octets: int = 0, epoch: Any = "tai", utc: bool = False) -> np.ndarray:
    """CUC times from the coarse count of seconds and the fine count of 2**-(8*fine_octets)
    seconds (integer columns), as datetime64[ns]."""
    seconds = _integers(coarse, "coarse").astype(np.int64)
    _check_range(seconds, "coarse time")
    elapsed = seconds * _NS
    if fine is not None:
        elapsed = elapsed + fraction_ns(fine, fine_octets)
    return _finish(elapsed, epoch, utc)


def cds(day: Any, ms: Any, sub_ms: Any = None, *, sub_ms_bits: int = 0, epoch: Any = "tai",
        utc: bool = False) -> np.ndarray:
    """CDS times from days since the epoch, milliseconds of day and the sub-millisecond field
    (``sub_ms_bits`` 16: microseconds, 32: picoseconds, rounded to nearest ns, ties up)."""
    days = _integers(day, "day").astype(np.int64)
    elapsed = days * _DAY_NS + _integers(ms, "ms").astype(np.int64) * 1_000_000
    if sub_ms_bits == 16:
        elapsed = elapsed + _integers(sub_ms, "sub_ms").astype(np.int64) * 1000
    elif sub_ms_bits == 32:
        elapsed = elapsed + (_integers(sub_ms, "sub_ms").astype(np.int64) + 500) // 1000
    elif sub_ms_bits != 0:
        raise ValueError(f"sub_ms_bits must be 0, 16 or 32, got {sub_ms_bits}")
    return _finish(elapsed, epoch, utc)


def _big_endian(data: np.ndarray, start: int, octets: int) -> np.ndarray:
    value = np.zeros(len(data), dtype=np.uint64)
    for column in range(start, start + octets):
        value = (value << np.uint64(8)) | data[:, column].astype(np.uint64)
    return value


def _rows(data: Any, what: str) -> np.ndarray:
    array = np.asarray(data)
    if array.ndim != 2 or array.dtype != np.uint8:
        raise TypeError(f"{what} must be a 2-D uint8 array (a binary column, one row per time code)")
    return array


def cuc_bytes(data: Any, *, coarse_octets: int = 4, fine_octets: int = 2, p_field: bool = False,
              epoch: Any = "tai", utc: bool = False) -> np.ndarray:
    """CUC times from their bytes. With ``p_field``, each code starts with its P-field (and
    its extension octet when the first's top bit is set), which gives the octet counts and the
    epoch (time code id 1: 1958 TAI; 2: the ``epoch`` given), and must be the same in every
    row; else the counts are given (an implied P-field)."""
    rows = _rows(data, "data")
    start = 0
    if p_field:
        if not len(rows):
            return np.empty(0, dtype="datetime64[ns]")
        first = rows[0, 0]
        differ = np.flatnonzero(rows[:, 0] != first)
        if len(differ):
            raise ValueError(f"row {int(differ[0])}: P-field 0x{int(rows[differ[0], 0]):02X} differs from row 0's 0x{int(first):02X}")
        code_id = (int(first) >> 4) & 0x7
        if code_id not in (1, 2):
            raise ValueError(f"P-field 0x{int(first):02X}: time code id {code_id} is not CUC (1 or 2)")
        coarse_octets = ((int(first) >> 2) & 0x3) + 1
        fine_octets = int(first) & 0x3
        start = 1
        if int(first) & 0x80:
            second = rows[0, 1]
            if np.any(rows[:, 1] != second):
                raise ValueError("the P-field's extension octet differs between rows")
            coarse_octets += (int(second) >> 5) & 0x3
            fine_octets += (int(second) >> 2) & 0x7
            start = 2
        if code_id == 1:
            epoch = "tai"
    if start + coarse_octets + fine_octets > rows.shape[1]:
        raise ValueError(
            f"a CUC code of {coarse_octets} coarse and {fine_octets} fine octets needs "
            f"{start + coarse_octets + fine_octets} bytes, the rows have {rows.shape[1]}"
        )
    if coarse_octets > 7:
        raise ValueError(f"coarse octets must be 1 to 7, got {coarse_octets}")
    coarse = _big_endian(rows, start, coarse_octets)
    fine = _big_endian(rows, start + coarse_octets, fine_octets)
    return cuc(coarse.astype(np.int64) if coarse_octets < 8 else coarse, fine, fine_octets=fine_octets,
               epoch=epoch, utc=utc)


def cds_bytes(data: Any, *, day_bits: int = 16, sub_ms_bits: int = 0, epoch: Any = "tai",
              utc: bool = False) -> np.ndarray:
    """CDS times from their bytes (P-field implied): the day, the milliseconds of day and the
    sub-millisecond field, big-endian."""
    rows = _rows(data, "data")
    if day_bits not in (16, 24):
        raise ValueError(f"day_bits must be 16 or 24, got {day_bits}")
    if sub_ms_bits not in (0, 16, 32):
        raise ValueError(f"sub_ms_bits must be 0, 16 or 32, got {sub_ms_bits}")
    day_octets, sub_octets = day_bits // 8, sub_ms_bits // 8
    need = day_octets + 4 + sub_octets
    if rows.shape[1] < need:
        raise ValueError(f"a CDS code of {day_bits}-bit day and {sub_ms_bits}-bit sub-ms needs {need} bytes, the rows have {rows.shape[1]}")
    day = _big_endian(rows, 0, day_octets)
    ms = _big_endian(rows, day_octets, 4)
    sub = _big_endian(rows, day_octets + 4, sub_octets) if sub_octets else None
    return cds(day, ms, sub, sub_ms_bits=sub_ms_bits, epoch=epoch, utc=utc)


def scaled(raw: Any, scale: float | str, offset: float | str = 0, *, epoch: Any = "tai", utc: bool = False) -> np.ndarray:
    """``raw * scale + offset`` seconds after the epoch. Exact integer arithmetic when the raw
    column is of integers, the offset is whole nanoseconds and the scale is whole nanoseconds or
    a binary fraction of a second (2**-16 s, a CUC time as one integer: rounded to nearest ns,
    ties up); through float64 otherwise, rounded to nearest nanosecond."""
    column = np.asarray(raw)
    seconds = Fraction(str(scale))
    step = seconds * _NS
    shift = Fraction(str(offset)) * _NS
    fraction_bits = seconds.denominator.bit_length() - 1
    if column.dtype.kind in "ui" and step.denominator == 1 and shift.denominator == 1:
        values = column.astype(np.int64)
        if len(values) and int(np.abs(values).max()) * abs(int(step)) >= 1 << 62:
            raise ValueError("times beyond the range of datetime64[ns]")
        elapsed = values * np.int64(int(step)) + np.int64(int(shift))
    elif (column.dtype.kind in "ui" and shift.denominator == 1 and seconds.denominator == 1 << fraction_bits
          and fraction_bits <= 48):
        # A binary fraction of a second (a CUC time as one integer): the count of 2**-k seconds
        # split into whole seconds and the fraction, which rounds to nearest ns as CUC's does.
        values = column.astype(np.int64)
        if len(values) and int(np.abs(values).max()) * abs(seconds.numerator) >= 1 << 62:
            raise ValueError("times beyond the range of datetime64[ns]")
        counts = values * np.int64(seconds.numerator)
        whole = counts >> np.int64(fraction_bits)
        _check_range(whole, "time")
        octets = (fraction_bits + 7) // 8
        fine = (counts & np.int64((1 << fraction_bits) - 1)) << np.int64(8 * octets - fraction_bits)
        elapsed = whole * _NS + fraction_ns(fine, octets) + np.int64(int(shift))
    else:
        elapsed = np.rint(column.astype(np.float64) * float(step) + float(shift)).astype(np.int64)
    return _finish(elapsed, epoch, utc)
