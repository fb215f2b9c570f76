# Type stubs of bitloom_layout._native, the extension module behind bitloom_layout.
from collections.abc import Buffer, Mapping, Sequence
from typing import Any, Self, SupportsIndex

from typing_extensions import disjoint_base

@disjoint_base
class Layout:
    def __new__(cls, fields: Sequence[Mapping[str, Any]]) -> Self: ...
    def pack(self, values: Mapping[str, Any] | None = None, /, **kwargs: Any) -> bytes: ...
    def unpack(self, buffer: Buffer, offset_bits: SupportsIndex = 0) -> dict[str, Any]: ...
    @property
    def names(self) -> tuple[str, ...]: ...
    @property
    def size_bits(self) -> int: ...
    @property
    def size_bytes(self) -> int: ...
    @property
    def fields(self) -> tuple[dict[str, Any], ...]: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

def encode_float(encoding: str, value: float) -> int:
    """The bit pattern of value in the float format named by encoding, as an int.

    encoding names the format with its width ('ibm_f32', 'mil_std_1750a_f48', ...). The value
    is rounded to nearest, ties to even. ValueError for an unknown encoding, and for a value
    out of the format's range or a NaN where the format has none.
    """

def decode_float(encoding: str, pattern: int) -> float:
    """The value of a bit pattern (an int) of the float format named by encoding.

    Every pattern of the format's width decodes; reserved operands give NaN and formats wider
    than binary64 round to nearest, ties to even. ValueError for an unknown encoding,
    OverflowError for a pattern outside 0 to 2**width - 1.
    """

# The column loops behind Layout.unpack_many and Layout.pack_many (bitloom_layout._columns).
def _column_plan(layout: Layout, /) -> list[tuple[str, int, str]]: ...
def _unpack_columns(
    layout: Layout,
    buffer: Buffer,
    offset: int,
    stride: int,
    count: int,
    outputs: list[Any],
    /,
) -> tuple[int, int] | None: ...
def _unpack_at(
    layout: Layout, buffer: Buffer, offsets: Buffer, outputs: list[Any], /
) -> tuple[int, int] | None: ...
def _pack_columns(layout: Layout, count: int, sources: list[Any], /) -> bytes | tuple[int, int]: ...

# The framing pass behind bitloom_layout.Framing.frame (bitloom_layout._stream).
def _frame(
    buffer: Buffer,
    prefix: int,
    suffix: int,
    header_bytes: int,
    length_offset_bits: int,
    length_bits: int,
    scale: int,
    bias: int,
    /,
) -> tuple[Any, Any, Any, tuple[str, int, int, int, int, bool] | None]: ...

# The framing and dispatch pass behind PacketStream.decode (bitloom_layout._stream).
def _frame_types(
    buffer: Buffer,
    prefix: int,
    suffix: int,
    header_bytes: int,
    length_offset_bits: int,
    length_bits: int,
    scale: int,
    bias: int,
    tests: tuple[tuple[int, int, int, bool, tuple[tuple[int, int, int, int, int, tuple[int, ...]], ...]], ...],
    counts: Buffer | None,
    decoders: tuple[Any, ...] | None = None,
    /,
) -> tuple[
    tuple[Any, Any, Any, tuple[str, int, int, int, int, bool] | None],
    Any,
    tuple[Any, Any],
    tuple[Any, ...],
    Any,
    Any,
]: ...

# The calibration passes behind bitloom_layout.calibrate.
def _polynomial(column: Buffer, coefficients: Sequence[float], out: Buffer, /) -> None: ...
def _spline(
    column: Buffer, raw: Sequence[float], calibrated: Sequence[float], order: int, extrapolate: bool, out: Buffer, /
) -> None: ...

# The packet error control pass behind PacketType's check (bitloom_layout._stream): one field
# byte for every packet, or a buffer of uint64 with one each.
def _check(
    buffer: Buffer, offsets: Buffer, field_byte: int | Buffer, kind: str, /
) -> tuple[bytearray, bytearray]: ...

# The cursor walk over packets with variable-size fields (bitloom_layout._variable): per packet
# its fault; per packet with a fault its index, step and value; per run its first bits; per
# item not gathered its first bits and sizes; per item None or (data, offsets) of the gathered
# binary, text or whole-byte numbers; all NumPy arrays that own the memory the walk filled.
def _walk(
    buffer: Buffer,
    offsets: Buffer,
    sizes: Buffer,
    plan: Buffer,
    runs: int,
    items: int,
    slots: int,
    trailer_bits: int,
    /,
) -> tuple[Any, Any, Any, Any, Any, Any, list[Any], list[Any], list[Any], list[tuple[Any, Any] | None]]: ...
