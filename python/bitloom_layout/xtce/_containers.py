"""XTCE space systems compiled into packet types.

Every concrete SequenceContainer becomes a PacketType: the entries of its base containers, then
its own, as layout fields (a ContainerRefEntry inlined, an array parameter as one field per
element), and its BaseContainer's restriction criteria as the type's condition. Abstract
containers are bases, never types of their own.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, NamedTuple

from bitloom_layout.xtce._types import ParamType, comparisons, dynamic_value, read_type
from bitloom_layout.xtce._xml import XtceError, child, children, fail, integer, local, path, text

_IGNORED = {"Header", "LongDescription", "AliasSet", "AncillaryDataSet", "CommandMetaData", "ServiceSet",
            "AlgorithmSet", "StreamSet"}


class Column(NamedTuple):
    """A field of a packet type: its layout name, its parameter and its parameter's type; for
    an array element, the array's name, the element's position in it and the array's shape."""

    name: str
    parameter: str
    ptype: ParamType
    array: str | None = None
    position: tuple[int, ...] = ()
    shape: tuple[int, ...] = ()


@dataclass(frozen=True)
class Container:
    name: str
    abstract: bool
    base: str | None
    criteria: Any  # the RestrictionCriteria element, or None
    entries: tuple[Any, ...]
    line: int | None


class SpaceSystem:
    """The parameter types, parameters and containers of a space system and the systems nested
    in it, by name (the last part of a reference path)."""

    def __init__(self, root: Any) -> None:
        if local(root) != "SpaceSystem":
            raise fail(root, "the document's root must be a <SpaceSystem>")
        self.name = root.get("name") or ""
        self.types: dict[str, ParamType] = {}
        self.parameters: dict[str, tuple[str, Any]] = {}  # name: (type name, element)
        self.containers: dict[str, Container] = {}
        self._read(root)

    def _read(self, system: Any) -> None:
        for section in children(system):
            kind = local(section)
            if kind == "SpaceSystem":
                self._read(section)
            elif kind == "TelemetryMetaData":
                for part in children(section):
                    self._part(part)
            elif kind not in _IGNORED:
                raise fail(section, "not supported in a <SpaceSystem>")

    def _part(self, part: Any) -> None:
        kind = local(part)
        if kind == "ParameterTypeSet":
            for element in children(part):
                ptype = read_type(element)
                if ptype.name in self.types:
                    raise fail(element, f"a second parameter type named {ptype.name!r}")
                self.types[ptype.name] = ptype
        elif kind == "ParameterSet":
            parameters = self.parameters
            count = 0
            for element in children(part, "Parameter"):
                count += 1
                name = element.get("name") or ""
                if name in parameters:
                    raise fail(element, f"a second parameter named {name!r}")
                parameters[name] = (_last(element.get("parameterTypeRef") or ""), element)
            if count != len(part):
                other = next(e for e in children(part) if local(e) != "Parameter")
                raise fail(other, "only <Parameter> is supported in a <ParameterSet>")
        elif kind == "ContainerSet":
            for element in children(part):
                if local(element) != "SequenceContainer":
                    raise fail(element, "only <SequenceContainer> is supported in a <ContainerSet>")
                self._container(element)
        elif kind not in _IGNORED:
            raise fail(part, "not supported in <TelemetryMetaData>")

    def _container(self, element: Any) -> None:
        name = element.get("name") or ""
        if name in self.containers:
            raise fail(element, f"a second container named {name!r}")
        base_element = child(element, "BaseContainer")
        base = criteria = None
        if base_element is not None:
            base = _last(base_element.get("containerRef") or "")
            criteria = child(base_element, "RestrictionCriteria")
        entry_list = child(element, "EntryList")
        entries = tuple(children(entry_list)) if entry_list is not None else ()
        abstract = element.get("abstract", "false").strip().lower() in ("true", "1")
        self.containers[name] = Container(name, abstract, base, criteria, entries, element.sourceline)

    def ptype_of(self, parameter: str, at: Any) -> ParamType:
        if parameter not in self.parameters:
            raise fail(at, f"unknown parameter {parameter!r}")
        type_name, element = self.parameters[parameter]
        if type_name not in self.types:
            raise fail(element, f"parameter {parameter!r} has unknown type {type_name!r}")
        return self.types[type_name]

    def chain(self, name: str) -> list[Container]:
        """The container and its bases, the root first."""
        chain: list[Container] = []
        while name is not None:
            if name not in self.containers:
                raise XtceError(f"unknown container {name!r}" + (f" (base of {chain[0].name!r})" if chain else ""))
            container = self.containers[name]
            if container in chain:
                raise XtceError(f"container {name!r} is its own base")
            chain.insert(0, container)
            name = container.base  # type: ignore[assignment]
        return chain


