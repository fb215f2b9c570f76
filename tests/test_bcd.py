"""Packed BCD and unpacked (zoned) BCD codecs."""

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import bitloom

encode_packed = bitloom.encode_packed_bcd
decode_packed = bitloom.decode_packed_bcd
encode_unpacked = bitloom.encode_unpacked_bcd
decode_unpacked = bitloom.decode_unpacked_bcd

U64 = st.integers(0, 2**64 - 1)
I64 = st.integers(-(2**63), 2**63 - 1)

DIGIT_MESSAGES = re.compile(
    r"Invalid BCD digit: \d+ \(must be 0-9\)$"
    r"|Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD$"
    r"|Invalid zoned decimal signed byte: 0x[0-9A-F]{2} \(expected 0x30-0x39, 0xC0-0xC9, "
    r"0xD0-0xD9, or 0xF0-0xF9\)$"
    r"|Invalid zoned decimal byte: 0x[0-9A-F]{2} \(expected ASCII 0x30-0x39 or EBCDIC "
    r"0xF0-0xF9\)$"
)


# Independent pictures of the fields: packed BCD digits read as hexadecimal, zoned decimal as
# EBCDIC text (code page 037 writes the digits 0-9 as F0-F9).
def packed_picture(value: int, signed: bool) -> int:
    digits = str(abs(value))
    if signed:
        digits += "D" if value < 0 else "C"
    return int(digits, 16)


def unpacked_picture(value: int, signed: bool, capacity: int) -> int:
    if not signed:
        return int.from_bytes(bytes(int(d) for d in str(abs(value))), "big")
    text = bytearray(str(abs(value)).zfill(capacity).encode("cp037"))
    text[-1] = (text[-1] & 0x0F) | (0xD0 if value < 0 else 0xC0)
    return int.from_bytes(text, "big")


def packed_capacity(bits: int, signed: bool) -> int:
    return min(bits // 4, 16) - (1 if signed else 0)


def unpacked_capacity(bits: int) -> int:
    return min(bits // 8, 8)


def test_registration_order():
    names = bitloom.__all__
    start = names.index("decode_sign_magnitude") + 1
    assert names[start : start + 2] == ["decode_unpacked_bcd", "decode_packed_bcd"]
    start = names.index("encode_sign_magnitude") + 1
    assert names[start : start + 2] == ["encode_unpacked_bcd", "encode_packed_bcd"]
    for function in (encode_packed, decode_packed, encode_unpacked, decode_unpacked):
        assert function.__text_signature__ == "(value, bits, signed=False)"
        assert function.__doc__ is None


# ---- packed BCD ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, bits, signed, field",
    [
        (1234, 16, False, 0x1234),
        (1234, 20, True, 0x1234C),
        (-1234, 20, True, 0x1234D),
        (0, 4, True, 0xC),
        (0, 4, False, 0x0),
        (99, 10, False, 0x99),  # the top 2 bits belong to no nibble
        (123, 14, False, 0x123),
        (-1, 8, True, 0x1D),
        (9999, 16, False, 0x9999),
        (7, 16, False, 0x0007),
        (9999999999999999, 64, False, 0x9999999999999999),
        (-999999999999999, 64, True, 0x999999999999999D),
        # Wider than the 64-bit result: the capacity stops at the 16 nibbles it holds.
        (9999999999999999, 68, False, 0x9999999999999999),
        (9999999999999999, 2**32 - 1, False, 0x9999999999999999),
        (-999999999999999, 128, True, 0x999999999999999D),
        (42, 128, True, 0x42C),
    ],
)
def test_encode_packed(value, bits, signed, field):
    assert encode_packed(value, bits, signed) == field
    assert decode_packed(field, bits, signed) == value


@pytest.mark.parametrize(
    "value, bits, signed, message",
    [
        (0, 3, False, "bits must be >= 4 for packed BCD"),
        (0, 0, True, "bits must be >= 4 for packed BCD"),
        (-1, 3, False, "bits must be >= 4 for packed BCD"),  # bits are checked first
        (-1, 8, False, "Cannot encode negative value in unsigned BCD"),
        (-(2**63), 2**32 - 1, False, "Cannot encode negative value in unsigned BCD"),
        (7, 4, True, "Value 7 has too many digits for 0 BCD digits"),
        (-7, 7, True, "Value -7 has too many digits for 0 BCD digits"),
        (10000, 16, False, "Value 10000 has too many digits for 4 BCD digits"),
        (1234, 14, False, "Value 1234 has too many digits for 3 BCD digits"),
        (-12345, 16, True, "Value -12345 has too many digits for 3 BCD digits"),
        (10**16, 128, False, "Value 10000000000000000 has too many digits for 16 BCD digits"),
        (10**15, 128, True, "Value 1000000000000000 has too many digits for 15 BCD digits"),
        (2**63 - 1, 2**32 - 1, False,
         "Value 9223372036854775807 has too many digits for 16 BCD digits"),
        (-(2**63), 64, True, "Value -9223372036854775808 has too many digits for 15 BCD digits"),
    ],
)
def test_encode_packed_failures(value, bits, signed, message):
    with pytest.raises(ValueError) as info:
        encode_packed(value, bits, signed)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "field, bits, signed, value",
    [
        (0x5, 3, False, 0),  # too narrow for a nibble: nothing is examined
        (0xF, 3, True, 0),
        (0x1234F, 20, True, 1234),
        (0x1234B, 20, True, -1234),
        (0x1234A, 20, True, 1234),
        (0x1234E, 20, True, 1234),
        (0x1234D, 20, True, -1234),
        (0x0D, 8, True, 0),  # a negative zero reads as 0
        (0xD, 4, True, 0),  # one nibble: the sign code alone
        (0xFF12, 8, False, 12),  # nibbles beyond the field are not examined
        (0xFFFFF12C, 12, True, 12),
        (0x99, 10, False, 99),
        (0x9999999999999999, 128, False, 9999999999999999),  # nibbles above 16 read as 0
        (0x999999999999999B, 2**32 - 1, True, -999999999999999),
    ],
)
def test_decode_packed(field, bits, signed, value):
    assert decode_packed(field, bits, signed) == value


