"""XTCE parameter types read into what a layout field and its engineering column need.

Each parameter type becomes a ``ParamType``: the field dict keys of its raw encoding
(``encoding``, ``bits``, ``byte_order``, or the keys of a variable-size field), and how its
engineering value is made from the raw column: a calibrator, an enumeration's labels, a
boolean, a time, or nothing.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from functools import cached_property
from typing import Any

from bitloom_layout.xtce._xml import child, children, fail, integer, local, number, path, text

_INTEGER_ENCODINGS = {
    "unsigned": "unsigned",
    "twoscomplement": "twos_complement",
    "onescomplement": "ones_complement",
    "signmagnitude": "sign_magnitude",
    "bcd": "bcd",
    "packedbcd": "packed_bcd",
}
# XTCE float encodings at their widths, as layout encodings.
_FLOAT_ENCODINGS = {
    "ieee754_1985": {16: "ieee754_f16", 32: "ieee754_f32", 64: "ieee754_f64", 80: "ieee754_1985_f80"},
    "ieee754": {16: "ieee754_f16", 32: "ieee754_f32", 64: "ieee754_f64", 80: "ieee754_1985_f80"},
    "milstd_1750a": {32: "mil_std_1750a_f32", 48: "mil_std_1750a_f48"},
    "dec": {32: "dec_f32", 64: "dec_f64"},
    "ibm": {32: "ibm_f32", 64: "ibm_f64"},
    "ti": {32: "ti_f32", 40: "ti_f40"},
}
_TEXT_ENCODINGS = {
    "us-ascii": "us-ascii",
    "iso-8859-1": "iso-8859-1",
    "windows-1252": "windows-1252",
    "utf-8": "utf-8",
    "utf-16": "utf-16",
    "utf-16le": "utf-16le",
    "utf-16be": "utf-16be",
    "utf-32": "utf-32",
    "utf-32le": "utf-32le",
    "utf-32be": "utf-32be",
}
_BYTE_ORDERS = {"mostSignificantByteFirst": "big", "leastSignificantByteFirst": "little"}


@dataclass(frozen=True)
class Polynomial:
    terms: tuple[tuple[float, int], ...]  # (coefficient, exponent)


@dataclass(frozen=True)
class Spline:
    order: int
    extrapolate: bool
    raw: tuple[float, ...]
    calibrated: tuple[float, ...]


Calibrator = Polynomial | Spline


@dataclass(frozen=True)
class Context:
    """A calibrator applied where every comparison on other parameters holds."""

    comparisons: tuple[tuple[str, str, str, bool], ...]  # parameter, operator, value, calibrated
    calibrator: Calibrator


@dataclass(frozen=True)
class TimeSpec:
    scale: float
    offset: float
    epoch: str | None  # TAI, J2000, UNIX, GPS or an ISO date; None: relative to another parameter
    offset_from: str | None


@dataclass(frozen=True)
class ParamType:
    name: str
    kind: str  # integer, float, string, binary, boolean, enumerated, time, array
    line: int | None
    raw: dict[str, Any] = field(default_factory=dict)  # the field dict's keys but name
    float_engineering: bool = False  # a float type of integer encoding
    calibrator: Calibrator | None = None
    contexts: tuple[Context, ...] = ()
    labels: tuple[tuple[int, int, str], ...] = ()  # (value, max value, label)
    time: TimeSpec | None = None
    element_type: str | None = None  # arrays: the element type's name
    dimensions: tuple[Any, ...] = ()  # arrays: each dimension's size, an int or (parameter, scale, bias)

    @cached_property
    def fixed(self) -> bool:
        return isinstance(self.raw.get("bits"), int) and "count" not in self.raw

    @cached_property
    def has_engineering(self) -> bool:
        return (
            self.float_engineering
            or self.calibrator is not None
            or bool(self.contexts)
            or bool(self.labels)
            or self.kind in ("boolean", "enumerated", "time")
        )


def _order(element: Any) -> str:
    value = element.get("byteOrder", "mostSignificantByteFirst")
    if value not in _BYTE_ORDERS:
        raise fail(element, f"byteOrder {value!r}: mostSignificantByteFirst or leastSignificantByteFirst")
    if child(element, "ByteOrderList") is not None:
        raise fail(child(element, "ByteOrderList"), "a byte order list is not supported")
    return _BYTE_ORDERS[value]


_MAX_EXPONENT = 64  # far beyond any calibration curve; bounds the coefficients a term can ask for


def _calibrator(element: Any) -> Calibrator:
    kind = local(element)
    if kind == "PolynomialCalibrator":
        terms = tuple(
            (number(term, term.get("coefficient"), "coefficient"), integer(term, term.get("exponent"), "exponent"))
            for term in children(element, "Term")
        )
        if not terms:
            raise fail(element, "a polynomial calibrator needs at least one <Term>")
        for term, (_, exponent) in zip(children(element, "Term"), terms):
            if not 0 <= exponent <= _MAX_EXPONENT:
                raise fail(term, f"a term's exponent must be 0 to {_MAX_EXPONENT}, not {exponent}")
        return Polynomial(terms)
    if kind == "SplineCalibrator":
        order = integer(element, element.get("order", "0"), "order")
        if order not in (0, 1):
            raise fail(element, f"spline order {order}: orders 0 (flat steps) and 1 (linear) are supported")
        points = [
            (number(point, point.get("raw"), "raw"), number(point, point.get("calibrated"), "calibrated"))
            for point in children(element, "SplinePoint")
        ]
        if len(points) < 2 and order == 1:
            raise fail(element, "a linear spline needs at least two <SplinePoint>s")
        if any(b[0] <= a[0] for a, b in zip(points, points[1:])):
            raise fail(element, "spline points must be in increasing raw order")
        extrapolate = element.get("extrapolate", "false").strip().lower() in ("true", "1")
        return Spline(order, extrapolate, tuple(p[0] for p in points), tuple(p[1] for p in points))
    raise fail(element, "calibrators supported: PolynomialCalibrator, SplineCalibrator")


def _comparisons(element: Any) -> tuple[tuple[str, str, str, bool], ...]:
    """A context match or restriction as (parameter, operator, value, use calibrated value)."""
    if local(element) == "Comparison":
        items = [element]
    elif local(element) == "ComparisonList":
        items = list(children(element, "Comparison"))
    else:
        raise fail(element, "only <Comparison> and <ComparisonList> are supported here")
    return tuple(
        (
            item.get("parameterRef") or "",
            item.get("comparisonOperator", "=="),
            item.get("value") or "",
            item.get("useCalibratedValue", "true").strip().lower() in ("true", "1"),
        )
        for item in items
    )


def _encoding_calibrators(encoding: Any) -> tuple[Calibrator | None, tuple[Context, ...]]:
    default = child(encoding, "DefaultCalibrator")
    calibrator = None
    if default is not None:
        inner = next(children(default), None)
        if inner is None:
            raise fail(default, "an empty calibrator")
        calibrator = _calibrator(inner)
    contexts: list[Context] = []
    listed = child(encoding, "ContextCalibratorList")
    if listed is not None:
        for context in children(listed, "ContextCalibrator"):
            match = child(context, "ContextMatch")
            holder = child(context, "Calibrator")
            if match is None or holder is None or next(children(holder), None) is None:
                raise fail(context, "a context calibrator needs a <ContextMatch> and a <Calibrator>")
            inner_match = next(children(match))
            contexts.append(Context(_comparisons(inner_match), _calibrator(next(children(holder)))))
    return calibrator, tuple(contexts)


def _size(encoding: Any) -> int:
    """A fixed size in bits from a <SizeInBits><Fixed><FixedValue> or a sizeInBits attribute."""
    fixed = path(encoding, "SizeInBits", "Fixed", "FixedValue")
    if fixed is not None:
        return integer(fixed, text(fixed), "FixedValue")
    attribute = encoding.get("sizeInBits")
    if attribute is None:
        raise fail(encoding, "no size in bits")
    return integer(encoding, attribute, "sizeInBits")


def _dynamic(element: Any) -> dict[str, Any]:
    """A size given by another parameter: {"field", "scale", "bias"}."""
    ref = path(element, "ParameterInstanceRef")
    if ref is None or not ref.get("parameterRef"):
        raise fail(element, "a dynamic value needs a <ParameterInstanceRef parameterRef=...>")
    adjustment = child(element, "LinearAdjustment")
    scale, bias = 1, 0
    if adjustment is not None:
        scale_value = number(adjustment, adjustment.get("slope", "1"), "slope")
        bias_value = number(adjustment, adjustment.get("intercept", "0"), "intercept")
        if scale_value != int(scale_value) or bias_value != int(bias_value):
            raise fail(adjustment, "a size's linear adjustment must have integer slope and intercept")
        scale, bias = int(scale_value), int(bias_value)
    return {"field": ref.get("parameterRef"), "scale": scale, "bias": bias}


def _integer_encoding(encoding: Any) -> dict[str, Any]:
    name = encoding.get("encoding", "unsigned")
    mapped = _INTEGER_ENCODINGS.get(name.lower())
    if mapped is None:
        raise fail(encoding, f"integer encoding {name!r}: one of {', '.join(_INTEGER_ENCODINGS)}")
    bits = integer(encoding, encoding.get("sizeInBits", "8"), "sizeInBits")
    return {"encoding": mapped, "bits": bits, "byte_order": _order(encoding)}


def _float_encoding(encoding: Any) -> dict[str, Any]:
    name = encoding.get("encoding", "IEEE754_1985")
    widths = _FLOAT_ENCODINGS.get(name.lower())
    if widths is None:
        raise fail(encoding, f"float encoding {name!r}: IEEE754_1985, IEEE754, MILSTD_1750A, DEC, IBM or TI")
    bits = integer(encoding, encoding.get("sizeInBits", "32"), "sizeInBits")
    if bits not in widths:
        raise fail(encoding, f"{name} floats of {bits} bits: the widths are {sorted(widths)}")
    return {"encoding": widths[bits], "bits": bits, "byte_order": _order(encoding)}


def _string_encoding(encoding: Any) -> dict[str, Any]:
    name = encoding.get("encoding", "UTF-8")
    mapped = _TEXT_ENCODINGS.get(name.lower())
    if mapped is None:
        raise fail(encoding, f"string encoding {name!r}: one of {', '.join(_TEXT_ENCODINGS)}")
    raw: dict[str, Any] = {"encoding": mapped, "byte_order": _order(encoding)}
    sized = child(encoding, "SizeInBits")
    variable = child(encoding, "Variable")
    holder = sized if sized is not None else variable
    if holder is None:
        raise fail(encoding, "a string encoding needs <SizeInBits> or <Variable>")
    terminator = child(holder, "TerminationChar")
    leading = child(holder, "LeadingSize")
    dynamic = child(holder, "DynamicValue")
    if sized is not None and child(sized, "Fixed") is not None:
        if terminator is not None or leading is not None:
            raise fail(
                terminator if terminator is not None else leading,
                "a fixed-size string buffer ended by a terminator or led by its size is not supported",
            )
        raw["bits"] = _size(encoding)
    elif terminator is not None:
        code = text(terminator)
        try:
            raw["terminator"] = int(code, 16)
        except ValueError:
            raise fail(terminator, f"a termination character is hexadecimal, not {code!r}") from None
    elif leading is not None:
        raw["length_bits"] = integer(leading, leading.get("sizeInBitsOfSizeTag", "16"), "sizeInBitsOfSizeTag")
    elif dynamic is not None:
        raw["bits"] = _dynamic(dynamic)
    else:
        raise fail(holder, "a string size must be fixed, a termination character, a leading size or a dynamic value")
    return raw


def _binary_encoding(encoding: Any) -> dict[str, Any]:
    sized = child(encoding, "SizeInBits")
    if sized is None:
        raise fail(encoding, "a binary encoding needs <SizeInBits>")
    fixed = path(sized, "FixedValue")
    if fixed is not None:
        return {"encoding": "binary", "bits": integer(fixed, text(fixed), "FixedValue")}
    dynamic = child(sized, "DynamicValue")
    if dynamic is not None:
        return {"encoding": "binary", "bits": _dynamic(dynamic)}
    leading = child(sized, "LeadingSize")
    if leading is not None:
        return {
            "encoding": "binary",
            "length_bits": integer(leading, leading.get("sizeInBitsOfSizeTag", "16"), "sizeInBitsOfSizeTag"),
        }
    raise fail(sized, "a binary size must be a <FixedValue>, a <DynamicValue> or a <LeadingSize>")


def _raw_encoding(element: Any, owner: Any) -> tuple[dict[str, Any], str, Any]:
    """The raw field keys of a type's data encoding, its kind and the encoding element."""
    for name, reader, kind in (
        ("IntegerDataEncoding", _integer_encoding, "integer"),
        ("FloatDataEncoding", _float_encoding, "float"),
        ("StringDataEncoding", _string_encoding, "string"),
        ("BinaryDataEncoding", _binary_encoding, "binary"),
    ):
        encoding = child(element, name)
        if encoding is not None:
            return reader(encoding), kind, encoding
    raise fail(owner, "no supported data encoding (Integer, Float, String or BinaryDataEncoding)")