def _last(reference: str) -> str:
    """A reference path's last part: the name it refers to."""
    if "/" not in reference:
        return reference
    return reference.rstrip("/").rsplit("/", 1)[-1]


class FieldList:
    """The fields of a packet type as they are laid out, with the bit each fixed one ends at."""

    def __init__(self, system: SpaceSystem) -> None:
        self.system = system
        self.fields: list[dict[str, Any]] = []
        self.columns: list[Column] = []
        self.cursor: int | None = 0  # the bit after the last field; None after a variable one
        self.names: dict[str, int] = {}

    def unique(self, name: str) -> str:
        """A field name not yet used: a parameter placed again gets #2, #3, ..."""
        count = self.names.get(name, 0) + 1
        self.names[name] = count
        return name if count == 1 else f"{name}#{count}"

    def place(self, entry: Any, start: int | None) -> int | None:
        """Where an entry begins: None if it follows on from a variable field."""
        location = child(entry, "LocationInContainerInBits") if len(entry) else None
        if location is None:
            return self.cursor
        value_element = child(location, "FixedValue")
        if value_element is None:
            raise fail(location, "a location must be a <FixedValue>")
        value = integer(value_element, text(value_element), "FixedValue")
        reference = location.get("referenceLocation", "previousEntry")
        if reference == "containerStart":
            if start is None:
                raise fail(location, "a location from the start of a container placed after a variable-size entry "
                                     "is not supported")
            at = start + value
        elif reference == "previousEntry":
            if self.cursor is None:
                if value:
                    raise fail(location, "an offset after a variable-size entry is not supported")
                return None
            at = self.cursor + value
        else:
            raise fail(location, f"referenceLocation {reference!r}: containerStart or previousEntry")
        if self.cursor is None or at < 0:
            raise fail(location, "a location before the container or after a variable-size entry is not supported")
        return at

    def add(self, entry: Any, start: int | None) -> None:
        # Most entries are a parameter without children (no location, condition or repeat) of
        # a fixed-size type, following on: placed here at once.
        tag = entry.tag
        if (not len(entry) and self.cursor is not None and isinstance(tag, str)
                and (tag.endswith("}ParameterRefEntry") or tag == "ParameterRefEntry")):
            parameter = _last(entry.get("parameterRef") or "")
            ptype = self.system.ptype_of(parameter, entry)
            if ptype.fixed and ptype.kind != "array":
                self._field(entry, self.unique(parameter), parameter, ptype, self.cursor)
                return
        include = child(entry, "IncludeCondition") if len(entry) else None
        repeat = child(entry, "RepeatEntry") if len(entry) else None
        if repeat is not None:
            if include is not None:
                raise fail(include, "an entry both repeated and optional is not supported")
            self._repeated(entry, repeat, start)
            return
        if include is None:
            self._add(entry, start)
            return
        # An entry present only when its condition holds: each of its fields becomes optional.
        when = criteria(self, include, optional=True)
        first = len(self.fields)
        self._add(entry, start)
        for field in self.fields[first:]:
            if _variable_field(field):
                raise fail(include, "an optional entry of variable size is not supported")
            if "offset_bits" in field:
                raise fail(include, "an optional entry at a given location is not supported")
            field["when"] = when
        self.cursor = None

    def _repeated(self, entry: Any, repeat: Any, start: int | None) -> None:
        """An entry repeated a fixed number of times or as another parameter says: one list
        column for a parameter, a group of list columns ``"<name>.<member>"`` for a container
        or an array."""
        offset = path(repeat, "Offset", "FixedValue")
        if child(repeat, "Offset") is not None and (offset is None or integer(offset, text(offset), "Offset") != 0):
            raise fail(child(repeat, "Offset"), "a repeat with bits between its repetitions is not supported")
        holder = child(repeat, "Count")
        fixed = child(holder, "FixedValue") if holder is not None else None
        dynamic = child(holder, "DynamicValue") if holder is not None else None
        count: Any
        if fixed is not None:
            count = integer(fixed, text(fixed), "FixedValue")
            if count < 0:
                raise fail(fixed, f"a repeat count of {count}")
        elif dynamic is not None:
            count = dynamic_value(dynamic)
            count["field"] = self._field_name(repeat, _last(count["field"]))
        else:
            raise fail(repeat, "a repeat needs a <Count> of a <FixedValue> or a <DynamicValue>")
        first, first_column = len(self.fields), len(self.columns)
        self._add(entry, start)
        fields, columns = self.fields[first:], self.columns[first_column:]
        if not fields or any(_variable_field(field) or "offset_bits" in field for field in fields):
            raise fail(repeat, "a repeated entry must be of fixed size, at the running position")
        del self.fields[first:], self.columns[first_column:]
        if len(fields) == 1 and columns[0].array is None:
            self.fields.append({**fields[0], "count": count})
            self.columns.append(columns[0]._replace(array=columns[0].name, shape=(-1,)))
        else:
            kind = local(entry)
            name = self.unique(_last(entry.get("containerRef" if kind == "ContainerRefEntry" else "parameterRef") or ""))
            self.fields.append({"name": name, "count": count, "fields": fields})
            self.columns.extend(column._replace(name=f"{name}.{column.name}", array=f"{name}.{column.name}", position=(),
                                                shape=(-1,)) for column in columns)
        self.cursor = None

    def _add(self, entry: Any, start: int | None) -> None:
        kind = local(entry)
        if kind in ("ParameterRefEntry", "ArrayParameterRefEntry"):
            parameter = _last(entry.get("parameterRef") or "")
            if kind == "ArrayParameterRefEntry" and len(entry) and child(entry, "DimensionList") is not None:
                raise fail(child(entry, "DimensionList"), "a slice of an array is not supported")
            at = self.place(entry, start)
            ptype = self.system.ptype_of(parameter, entry)
            if ptype.kind == "array":
                self._array(entry, parameter, ptype, at)
            else:
                self._field(entry, self.unique(parameter), parameter, ptype, at)
        elif kind == "ContainerRefEntry":
            at = self.place(entry, start)
            if at != self.cursor:
                raise fail(entry, "a container reference at an offset is not supported")
            for container in self.system.chain(_last(entry.get("containerRef") or "")):
                for inner in container.entries:
                    self.add(inner, at)

        else:
            raise fail(entry, "not supported in an <EntryList>")

    def _field(self, entry: Any, name: str, parameter: str, ptype: ParamType, at: int | None,
               array: str | None = None, index: tuple[int, ...] = (), shape: tuple[int, ...] = ()) -> None:
        if ptype.kind == "array":
            raise fail(entry, f"arrays of arrays ({parameter!r}) are not supported")
        field = dict(ptype.raw)
        field["name"] = name
        if at is not None and at != self.cursor:
            field["offset_bits"] = at
        if not ptype.fixed and isinstance(field.get("bits"), dict):
            field["bits"] = {**field["bits"], "field": self._field_name(entry, field["bits"]["field"])}
        self.fields.append(field)
        self.columns.append(Column(name, parameter, ptype, array, index, shape))
        if ptype.fixed and at is not None:
            self.cursor = at + ptype.raw["bits"]
        else:
            self.cursor = None

    def _field_name(self, entry: Any, parameter: str) -> str:
        for column in reversed(self.columns):
            if column.parameter == parameter and column.array is None:
                return column.name
        raise fail(entry, f"a size taken from {parameter!r}, a parameter not placed before it")

    def _array(self, entry: Any, parameter: str, ptype: ParamType, at: int | None) -> None:
        element_type = self.system.types.get(_last(ptype.element_type or ""))
        if element_type is None:
            raise fail(entry, f"array {parameter!r}: unknown element type {ptype.element_type!r}")
        name = self.unique(parameter)
        if all(isinstance(size, int) for size in ptype.dimensions):
            shape = tuple(ptype.dimensions)
            elements = 1
            for size in shape:
                elements *= size
            if elements <= 0:
                raise fail(entry, f"array {parameter!r} has no elements")
            for flat in range(elements):
                index: list[int] = []
                rest = flat
                for size in reversed(shape):
                    index.insert(0, rest % size)
                    rest //= size
                label = "".join(f"[{i}]" for i in index)
                self._field(entry, f"{name}{label}", parameter, element_type, at if flat == 0 else self.cursor,
                            name, tuple(index), shape)
            return
        size = dict(ptype.dimensions[0])
        size["field"] = self._field_name(entry, size["field"])
        if size["scale"] == 1 and size["bias"] == 0:
            count: Any = size["field"]
        else:
            count = size
        field = {"name": name, **element_type.raw, "count": count}
        if at is not None and at != self.cursor:
            field["offset_bits"] = at
        self.fields.append(field)
        self.columns.append(Column(name, parameter, element_type, name, (), (-1,)))
        self.cursor = None