@pytest.mark.parametrize(
    "field, bits, signed, message",
    [
        (0x1A, 8, False, "Invalid BCD digit: 10 (must be 0-9)"),
        (0xAB, 8, False, "Invalid BCD digit: 11 (must be 0-9)"),  # the lowest bad nibble
        (0xF0, 8, False, "Invalid BCD digit: 15 (must be 0-9)"),
        (0x12345, 20, True, "Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD"),
        (0xFF9, 12, True, "Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD"),
        (0xE1C, 12, True, "Invalid BCD digit: 14 (must be 0-9)"),
        (0xC0000000000000000, 2**32 - 1, False, None),  # beyond 64 bits: a conversion error
    ],
)
def test_decode_packed_failures(field, bits, signed, message):
    if message is None:
        with pytest.raises(OverflowError):
            decode_packed(field, bits, signed)
        return
    with pytest.raises(ValueError) as info:
        decode_packed(field, bits, signed)
    assert info.value.args == (message,)


@given(st.data(), st.integers(4, 64), st.booleans())
def test_packed_round_trip(data, bits, signed):
    limit = 10 ** packed_capacity(bits, signed) - 1
    value = data.draw(st.integers(-limit if signed else 0, limit))
    field = encode_packed(value, bits, signed)
    assert field == packed_picture(value, signed)
    assert decode_packed(field, bits, signed) == value


@given(st.data(), st.integers(4, 200), st.booleans())
def test_packed_too_many_digits(data, bits, signed):
    capacity = packed_capacity(bits, signed)
    magnitude = data.draw(st.integers(10**capacity, 2**63 - 1))
    value = -magnitude if signed and data.draw(st.booleans()) else magnitude
    with pytest.raises(ValueError) as info:
        encode_packed(value, bits, signed)
    assert info.value.args == (f"Value {value} has too many digits for {capacity} BCD digits",)


