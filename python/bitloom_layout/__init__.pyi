# Type stubs of bitloom_layout.
from bitloom_layout import _native

__all__ = ["Layout"]

class Layout(_native.Layout):
    def diagram(self) -> str: ...
