"""Compiled packet layouts for bitloom: bit-exact pack and unpack of named fields, bulk decoding
into NumPy columns, and the legacy float formats."""

from bitloom_layout import _native
from bitloom_layout._dask import read_dask

__all__: list[str] = ["read_dask"]
