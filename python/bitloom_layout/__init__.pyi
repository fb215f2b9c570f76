__all__: list[str] = []
__all__ += ["decode_float", "encode_float"]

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