# ---- unpacked BCD -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, bits, signed, field",
    [
        (123, 24, False, 0x010203),
        (123, 24, True, 0xF1F2C3),
        (-123, 24, True, 0xF1F2D3),
        (0, 8, True, 0xC0),
        (0, 8, False, 0x00),
        (5, 12, True, 0xC5),  # one byte position, the top 4 bits zero
        (7, 32, True, 0xF0F0F0C7),  # leading digit positions hold zoned zeros
        (-7, 64, True, 0xF0F0F0F0F0F0F0D7),
        (12345678, 64, True, 0xF1F2F3F4F5F6F7C8),
        (99999999, 64, False, 0x0909090909090909),
        # Wider than the 64-bit result, unsigned: the capacity stops at its 8 bytes.
        (99999999, 72, False, 0x0909090909090909),
        (12, 2**32 - 1, False, 0x0102),
    ],
)
def test_encode_unpacked(value, bits, signed, field):
    assert encode_unpacked(value, bits, signed) == field
    assert decode_unpacked(field, bits, signed) == value


@pytest.mark.parametrize(
    "value, bits, field",
    [(-123, 24, 0x010203), (-12345678, 64, 0x0102030405060708)],
)
def test_encode_unpacked_unsigned_drops_the_sign(value, bits, field):
    assert encode_unpacked(value, bits) == field


@pytest.mark.parametrize(
    "value, bits, signed, message",
    [
        (5, 7, False, "bits must be >= 8 for unpacked BCD"),
        (5, 0, True, "bits must be >= 8 for unpacked BCD"),
        (1234, 24, False, "Value 1234 has too many digits for 3 BCD digits"),
        (-1234, 24, True, "Value -1234 has too many digits for 3 BCD digits"),
        (-1234, 24, False, "Value -1234 has too many digits for 3 BCD digits"),
        (10, 15, True, "Value 10 has too many digits for 1 BCD digits"),
        (10**8, 72, False, "Value 100000000 has too many digits for 8 BCD digits"),
        (-(2**63), 2**32 - 1, False,
         "Value -9223372036854775808 has too many digits for 8 BCD digits"),
        # A signed field above 64 bits would need zones the 64-bit result cannot carry.
        (1, 65, True, "bits must be <= 64 for signed unpacked BCD"),
        (0, 2**32 - 1, True, "bits must be <= 64 for signed unpacked BCD"),
        (10**9, 72, True, "bits must be <= 64 for signed unpacked BCD"),
    ],
)
def test_encode_unpacked_failures(value, bits, signed, message):
    with pytest.raises(ValueError) as info:
        encode_unpacked(value, bits, signed)
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "field, bits, signed, value",
    [
        (0xFF, 7, False, 0),  # too narrow for a byte: nothing is examined
        (0xFF, 7, True, 0),
        (0x010203, 24, False, 123),
        (0xFF0102, 16, False, 12),  # bytes beyond the field are ignored
        (0x313233, 24, True, 123),  # ASCII digits
        (0xF1F2D3, 24, True, -123),
        (0x31F2C3, 24, True, 123),  # ASCII and EBCDIC zones mixed
        (0xF1F2F3, 24, True, 123),
        (0x3132D3, 24, True, -123),
        (0x33, 8, True, 3),
        (0xC5, 12, True, 5),
        (0xD0, 8, True, 0),
        (0x0102, 128, False, 12),  # bytes above byte 7 read as leading zeros
        (0x0909090909090909, 2**32 - 1, False, 99999999),
    ],
)
def test_decode_unpacked(field, bits, signed, value):
    assert decode_unpacked(field, bits, signed) == value