def _epoch(element: Any) -> tuple[str | None, str | None]:
    reference = child(element, "ReferenceTime")
    if reference is None:
        raise fail(element, "an absolute time needs a <ReferenceTime>")
    epoch = child(reference, "Epoch")
    if epoch is not None:
        return text(epoch), None
    offset_from = child(reference, "OffsetFrom")
    if offset_from is not None:
        raise fail(offset_from, "a time offset from another parameter is not supported")
    raise fail(reference, "a reference time needs an <Epoch>")


def read_type(element: Any) -> ParamType:
    """One parameter type element of a ParameterTypeSet."""
    kind_name = local(element)
    name = element.get("name") or ""
    line = element.sourceline
    if kind_name == "ArrayParameterType":
        element_type = element.get("arrayTypeRef")
        if not element_type:
            raise fail(element, "an array type needs arrayTypeRef")
        dimensions: list[Any] = []
        listed = child(element, "DimensionList")
        if listed is None:
            raise fail(element, "an array type needs a <DimensionList>")
        for dimension in children(listed, "Dimension"):
            start = path(dimension, "StartingIndex", "FixedValue")
            end = child(dimension, "EndingIndex")
            if start is None or end is None:
                raise fail(dimension, "a dimension needs a fixed <StartingIndex> and an <EndingIndex>")
            first = integer(start, text(start), "StartingIndex")
            fixed_end = child(end, "FixedValue")
            if fixed_end is not None:
                dimensions.append(integer(fixed_end, text(fixed_end), "EndingIndex") - first + 1)
                continue
            dynamic = child(end, "DynamicValue")
            if dynamic is None:
                raise fail(end, "an ending index must be a <FixedValue> or a <DynamicValue>")
            size = _dynamic(dynamic)
            size["bias"] += 1 - first
            dimensions.append(size)
        if not dimensions:
            raise fail(listed, "an array type needs at least one <Dimension>")
        if len(dimensions) > 1 and not all(isinstance(d, int) for d in dimensions):
            raise fail(listed, "a dynamic dimension is supported only in a one-dimensional array")
        return ParamType(name, "array", line, element_type=element_type, dimensions=tuple(dimensions))
    if kind_name == "AbsoluteTimeParameterType":
        encoding_holder = child(element, "Encoding")
        if encoding_holder is None:
            raise fail(element, "an absolute time needs an <Encoding>")
        raw, raw_kind, _ = _raw_encoding(encoding_holder, element)
        if raw_kind not in ("integer", "float"):
            raise fail(encoding_holder, "an absolute time's encoding must be an integer or a float")
        scale = number(encoding_holder, encoding_holder.get("scale", "1"), "scale")
        offset = number(encoding_holder, encoding_holder.get("offset", "0"), "offset")
        epoch, offset_from = _epoch(element)
        return ParamType(name, "time", line, raw, time=TimeSpec(scale, offset, epoch, offset_from))
    if kind_name not in (
        "IntegerParameterType",
        "FloatParameterType",
        "StringParameterType",
        "BinaryParameterType",
        "BooleanParameterType",
        "EnumeratedParameterType",
    ):
        raise fail(element, f"parameter type <{kind_name}> is not supported")
    raw, raw_kind, encoding = _raw_encoding(element, element)
    calibrator, contexts = _encoding_calibrators(encoding)
    if (calibrator is not None or contexts) and raw_kind not in ("integer", "float"):
        raise fail(encoding, "a calibrator needs an integer or float encoding")
    kind = {
        "IntegerParameterType": "integer",
        "FloatParameterType": "float",
        "StringParameterType": "string",
        "BinaryParameterType": "binary",
        "BooleanParameterType": "boolean",
        "EnumeratedParameterType": "enumerated",
    }[kind_name]
    if kind in ("integer", "float") and raw_kind not in ("integer", "float"):
        raise fail(encoding, f"a {kind} parameter with a {raw_kind} encoding is not supported")
    if kind == "integer" and raw_kind == "float":
        raise fail(encoding, "an integer parameter with a float encoding is not supported")
    labels: list[tuple[int, int, str]] = []
    if kind == "enumerated":
        if raw_kind != "integer":
            raise fail(encoding, "an enumerated parameter needs an integer encoding")
        listed = child(element, "EnumerationList")
        for item in children(listed, "Enumeration") if listed is not None else ():
            value = integer(item, item.get("value"), "value")
            top = integer(item, item.get("maxValue", str(value)), "maxValue")
            labels.append((value, top, item.get("label") or ""))
        if not labels:
            raise fail(element, "an enumerated type needs an <EnumerationList> of <Enumeration>s")
    if kind == "boolean" and raw_kind != "integer":
        raise fail(encoding, "a boolean parameter needs an integer encoding")
    return ParamType(
        name,
        kind,
        line,
        raw,
        float_engineering=(kind == "float" and raw_kind == "integer"),
        calibrator=calibrator,
        contexts=contexts,
        labels=tuple(labels),
    )


def comparisons(element: Any) -> tuple[tuple[str, str, str, bool], ...]:
    return _comparisons(element)


def dynamic_value(element: Any) -> dict[str, Any]:
    return _dynamic(element)
