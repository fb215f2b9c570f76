# Type stubs of bitloom_layout.
from bitloom_layout import _native
from bitloom_layout._native import decode_float as decode_float
from bitloom_layout._native import encode_float as encode_float

__all__ = ["Layout", "decode_float", "encode_float"]

class Layout(_native.Layout):
    def diagram(self) -> str: ...