@pytest.mark.parametrize(
    "field, bits, signed, message",
    [
        (0x313233, 24, False, "Invalid BCD digit: 51 (must be 0-9)"),
        (0x0A0B, 16, False, "Invalid BCD digit: 11 (must be 0-9)"),  # the lowest bad byte
        (0xF1F2B3, 24, True,
         "Invalid zoned decimal signed byte: 0xB3 (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, "
         "or 0xF0-0xF9)"),
        (0xF1F20A, 24, True,  # the sign byte is judged first, with two upper-case digits
         "Invalid zoned decimal signed byte: 0x0A (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, "
         "or 0xF0-0xF9)"),
        (0xCA, 8, True,
         "Invalid zoned decimal signed byte: 0xCA (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, "
         "or 0xF0-0xF9)"),
        (0xF1C2C3, 24, True,  # a sign zone above byte 0
         "Invalid zoned decimal byte: 0xC2 (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"),
        (0x00F3C3, 24, True,
         "Invalid zoned decimal byte: 0x00 (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"),
        (0xFAC3, 16, True,
         "Invalid zoned decimal byte: 0xFA (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"),
        # Wider than 64 bits, signed: byte 8 reads as 0x00, after bytes 1-7 pass.
        (0xF1F2F3F4F5F6F7C8, 72, True,
         "Invalid zoned decimal byte: 0x00 (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"),
        (0xF1F2F3F4F5F6FFC8, 2**32 - 1, True,
         "Invalid zoned decimal byte: 0xFF (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)"),
    ],
)
def test_decode_unpacked_failures(field, bits, signed, message):
    with pytest.raises(ValueError) as info:
        decode_unpacked(field, bits, signed)
    assert info.value.args == (message,)


@given(st.data(), st.integers(8, 64), st.booleans())
def test_unpacked_round_trip(data, bits, signed):
    capacity = unpacked_capacity(bits)
    limit = 10**capacity - 1
    value = data.draw(st.integers(-limit if signed else 0, limit))
    field = encode_unpacked(value, bits, signed)
    assert field == unpacked_picture(value, signed, capacity)
    assert decode_unpacked(field, bits, signed) == value


@given(st.integers(0, 10**8 - 1))
def test_unpacked_reads_ascii_digits(value):
    text = str(value).encode("ascii")
    assert decode_unpacked(int.from_bytes(text, "big"), 8 * len(text), True) == value


@given(st.data(), st.integers(8, 200))
def test_unpacked_too_many_digits(data, bits):
    capacity = unpacked_capacity(bits)
    value = data.draw(st.integers(10**capacity, 2**63 - 1) | st.integers(-(2**63), -(10**capacity)))
    with pytest.raises(ValueError) as info:
        encode_unpacked(value, bits)
    assert info.value.args == (f"Value {value} has too many digits for {capacity} BCD digits",)


# ---- both forms ---------------------------------------------------------------------------------


@given(U64, st.integers(0, 2**32 - 1), st.booleans())
def test_decoders_return_an_int_or_a_value_error(field, bits, signed):
    for decode in (decode_packed, decode_unpacked):
        try:
            result = decode(field, bits, signed)
        except ValueError as error:
            assert DIGIT_MESSAGES.match(str(error))
        else:
            assert isinstance(result, int) and abs(result) <= 9999999999999999


@given(I64, st.integers(0, 2**32 - 1), st.booleans())
def test_encoders_return_a_field_or_a_value_error(value, bits, signed):
    for encode, decode in ((encode_packed, decode_packed), (encode_unpacked, decode_unpacked)):
        try:
            field = encode(value, bits, signed)
        except ValueError:
            continue
        assert 0 <= field < 2**64
        expected = value if signed or encode is encode_packed else abs(value)
        assert decode(field, bits, signed) == expected


@pytest.mark.parametrize("function", [encode_packed, decode_packed, encode_unpacked,
                                      decode_unpacked])
def test_arguments(function):
    assert function(9, 8) == function(value=9, bits=8, signed=False) == function(9, 8, False)
    with pytest.raises(TypeError, match="^argument 'signed': "):
        function(9, 8, 1)  # an int is not a boolean
    with pytest.raises(TypeError, match="^argument 'bits': "):
        function(9, 8.0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        function(9, -1)
    with pytest.raises(OverflowError):
        function(2**64, 8)
    with pytest.raises(TypeError):
        function(9, 8, True, True)


def test_value_kinds_differ_by_direction():
    # Encoders take a signed 64-bit value, decoders an unsigned one.
    with pytest.raises(OverflowError):
        encode_packed(2**63, 64)
    with pytest.raises(OverflowError):
        decode_packed(-1, 8)
    assert decode_packed(2**64 - 1, 3) == 0
