# Type stubs of the bitloom extension module, with the documentation editors show for each
# function (the functions themselves carry none: their __doc__ is None).
#
# Common to every function: arguments may be passed by position or by keyword. An integer
# argument accepts an int or any object with __index__, a float argument also any object with
# __float__; an argument of the wrong type raises TypeError "argument '<name>': ...", an int
# outside the argument's range raises OverflowError.
from collections.abc import Sequence
from typing import Any, NoReturn, SupportsFloat, SupportsIndex

__all__ = [
    # -- packet entries
    "unpack_parameters",
    "pack_parameters",
    "decode_ones_complement",
    "decode_twos_complement",
    "decode_sign_magnitude",
    # -- decimal, IEEE 754 and reserved-format decoders
    "decode_unpacked_bcd",
    "decode_packed_bcd",
    "decode_ieee754_f16",
    "decode_ieee754_f32",
    "decode_ieee754_f64",
    "decode_ieee754_f128",
    "decode_ieee754_1985_f32",
    "decode_ieee754_1985_f64",
    "decode_ieee754_1985_f80",
    "decode_mil_std_1750a_f32",
    "decode_mil_std_1750a_f48",
    "decode_dec_f32",
    "decode_dec_f64",
    "decode_ibm_f32",
    "decode_ibm_f64",
    "decode_ti_f32",
    "decode_ti_f40",

    # -- text decoders
    "decode_us_ascii",
    "decode_iso_8859_1",
    "decode_windows_1252",
    "decode_utf8",
    "decode_utf16",
    "decode_utf16le",
    "decode_utf16be",
    "decode_utf32",
    "decode_utf32le",
    "decode_utf32be",

    "encode_ones_complement",
    "encode_twos_complement",
    "encode_sign_magnitude",
    # -- decimal, IEEE 754 and reserved-format encoders
    "encode_unpacked_bcd",
    "encode_packed_bcd",
    "encode_ieee754_f16",
    "encode_ieee754_f32",
    "encode_ieee754_f64",
    "encode_ieee754_f128",
    "encode_ieee754_1985_f32",
    "encode_ieee754_1985_f64",
    "encode_ieee754_1985_f80",
    "encode_mil_std_1750a_f32",
    "encode_mil_std_1750a_f48",
    "encode_dec_f32",
    "encode_dec_f64",
    "encode_ibm_f32",
    "encode_ibm_f64",
    "encode_ti_f32",
    "encode_ti_f40",

    # -- text encoders
    "encode_us_ascii",
    "encode_iso_8859_1",
    "encode_windows_1252",
    "encode_utf8",
    "encode_utf16",
    "encode_utf16le",
    "encode_utf16be",
    "encode_utf32",
    "encode_utf32le",
    "encode_utf32be",

]