def compile_container(system: SpaceSystem, container: Container) -> FieldList:
    """The fields of a container with its bases', in order."""
    fields = FieldList(system)
    for link in system.chain(container.name):
        for entry in link.entries:
            fields.add(entry, 0)
    return fields


@dataclass(frozen=True)
class Condition:
    """One comparison of a restriction, in raw terms: a field, and the integers it may hold."""

    field: str
    allowed: Any  # int, frozenset or range


def _raw_value(ptype: ParamType, value: str, calibrated: bool, at: Any) -> int:
    value = value.strip()
    if ptype.kind == "enumerated" and calibrated:
        for low, high, label in ptype.labels:
            if label == value:
                if low != high:
                    raise fail(at, f"label {value!r} stands for a range of values")
                return low
        raise fail(at, f"{value!r} is not a label of enumerated type {ptype.name!r}")
    if ptype.kind == "boolean" and value.lower() in ("true", "false"):
        return int(value.lower() == "true")
    if calibrated and (ptype.calibrator is not None or ptype.contexts):
        raise fail(at, "a comparison with a calibrated value is not supported: compare the raw value")
    if ptype.kind not in ("integer", "enumerated", "boolean") and not (ptype.kind == "float" and ptype.float_engineering):
        raise fail(at, f"a comparison on a {ptype.kind} parameter is not supported: only integers are")
    try:
        number = float(value)
    except ValueError:
        raise fail(at, f"value {value!r} is not a number") from None
    if number != int(number):
        raise fail(at, f"value {value!r} is not an integer")
    return int(number)


