"""XTCE (CCSDS 660.0) definitions compiled into packet types: ``load(source)`` reads a mission's
XTCE file into an ``XtceDefinition`` whose ``decode`` turns an archive into one table per packet
type, with raw and engineering columns."""

from __future__ import annotations

from bitloom_layout.xtce._definition import ENGINEERING, XtceDefinition, load
from bitloom_layout.xtce._xml import XtceError

__all__ = ["ENGINEERING", "XtceDefinition", "XtceError", "load"]