def decode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Decode a ones' complement field of `bits` bits into a signed int.

    `value` holds the field's bits, bit 0 the least significant. Bit `bits` - 1 is the sign; a
    negative field decodes as value - 2**bits + 1, and the all-ones negative zero gives 0. From
    64 bits up the value is read as a signed 64-bit number (plus 1 when negative); `bits` 0
    gives 0. Bits above the field are not cleared first: mask `value` to the field yourself. The
    result lies in -2**63 .. 2**63 - 1.

    Raises:
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside 0 .. 2**64 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def decode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Decode a two's complement field of `bits` bits into a signed int.

    `value` holds the field's bits, bit 0 the least significant. Bit `bits` - 1 is the sign; a
    negative field decodes as value - 2**bits. From 64 bits up the value is read as a signed
    64-bit number; `bits` 0 gives 0. With the sign bit clear, bits above the field are kept:
    mask `value` to the field yourself. The result lies in -2**63 .. 2**63 - 1.

    Raises:
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside 0 .. 2**64 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def decode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Decode a sign-magnitude field of `bits` bits into a signed int.

    `value` holds the field's bits, bit 0 the least significant. Bit `bits` - 1 is the sign and
    the bits below it the magnitude; bits above the field are ignored, and the negative zero
    (the sign bit alone) gives 0. Widths above 64 decode as 64; `bits` 0 gives 0. The result
    lies in -2**63 .. 2**63 - 1.

    Raises:
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside 0 .. 2**64 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def encode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Encode a signed int as a ones' complement field of `bits` bits.

    Returns the field as a non-negative int, bit 0 its least significant bit. `value` must lie
    in -(2**(bits-1) - 1) .. 2**(bits-1) - 1 (at 64 bits every signed 64-bit value but -2**63;
    at 0 and 1 bits only 0). A negative value is written with every bit of its magnitude
    inverted; 0 is always all bits clear, never the negative zero.

    Raises:
        ValueError: `bits` above 64 ("bits must be <= 64 for ones' complement encoding"), or
            `value` out of range ("Value 128 is too large for 8 bits", "Value -128 is too large
            (magnitude) for 8 bits").
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside -2**63 .. 2**63 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def encode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Encode a signed int as a two's complement field of `bits` bits.

    Returns the field as a non-negative int, bit 0 its least significant bit. `value` must lie
    in -2**(bits-1) .. 2**(bits-1) - 1; at 64 bits every signed 64-bit value is accepted, at 0
    bits only 0.

    Raises:
        ValueError: `bits` above 64 ("bits must be <= 64 for two's complement encoding"), or
            `value` out of range ("Value 128 out of range for 8 bits (range: -128 to 127)").
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside -2**63 .. 2**63 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def encode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int:
    """Encode a signed int as a sign-magnitude field of `bits` bits.

    Returns the field as a non-negative int, bit 0 its least significant bit. `bits` must be 2
    to 64; bit `bits` - 1 is the sign, the bits below it hold the magnitude, so `value` must lie
    in -(2**(bits-1) - 1) .. 2**(bits-1) - 1. 0 is always all bits clear, never the negative
    zero.

    Raises:
        ValueError: `bits` outside 2 .. 64 ("bits must be between 2 and 64 for sign-magnitude
            encoding"), or a magnitude too large ("Magnitude of -128 is too large for 8 bits").
        TypeError: an argument of the wrong type (an int or an object with __index__ is needed).
        OverflowError: `value` outside -2**63 .. 2**63 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

# -- packet entries

# Its values are ints, floats or strs, as each field's encoding decides: Any, as typeshed types a
# dict of mixed values, so that code uses each value as what its field holds without a cast.
def unpack_parameters(
    packet_bytes: bytes, offset_bits: SupportsIndex, recipe: Sequence[dict[str, Any]]
) -> dict[str, Any]:
    """Read the fields a recipe describes out of a packet into a dict of name -> value.

    Each recipe item is a dict with the keys `name`, `encoding` (an unpacking encoding name, in
    any letter case), `bits`, `byte_order` ("big" or "little", any case), `reverse_bits` (True
    or False) and optionally `offset_bits`; other keys are ignored. A field starts at
    `offset_bits` (the call's) plus the item's `offset_bits`, or else where the previous field
    ended.

    Fields are cut from whole bytes: the (bits + 7) // 8 bytes from the byte that holds the
    field's first bit, reversed for "little", read as a big-endian number (their first 8 bytes
    at most) of which the low `bits` bits are kept, then bit-reversed when `reverse_bits` is
    set. Where the field starts inside its first byte is not used, so a field reads back what
    pack_parameters wrote only when it ends where those bytes end (always for fields that start
    on a byte boundary and are a whole number of bytes wide). Text encodings decode the field's
    whole bytes. A later item of the same name replaces the earlier value.

    Raises:
        TypeError: `packet_bytes` not bytes (bytearray and memoryview are refused), `recipe` a str
            or not a sequence, `offset_bits` not an int.
        OverflowError: `offset_bits` outside 0 .. 2**64 - 1.
        ValueError: every failure inside the recipe, as "<kind>: <message>": a missing key
            (KeyError: "Recipe missing required field: 'bits'"), a key of the wrong type
            ("TypeError: ..."), an unknown encoding or byte order, a field that ends beyond the
            packet ("ValueError: Field 'temp' ends at byte 4 but the packet has only 3 bytes"), a
            reserved format ("NotImplementedError: TI f32 format not yet implemented"), or a field
            its decoder refuses.
    """

def pack_parameters(recipe: Sequence[dict[str, Any]]) -> bytes:
    """Build a packet from a recipe: one bit field per item, most significant bit first.

    Each recipe item is a dict with the keys `name`, `value`, `encoding` (a packing encoding
    name, in any letter case), `bits`, `byte_order` ("big" or "little", any case),
    `reverse_bits` (True or False) and optionally `offset_bits`; other keys are ignored. A field
    starts at its `offset_bits`, counted from the packet's first bit, or else where the previous
    field ended. The packet is (furthest field end + 7) // 8 bytes; bits no field covers stay 0
    and a later field overwrites an earlier one where they overlap.

    Numbers become a field image of (bits + 7) // 8 bytes (bit-reversed when `reverse_bits` is
    set); text becomes its encoded bytes. "little" reverses the image's bytes, and the image's
    last `bits` bits are written. So text shorter than its field is followed by zero bits, text
    longer loses its first bytes, and a little-endian field whose width is not a multiple of 8
    loses bits (0xABC in 12 bits is written as 0xC0A).

    Raises:
        TypeError: `recipe` a str or not a sequence.
        ValueError: every failure inside the recipe, as "<kind>: <message>": an item that is not a
            dict ("TypeError: 'int' object cannot be cast as 'dict'"), a missing key (KeyError:
            "Recipe missing required field: 'bits'"), an unknown encoding, a width the encoding
            does not take, a value out of range ("ValueError: Value 256 is too large for 8 bits")
            or of the wrong type, an invalid byte order, a reserved format ("NotImplementedError:
            TI f32 encoding not yet implemented").
        MemoryError: a packet too large to allocate.
    """

# -- decimal, IEEE 754 and reserved codecs

def decode_unpacked_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Decode an unpacked BCD field (one decimal digit per byte, byte 0 lowest) into an int.

    The field has bits // 8 digit bytes; higher bits of `value` are ignored and `bits` below 8
    gives 0. Unsigned, every byte must be 0x00-0x09. Signed (zoned decimal), byte 0 carries the
    sign in its zone: 0xC0-0xC9, 0xF0-0xF9 or 0x30-0x39 positive, 0xD0-0xD9 negative; the other
    bytes are ASCII (0x30-0x39) or EBCDIC (0xF0-0xF9) digits.

    Raises:
        ValueError: a byte that is not a digit ("Invalid BCD digit: 51 (must be 0-9)", "Invalid
            zoned decimal signed byte: 0xB3 (...)", "Invalid zoned decimal byte: 0xC2 (...)"); the
            lowest bad byte is reported.
        TypeError: `value` or `bits` not an int, or `signed` not exactly True or False.
        OverflowError: `value` outside 0 .. 2**64 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def decode_packed_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Decode a packed BCD field (one decimal digit per 4-bit nibble, nibble 0 lowest) into an int.

    The field has bits // 4 nibbles; higher bits of `value` are ignored and `bits` below 4 gives
    0. Unsigned, every nibble is a digit 0-9. Signed, nibble 0 is the sign (0xB or 0xD negative,
    0xA, 0xC, 0xE or 0xF positive) and the digits start at nibble 1.

    Raises:
        ValueError: a nibble above 9 ("Invalid BCD digit: 10 (must be 0-9)", the lowest one), or a
            signed field whose sign nibble is 0-9 ("Invalid BCD sign nibble: expected 0xA-0xF for
            signed packed BCD").
        TypeError: `value` or `bits` not an int, or `signed` not exactly True or False.
        OverflowError: `value` outside 0 .. 2**64 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def decode_ieee754_f16(value: SupportsIndex) -> float:
    """Decode an IEEE 754 binary16 (half precision) bit pattern (an int) into a float.

    Only the low 16 bits of `value` are used. The conversion is exact: zeros keep their sign,
    subnormals and infinities come through, a NaN comes back as a quiet NaN of the same sign.

    Raises:
        TypeError: `value` not an int (or an object with __index__).
        OverflowError: `value` negative or 2**64 or more.
    """

def decode_ieee754_f32(value: SupportsIndex) -> float:
    """Decode an IEEE 754 binary32 (single precision) bit pattern (an int) into a float.

    Only the low 32 bits of `value` are used; the number widens to a float exactly.

    Raises:
        TypeError: `value` not an int (or an object with __index__).
        OverflowError: `value` negative or 2**64 or more.
    """

def decode_ieee754_f64(value: SupportsIndex) -> float:
    """Decode an IEEE 754 binary64 (double precision) bit pattern (an int) into a float.

    All 64 bits of `value` are the pattern; the result is exactly that number.

    Raises:
        TypeError: `value` not an int (or an object with __index__).
        OverflowError: `value` negative or 2**64 or more.
    """

def decode_ieee754_f128(value: SupportsIndex) -> float:
    """Decode an IEEE 754 binary128 (quadruple precision) bit pattern (an int) into a float.

    The fraction is truncated toward zero to the float's 52 bits. Numbers beyond the float's
    range give an infinity of their sign; numbers below its smallest normal number, binary128
    subnormals included, give a zero of their sign. Infinities keep their sign; every NaN comes
    back as a positive quiet NaN.

    Raises:
        TypeError: `value` not an int (or an object with __index__).
        ValueError: `value` negative.
        OverflowError: `value` of 2**128 or more ("Python int larger than 128 bits").
    """

def decode_ieee754_1985_f32(_value: SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f32 format is named but not converted; this always raises.

    `_value` (the 32-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f32 format not yet implemented", for every valid
            `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ieee754_1985_f64(_value: SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f64 format is named but not converted; this always raises.

    `_value` (the 64-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f64 format not yet implemented", for every valid
            `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ieee754_1985_f80(_value: SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f80 format is named but not converted; this always raises.

    `_value` (the 80-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f80 format not yet implemented", for every valid
            `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_mil_std_1750a_f32(_value: SupportsIndex) -> NoReturn:
    """Reserved: the MIL-STD-1750A f32 format is named but not converted; this always raises.

    `_value` (the 32-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "MIL-STD-1750A f32 format not yet implemented", for every valid
            `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_mil_std_1750a_f48(_value: SupportsIndex) -> NoReturn:
    """Reserved: the MIL-STD-1750A f48 format is named but not converted; this always raises.

    `_value` (the 48-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "MIL-STD-1750A f48 format not yet implemented", for every valid
            `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_dec_f32(_value: SupportsIndex) -> NoReturn:
    """Reserved: the DEC f32 format is named but not converted; this always raises.

    `_value` (the 32-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "DEC f32 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_dec_f64(_value: SupportsIndex) -> NoReturn:
    """Reserved: the DEC f64 format is named but not converted; this always raises.

    `_value` (the 64-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "DEC f64 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ibm_f32(_value: SupportsIndex) -> NoReturn:
    """Reserved: the IBM f32 format is named but not converted; this always raises.

    `_value` (the 32-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "IBM f32 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ibm_f64(_value: SupportsIndex) -> NoReturn:
    """Reserved: the IBM f64 format is named but not converted; this always raises.

    `_value` (the 64-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "IBM f64 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ti_f32(_value: SupportsIndex) -> NoReturn:
    """Reserved: the TI f32 format is named but not converted; this always raises.

    `_value` (the 32-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "TI f32 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def decode_ti_f40(_value: SupportsIndex) -> NoReturn:
    """Reserved: the TI f40 format is named but not converted; this always raises.

    `_value` (the 40-bit pattern, any int 0 .. 2**64 - 1) is converted first, so a bad argument
    raises its own error instead.

    Raises:
        NotImplementedError: "TI f40 format not yet implemented", for every valid `_value`.
        TypeError: `_value` not an int (or an object with __index__).
        OverflowError: `_value` negative or 2**64 or more.
    """

def encode_unpacked_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Encode an int as an unpacked BCD field: one decimal digit per byte, byte 0 lowest.

    Returns the field as a non-negative int. The field holds bits // 8 digits, at most 8.
    Unsigned, each byte is the bare digit 0x00-0x09 and the sign of a negative `value` is
    dropped (-123 encodes as 0x010203). Signed (zoned decimal, EBCDIC zones), byte 0 is 0xC0 +
    digit (0xD0 + digit when negative) and the other bytes 0xF0 + digit; `bits` must be at most
    64.

    Raises:
        ValueError: `bits` below 8 ("bits must be >= 8 for unpacked BCD"), signed with `bits`
            above 64 ("bits must be <= 64 for signed unpacked BCD"), or too many digits ("Value
            1234 has too many digits for 3 BCD digits").
        TypeError: `value` or `bits` not an int, or `signed` not exactly True or False.
        OverflowError: `value` outside -2**63 .. 2**63 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def encode_packed_bcd(value: SupportsIndex, bits: SupportsIndex, signed: bool = False) -> int:
    """Encode an int as a packed BCD field: one decimal digit per 4-bit nibble, nibble 0 lowest.

    Returns the field as a non-negative int. Unsigned, the field holds bits // 4 digits (at most
    16) and `value` must not be negative. Signed, nibble 0 is the sign (0xC for zero or more,
    0xD for negative) and bits // 4 - 1 digits (at most 15) follow: -1234 in 20 bits is 0x1234D.

    Raises:
        ValueError: `bits` below 4 ("bits must be >= 4 for packed BCD"), a negative value unsigned
            ("Cannot encode negative value in unsigned BCD"), or too many digits ("Value 10000 has
            too many digits for 4 BCD digits").
        TypeError: `value` or `bits` not an int, or `signed` not exactly True or False.
        OverflowError: `value` outside -2**63 .. 2**63 - 1, or `bits` outside 0 .. 2**32 - 1.
    """

def encode_ieee754_f16(value: SupportsFloat | SupportsIndex) -> int:
    """Encode a number as its IEEE 754 binary16 (half precision) bit pattern, an int 0 .. 65535.

    The value is rounded to binary32 first and then to binary16, both to nearest with ties to
    even (so 0.1 gives 0x2E66). Too large gives an infinity, too small a zero or a subnormal, a
    NaN a quiet NaN of its sign. Never raises for a number.

    Raises:
        TypeError: `value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `value` an int too large for a float.
    """

def encode_ieee754_f32(value: SupportsFloat | SupportsIndex) -> int:
    """Encode a number as its IEEE 754 binary32 (single precision) bit pattern, an int.

    The value is rounded to binary32 to nearest with ties to even; too large gives an infinity.
    Never raises for a number.

    Raises:
        TypeError: `value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `value` an int too large for a float.
    """

def encode_ieee754_f64(value: SupportsFloat | SupportsIndex) -> int:
    """Encode a number as its IEEE 754 binary64 (double precision) bit pattern, an int.

    The pattern is the float's own bits (struct.pack(">d", value) read as an integer). Never
    raises for a number.

    Raises:
        TypeError: `value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `value` an int too large for a float.
    """

def encode_ieee754_f128(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: binary128 encoding is named but not provided; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754 f128 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ieee754_1985_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f32 format is named but not converted; this always raises.

    `_value` is converted to binary32 (to nearest, ties to even; never fails) first, so a bad
    argument raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f32 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ieee754_1985_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f64 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f64 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ieee754_1985_f80(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the IEEE 754-1985 f80 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "IEEE 754-1985 f80 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_mil_std_1750a_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the MIL-STD-1750A f32 format is named but not converted; this always raises.

    `_value` is converted to binary32 (to nearest, ties to even; never fails) first, so a bad
    argument raises its own error instead.

    Raises:
        NotImplementedError: "MIL-STD-1750A f32 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_mil_std_1750a_f48(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the MIL-STD-1750A f48 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "MIL-STD-1750A f48 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_dec_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the DEC f32 format is named but not converted; this always raises.

    `_value` is converted to binary32 (to nearest, ties to even; never fails) first, so a bad
    argument raises its own error instead.

    Raises:
        NotImplementedError: "DEC f32 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_dec_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the DEC f64 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "DEC f64 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ibm_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the IBM f32 format is named but not converted; this always raises.

    `_value` is converted to binary32 (to nearest, ties to even; never fails) first, so a bad
    argument raises its own error instead.

    Raises:
        NotImplementedError: "IBM f32 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ibm_f64(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the IBM f64 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "IBM f64 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ti_f32(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the TI f32 format is named but not converted; this always raises.

    `_value` is converted to binary32 (to nearest, ties to even; never fails) first, so a bad
    argument raises its own error instead.

    Raises:
        NotImplementedError: "TI f32 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

def encode_ti_f40(_value: SupportsFloat | SupportsIndex) -> NoReturn:
    """Reserved: the TI f40 format is named but not converted; this always raises.

    `_value` is converted to a float first, so a bad argument raises its own error instead.

    Raises:
        NotImplementedError: "TI f40 encoding not yet implemented", for every number.
        TypeError: `_value` not a number (a float, an int, or an object with __float__ or
            __index__).
        OverflowError: `_value` an int too large for a float.
    """

# -- text codecs

def decode_us_ascii(bytes: bytes) -> str:
    """Decode US-ASCII bytes into a str.

    Every byte must be 0x00-0x7F and becomes the character of the same value.

    Raises:
        ValueError: the first byte above 0x7F ("Invalid US-ASCII byte: 0x80 (must be <= 0x7F)").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_iso_8859_1(bytes: bytes) -> str:
    """Decode ISO-8859-1 (Latin-1) bytes into a str.

    Every byte becomes the character of the same value; never fails for bytes.

    Raises:
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_windows_1252(bytes: bytes) -> str:
    """Decode Windows-1252 bytes into a str.

    Every byte has a character (0x80 is '€'; the undefined 0x81, 0x8D, 0x8F, 0x90 and 0x9D give
    the control characters of the same value). A leading byte order mark switches the decoding,
    as web browsers do: EF BB BF to UTF-8, FF FE to UTF-16LE, FE FF to UTF-16BE, and the mark is
    dropped.

    Raises:
        ValueError: malformed UTF-8 or UTF-16 after such a mark ("Failed to decode Windows-1252
            bytes").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf8(bytes: bytes) -> str:
    """Decode UTF-8 bytes into a str.

    Input must be well-formed UTF-8 (no overlong forms, surrogates or code points above
    U+10FFFF). A leading EF BB BF is kept as the character U+FEFF.

    Raises:
        ValueError: ill-formed or truncated input ("Invalid UTF-8 bytes: invalid utf-8 sequence of
            1 bytes from index 2", "... incomplete utf-8 byte sequence from index 2").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf16(bytes: bytes) -> str:
    """Decode UTF-16 bytes with an optional byte order mark into a str.

    A leading FE FF (big-endian) or FF FE (little-endian) mark picks the byte order and is
    dropped; without one the bytes are read big-endian. At least 2 bytes, an even count.

    Raises:
        ValueError: fewer than 2 bytes or an odd count ("UTF-16 requires an even number of bytes
            with at least 2 bytes"), or an unpaired surrogate ("Invalid UTF-16 sequence: invalid
            utf-16: lone surrogate found").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf16le(bytes: bytes) -> str:
    """Decode UTF-16 little-endian bytes into a str.

    An even number of bytes, empty included. A byte order mark is not special: it is kept as the
    character U+FEFF (or U+FFFE).

    Raises:
        ValueError: an odd count ("UTF-16 requires an even number of bytes"), or an unpaired
            surrogate ("Invalid UTF-16 sequence: invalid utf-16: lone surrogate found").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf16be(bytes: bytes) -> str:
    """Decode UTF-16 big-endian bytes into a str.

    An even number of bytes, empty included. A byte order mark is not special: it is kept as the
    character U+FEFF (or U+FFFE).

    Raises:
        ValueError: an odd count ("UTF-16 requires an even number of bytes"), or an unpaired
            surrogate ("Invalid UTF-16 sequence: invalid utf-16: lone surrogate found").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf32(bytes: bytes) -> str:
    """Decode UTF-32 bytes with an optional byte order mark into a str.

    A leading 00 00 FE FF (big-endian) or FF FE 00 00 (little-endian) mark picks the byte order
    and is dropped; without one the bytes are read big-endian. At least 4 bytes, a multiple of
    4.

    Raises:
        ValueError: fewer than 4 bytes or a count not a multiple of 4 ("UTF-32 requires a multiple
            of 4 bytes with at least 4 bytes"), or a unit above 0x10FFFF or a surrogate ("Invalid
            UTF-32 codepoint: 0x00110000").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf32le(bytes: bytes) -> str:
    """Decode UTF-32 little-endian bytes into a str.

    A multiple of 4 bytes, empty included. A byte order mark is not special: it is kept as the
    character U+FEFF.

    Raises:
        ValueError: a count not a multiple of 4 ("UTF-32 requires a multiple of 4 bytes"), or a
            unit above 0x10FFFF or a surrogate ("Invalid UTF-32 codepoint: 0x00110000").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def decode_utf32be(bytes: bytes) -> str:
    """Decode UTF-32 big-endian bytes into a str.

    A multiple of 4 bytes, empty included. A byte order mark is not special: it is kept as the
    character U+FEFF.

    Raises:
        ValueError: a count not a multiple of 4 ("UTF-32 requires a multiple of 4 bytes"), or a
            unit above 0x10FFFF or a surrogate ("Invalid UTF-32 codepoint: 0x00110000").
        TypeError: `bytes` not a bytes object (bytearray and memoryview are refused).
    """

def encode_us_ascii(text: str) -> bytes:
    """Encode a str as US-ASCII bytes, one per character.

    Every character must be U+0000-U+007F.

    Raises:
        ValueError: the first character above U+007F ("Character 'é' (U+00E9) is not valid
            US-ASCII").
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_iso_8859_1(text: str) -> bytes:
    """Encode a str as ISO-8859-1 (Latin-1) bytes, one per character.

    Every character must be U+0000-U+00FF.

    Raises:
        ValueError: the first character above U+00FF ("Character '€' (U+20AC) is not valid
            ISO-8859-1").
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_windows_1252(text: str) -> bytes:
    """Encode a str as Windows-1252 bytes, one per character.

    Every character must be one of the code page's 256 ('€' gives 0x80; U+0081, U+008D, U+008F,
    U+0090 and U+009D give the byte of the same value).

    Raises:
        ValueError: a character outside the code page ("Failed to encode to Windows-1252").
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf8(text: str) -> bytes:
    """Encode a str as UTF-8 bytes, without a byte order mark.

    Never fails for a str without lone surrogates.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf16(text: str) -> bytes:
    """Encode a str as UTF-16 big-endian bytes after the mark FE FF.

    Characters above U+FFFF become surrogate pairs; empty text gives just the mark.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf16le(text: str) -> bytes:
    """Encode a str as UTF-16 little-endian bytes, without a byte order mark.

    Characters above U+FFFF become surrogate pairs.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf16be(text: str) -> bytes:
    """Encode a str as UTF-16 big-endian bytes, without a byte order mark.

    Characters above U+FFFF become surrogate pairs.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf32(text: str) -> bytes:
    """Encode a str as UTF-32 big-endian bytes after the mark 00 00 FE FF.

    Four bytes per character; empty text gives just the mark.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf32le(text: str) -> bytes:
    """Encode a str as UTF-32 little-endian bytes, without a byte order mark.

    Four bytes per character.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """

def encode_utf32be(text: str) -> bytes:
    """Encode a str as UTF-32 big-endian bytes, without a byte order mark.

    Four bytes per character.

    Raises:
        TypeError: `text` not a str.
        UnicodeEncodeError: `text` holding a lone surrogate.
    """