def _bounds(ptype: ParamType) -> tuple[int, int]:
    bits = ptype.raw.get("bits", 64)
    if ptype.raw.get("encoding") in ("unsigned", "bcd", "packed_bcd"):
        return 0, (1 << bits) - 1
    return -(1 << (bits - 1)), (1 << (bits - 1)) - 1


def _variable_field(field: dict[str, Any]) -> bool:
    from bitloom_layout._variable import is_variable

    return is_variable(field)


def _condition(fields: FieldList, parameter: str, operator: str, value: str, calibrated: bool, at: Any,
               optional: bool = False) -> Condition:
    column = next((c for c in fields.columns if c.parameter == parameter and c.array is None), None)
    if column is None:
        raise fail(at, f"a condition on {parameter!r}, a parameter the container does not hold")
    if not column.ptype.fixed:
        raise fail(at, f"a condition on {parameter!r}, a variable-size field")
    raw = _raw_value(column.ptype, value, calibrated, at)
    low, high = _bounds(column.ptype)
    operator = {"=": "==", "&lt;": "<", "&gt;": ">", "&lt;=": "<=", "&gt;=": ">="}.get(operator, operator)
    allowed: Any
    if operator == "==":
        allowed = raw
    elif operator == "<":
        allowed = range(low, raw)
    elif operator == "<=":
        allowed = range(low, raw + 1)
    elif operator == ">":
        allowed = range(raw + 1, high + 1)
    elif operator == ">=":
        allowed = range(raw, high + 1)
    elif operator == "!=" and optional:
        allowed = {"not": raw}
    elif operator == "!=":
        if high - low >= _NOT_EQUAL_AS_SET:
            raise fail(at, f"a != comparison on a field of more than {_NOT_EQUAL_AS_SET.bit_length() - 1} bits "
                           f"cannot select a packet type: conditions are equalities, sets and ranges, ANDed")
        allowed = frozenset(range(low, high + 1)) - {raw}
    else:
        raise fail(at, f"unknown comparison operator {operator!r}")
    return Condition(column.name, allowed)


_NOT_EQUAL_AS_SET = 1 << 16  # a != on a field of at most 16 bits selects types as the set of the other values


