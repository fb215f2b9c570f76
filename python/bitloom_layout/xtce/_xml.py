"""Reading an XTCE document safely, and walking it without regard to its namespace.

An XTCE file is outside input. It is parsed by lxml with entity resolution, DTD loading and
network access off, and a document that declares a DTD at all is refused: nothing in XTCE needs
one, and an internal subset is where entity bombs (billion laughs) and external entities live.
"""

from __future__ import annotations

import io
import os
from collections.abc import Iterator
from typing import Any

from lxml import etree  # type: ignore[import-untyped]


class XtceError(ValueError):
    """An XTCE document that cannot be read, or holds a construct that cannot be compiled: the
    message names the element and its line."""


def where(element: Any) -> str:
    """An element as an error message names it: ``<Comparison> at line 12``."""
    line = element.sourceline
    return f"<{local(element)}> at line {line}" if line is not None else f"<{local(element)}>"


def fail(element: Any, message: str) -> XtceError:
    return XtceError(f"{where(element)}: {message}")


def local(element: Any) -> str:
    """The element's name without its namespace."""
    tag = element.tag
    if not isinstance(tag, str):
        return ""
    return tag[tag.find("}") + 1 :]


def children(element: Any, name: str | None = None) -> Iterator[Any]:
    """The element children (comments and processing instructions left out), of a local name
    in any namespace or none."""
    return element.iterchildren(etree.Element if name is None else "{*}" + name)  # type: ignore[no-any-return]


def child(element: Any, name: str) -> Any | None:
    return next(element.iterchildren("{*}" + name), None)


def path(element: Any, *names: str) -> Any | None:
    """The first element down a path of local names, or None."""
    for name in names:
        if element is None:
            return None
        element = child(element, name)
    return element


def text(element: Any) -> str:
    return (element.text or "").strip()


def integer(element: Any, value: str | None, what: str) -> int:
    if value is None:
        raise fail(element, f"{what} is missing")
    try:
        return int(value.strip(), 0) if value.strip().lower().startswith("0x") else int(value.strip())
    except ValueError:
        raise fail(element, f"{what} must be an integer, not {value!r}") from None


def number(element: Any, value: str | None, what: str) -> float:
    if value is None:
        raise fail(element, f"{what} is missing")
    try:
        return float(value)
    except ValueError:
        raise fail(element, f"{what} must be a number, not {value!r}") from None


_NO_DTD = (
    "the document declares a DTD (<!DOCTYPE ...>): refused, since XTCE needs none and a DTD "
    "can declare external or exponentially expanding entities"
)


def _parser() -> Any:
    return etree.XMLParser(
        resolve_entities=False,
        no_network=True,
        load_dtd=False,
        dtd_validation=False,
        huge_tree=False,
        remove_comments=True,
        remove_pis=True,
    )


def parse(source: Any) -> Any:
    """The root element of an XTCE document given as a path, a file object (binary or text),
    bytes or a string of XML."""
    data: bytes
    if isinstance(source, os.PathLike) or (isinstance(source, str) and not source.lstrip().startswith("<")):
        with open(source, "rb") as file:
            data = file.read()
    elif isinstance(source, str):
        data = source.encode("utf-8")
        if source.lstrip().startswith("<?xml"):
            # The declaration may name another encoding than the bytes now have.
            end = source.index("?>") + 2
            data = b'<?xml version="1.0"?>' + source[end:].encode("utf-8")
    elif isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    elif callable(getattr(source, "read", None)):
        content = source.read()
        if isinstance(content, str) and not content.lstrip().startswith("<"):
            raise XtceError("the file holds no XML")
        return parse(content)
    else:
        raise TypeError(f"source must be a path, a file object or a string of XML, not {type(source).__name__}")
    if b"<!DOCTYPE" in data or b"<\x00!\x00D\x00O\x00C" in data or b"\x00<\x00!\x00D\x00O\x00C" in data:
        raise XtceError(_NO_DTD)
    try:
        tree = etree.parse(io.BytesIO(data), _parser())
    except etree.XMLSyntaxError as error:
        raise XtceError(f"not well-formed XML: {error}") from None
    docinfo = tree.docinfo
    if docinfo.internalDTD is not None or docinfo.doctype or docinfo.system_url or docinfo.public_id:
        raise XtceError(_NO_DTD)
    root = tree.getroot()
    for element in root.iter():
        if not isinstance(element.tag, str):
            # An entity reference left unresolved: only a DTD could have declared it.
            raise XtceError(f"entity reference {element} at line {element.sourceline}: refused")
    return root
