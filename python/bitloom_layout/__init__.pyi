# Type stubs of bitloom_layout.
import os
from collections.abc import Buffer, Iterable, Mapping
from typing import Any

import numpy as np

from bitloom_layout import _native
from bitloom_layout._native import decode_float as decode_float
from bitloom_layout._native import encode_float as encode_float
from bitloom_layout._stream import Frames as Frames
from bitloom_layout._stream import Framing as Framing
from bitloom_layout._stream import PacketStream as PacketStream
from bitloom_layout._stream import PacketType as PacketType
from bitloom_layout._stream import StreamResult as StreamResult
from bitloom_layout._stream import Tail as Tail
from bitloom_layout._stream_dask import PacketFrames as PacketFrames
from bitloom_layout._stream_dask import read_stream_dask as read_stream_dask

__all__ = [
    "Frames",
    "Framing",
    "Layout",
    "PacketFrames",
    "PacketStream",
    "PacketType",
    "StreamResult",
    "Tail",
    "decode_float",
    "encode_float",
    "read_dask",
    "read_stream_dask",
]

class Layout(_native.Layout):
    def diagram(self) -> str: ...
    def unpack_many(
        self,
        buffer: Buffer,
        *,
        stride_bytes: int | None = None,
        offset_bytes: int = 0,
        count: int | None = None,
    ) -> dict[str, np.ndarray]: ...
    def pack_many(self, columns: Mapping[str, Any]) -> bytes: ...

def read_dask(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    layout: Layout,
    *,
    stride_bytes: int | None = None,
    blocksize: int | str = ...,
) -> Any: ...