def _boolean(fields: FieldList, element: Any, optional: bool = False) -> list[Condition]:
    kind = local(element)
    if kind == "Condition":
        refs = list(children(element, "ParameterInstanceRef"))
        operator = child(element, "ComparisonOperator")
        value = child(element, "Value")
        if len(refs) != 1 or operator is None or value is None:
            raise fail(element, "a condition must compare one parameter with a <Value>")
        ref = refs[0]
        calibrated = ref.get("useCalibratedValue", "true").strip().lower() in ("true", "1")
        return [_condition(fields, _last(ref.get("parameterRef") or ""), text(operator), text(value), calibrated,
                           element, optional)]
    if kind == "ANDedConditions":
        out: list[Condition] = []
        for part in children(element):
            out.extend(_boolean(fields, part, optional))
        return out
    if kind == "ORedConditions":
        parts = [_boolean(fields, part) for part in children(element)]
        if parts and all(len(p) == 1 for p in parts) and len({p[0].field for p in parts}) == 1:
            values: set[int] = set()
            for (part,) in parts:
                if isinstance(part.allowed, int):
                    values.add(part.allowed)
                elif isinstance(part.allowed, range) and len(part.allowed) <= 1 << 16:
                    values.update(part.allowed)
                else:
                    raise fail(element, "an OR of wide ranges cannot be expressed")
            return [Condition(parts[0][0].field, frozenset(values))]
        raise fail(element, "an OR of conditions on different parameters cannot be expressed: only ANDed ones")
    raise fail(element, "not supported in a <BooleanExpression>")


def restriction(fields: FieldList, element: Any) -> dict[str, Any]:
    """The `where` of a packet type from a RestrictionCriteria element."""
    return criteria(fields, element)


def criteria(fields: FieldList, element: Any, optional: bool = False) -> dict[str, Any]:
    """The conditions of a RestrictionCriteria element (a packet type's `where`) or, `optional`,
    of an IncludeCondition (an optional field's `when`, where != is a condition of its own)."""
    found: list[Condition] = []
    for part in children(element):
        kind = local(part)
        if kind in ("Comparison", "ComparisonList"):
            for parameter, operator, value, calibrated in comparisons(part):
                found.append(_condition(fields, _last(parameter), operator, value, calibrated, part, optional))
        elif kind == "BooleanExpression":
            inner = next(children(part), None)
            if inner is None:
                raise fail(part, "an empty boolean expression")
            found.extend(_boolean(fields, inner, optional))
        elif kind == "NextContainer" and not optional:
            raise fail(part, "not supported")
        else:
            raise fail(part, f"not supported in <{local(element)}>")
    merged: dict[str, Any] = {}
    for condition in found:
        if condition.field in merged:
            merged[condition.field] = _both(merged[condition.field], condition.allowed, element)
        else:
            merged[condition.field] = condition.allowed
    return merged


def _values(condition: Any) -> frozenset[int]:
    return frozenset((condition,)) if isinstance(condition, int) else frozenset(condition)


def _both(one: Any, other: Any, at: Any) -> Any:
    """The values two conditions on one field both allow."""
    if isinstance(one, dict) and isinstance(other, dict):  # neither value: not the set of both
        return {"not": _values(one["not"]) | _values(other["not"])}
    if isinstance(other, dict):
        one, other = other, one
    if isinstance(one, dict):  # other's values but one's: a set, or other itself if it lacks them
        excluded = _values(one["not"])
        if isinstance(other, range) and excluded.isdisjoint(other):
            return other
        if isinstance(other, range) and len(other) > _NOT_EQUAL_AS_SET:
            raise fail(at, "a != comparison with a wide range on the same parameter cannot be expressed")
        return _both(frozenset(_values(other)) - excluded, frozenset(_values(other)) - excluded, at)
    if isinstance(one, range) and isinstance(other, range):
        both: Any = range(max(one.start, other.start), min(one.stop, other.stop))
    else:
        ones = {one} if isinstance(one, int) else one
        others = {other} if isinstance(other, int) else other
        listed = ones if not isinstance(ones, range) else others
        ranged = others if listed is ones else ones
        both = frozenset(value for value in listed if value in ranged)
        if len(both) == 1:
            both = next(iter(both))
    if isinstance(both, (range, frozenset)) and not len(both):
        raise fail(at, "conditions no packet can meet")
    return both


__all__ = ["Column", "Container", "FieldList", "SpaceSystem", "compile_container", "criteria", "restriction"]
