"""Compiled packet layouts for bitloom: bit-exact pack and unpack of named fields, bulk decoding
into NumPy columns, and the legacy float formats."""

from bitloom_layout import _native
from bitloom_layout._native import decode_float as decode_float
from bitloom_layout._native import encode_float as encode_float

__all__: list[str] = []
__all__ += ["decode_float", "encode_float"]
