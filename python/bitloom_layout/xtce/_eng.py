"""Engineering values of whole raw columns, vectorised: calibrators, enumeration labels,
booleans and times."""

from __future__ import annotations

from typing import Any

import numpy as np

from bitloom_layout import calibrate as _calibrate
from bitloom_layout import timecode
from bitloom_layout.xtce._types import Calibrator, ParamType, Polynomial

_STRING = np.dtypes.StringDType()


def calibrate(calibrator: Calibrator, raw: np.ndarray) -> np.ndarray:
    """A calibrator over a column, as float64, in one native pass."""
    if isinstance(calibrator, Polynomial):
        coefficients = [0.0] * (max((exponent for _, exponent in calibrator.terms), default=-1) + 1)
        for coefficient, exponent in calibrator.terms:
            coefficients[exponent] += coefficient
        return _calibrate.polynomial(raw, coefficients)
    return _calibrate.spline(
        raw,
        zip(calibrator.raw, calibrator.calibrated),
        order=calibrator.order,
        extrapolate=calibrator.extrapolate,
    )


def _compare(column: np.ndarray, operator: str, value: float) -> np.ndarray:
    operator = {"=": "=="}.get(operator, operator)
    operations = {
        "==": np.equal,
        "!=": np.not_equal,
        "<": np.less,
        "<=": np.less_equal,
        ">": np.greater,
        ">=": np.greater_equal,
    }
    if operator not in operations:
        raise ValueError(f"unknown comparison operator {operator!r}")
    result: np.ndarray = operations[operator](column, value)
    return result


def labels(ptype: ParamType, raw: np.ndarray) -> Any:
    """Each raw value's label as a categorical column (a pyarrow DictionaryArray, which pandas
    takes as a Categorical): the labels once, an index a packet; null for a value without a
    label."""
    import pyarrow as pa  # type: ignore[import-untyped]

    names: dict[str, int] = {}
    index = np.full(len(raw), -1, dtype=np.int32)
    for low, high, label in ptype.labels:
        index[(raw >= low) & (raw <= high)] = names.setdefault(label, len(names))
    return pa.DictionaryArray.from_arrays(pa.array(index, mask=index < 0), pa.array(list(names), pa.string()))


def engineering(
    ptype: ParamType, raw: np.ndarray, table: dict[str, np.ndarray], fields: dict[str, str], utc: bool = False
) -> np.ndarray | None:
    """The engineering column of a raw column, or None for a type whose value is its raw one.
    `fields` maps parameter names to the table's columns (for context calibrators); `utc`
    takes times of the TAI and GPS epochs to UTC."""
    if ptype.kind == "enumerated":
        return labels(ptype, raw)
    if ptype.kind == "boolean":
        return raw != 0
    if ptype.kind == "time":
        assert ptype.time is not None
        epoch = ptype.time.epoch or "tai"
        to_utc = utc and epoch.strip().lower() in ("tai", "gps")
        return timecode.scaled(raw, ptype.time.scale, ptype.time.offset, epoch=epoch, utc=to_utc)
    if ptype.contexts:
        out = calibrate(ptype.calibrator, raw) if ptype.calibrator is not None else raw.astype(np.float64)
        done = np.zeros(len(raw), dtype=bool)
        for context in ptype.contexts:
            mask = ~done
            for parameter, operator, value, calibrated in context.comparisons:
                if parameter not in fields:
                    raise ValueError(f"context calibrator of {ptype.name!r}: parameter {parameter!r} is not in the packet")
                column = fields[parameter]
                if calibrated and column + ".eng" in table:
                    column += ".eng"  # compared with the engineering value: a label, a calibrated value
                mask &= _compare(table[column], operator, _value(value))
            out[mask] = calibrate(context.calibrator, raw[mask])
            done |= mask
        return out
    if ptype.calibrator is not None:
        return calibrate(ptype.calibrator, raw)
    if ptype.float_engineering:
        return raw.astype(np.float64)
    return None


def _value(value: str) -> Any:
    try:
        return int(value)
    except ValueError:
        try:
            return float(value)
        except ValueError:
            return value
