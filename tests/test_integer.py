"""Sign-magnitude, ones' complement and two's complement codecs."""

import pytest
from hypothesis import given, strategies as st

import bitloom
from bitloom import (
    decode_ones_complement,
    decode_sign_magnitude,
    decode_twos_complement,
    encode_ones_complement,
    encode_sign_magnitude,
    encode_twos_complement,
)

I64_MIN = -(2**63)
U64_MAX = 2**64 - 1


@pytest.mark.parametrize(
    "encode, value, bits, expected",
    [
        # the worked 8-bit layouts
        (encode_sign_magnitude, 5, 8, 0x05),
        (encode_sign_magnitude, -5, 8, 0x85),
        (encode_sign_magnitude, 127, 8, 0x7F),
        (encode_sign_magnitude, -127, 8, 0xFF),
        (encode_ones_complement, -5, 8, 0xFA),
        (encode_ones_complement, -127, 8, 0x80),
        (encode_twos_complement, -5, 8, 0xFB),
        (encode_twos_complement, -127, 8, 0x81),
        (encode_twos_complement, -128, 8, 0x80),
        # zero never encodes as a negative zero
        (encode_sign_magnitude, 0, 8, 0),
        (encode_ones_complement, 0, 8, 0),
        # narrow and full widths
        (encode_sign_magnitude, -1, 2, 3),
        (encode_ones_complement, 0, 1, 0),
        (encode_twos_complement, -1, 1, 1),
        (encode_sign_magnitude, -(2**63 - 1), 64, U64_MAX),
        (encode_ones_complement, -1, 64, U64_MAX - 1),
        (encode_ones_complement, 2**63 - 1, 64, 2**63 - 1),
        (encode_twos_complement, -1, 64, U64_MAX),
        (encode_twos_complement, I64_MIN, 64, 2**63),
        # width 0 holds only zero
        (encode_twos_complement, 0, 0, 0),
        (encode_ones_complement, 0, 0, 0),
    ],
)
def test_encode(encode, value, bits, expected):
    assert encode(value, bits) == expected


@pytest.mark.parametrize(
    "encode, value, bits, message",
    [
        (encode_sign_magnitude, 0, 1, "bits must be between 2 and 64 for sign-magnitude encoding"),
        (encode_sign_magnitude, 0, 65, "bits must be between 2 and 64 for sign-magnitude encoding"),
        (encode_sign_magnitude, -128, 8, "Magnitude of -128 is too large for 8 bits"),
        (encode_sign_magnitude, 128, 8, "Magnitude of 128 is too large for 8 bits"),
        (encode_sign_magnitude, 2, 2, "Magnitude of 2 is too large for 2 bits"),
        (encode_sign_magnitude, I64_MIN, 64, f"Magnitude of {I64_MIN} is too large for 64 bits"),
        (encode_ones_complement, 0, 65, "bits must be <= 64 for ones' complement encoding"),
        (encode_ones_complement, 128, 8, "Value 128 is too large for 8 bits"),
        (encode_ones_complement, -128, 8, "Value -128 is too large (magnitude) for 8 bits"),
        (encode_ones_complement, 1, 1, "Value 1 is too large for 1 bits"),
        (encode_ones_complement, I64_MIN, 64, f"Value {I64_MIN} is too large (magnitude) for 64 bits"),
        (encode_ones_complement, 5, 0, "Value 5 is too large for 0 bits"),
        (encode_ones_complement, -5, 0, "Value -5 is too large (magnitude) for 0 bits"),
        (encode_twos_complement, 0, 65, "bits must be <= 64 for two's complement encoding"),
        (encode_twos_complement, -129, 8, "Value -129 out of range for 8 bits (range: -128 to 127)"),
        (encode_twos_complement, 128, 8, "Value 128 out of range for 8 bits (range: -128 to 127)"),
        (encode_twos_complement, 1, 1, "Value 1 out of range for 1 bits (range: -1 to 0)"),
        (encode_twos_complement, 5, 0, "Value 5 out of range for 0 bits (range: 0 to 0)"),
        # the width check comes first
        (encode_twos_complement, 2**62, 100, "bits must be <= 64 for two's complement encoding"),
    ],
)
def test_encode_errors(encode, value, bits, message):
    with pytest.raises(ValueError) as caught:
        encode(value, bits)
    assert caught.value.args == (message,)
    assert type(caught.value) is ValueError


@pytest.mark.parametrize(
    "decode, value, bits, expected",
    [
        (decode_sign_magnitude, 0x85, 8, -5),
        (decode_sign_magnitude, 0x80, 8, 0),  # negative zero
        (decode_sign_magnitude, 0x185, 8, -5),  # bits above the field are ignored
        (decode_sign_magnitude, U64_MAX, 64, -(2**63 - 1)),
        (decode_sign_magnitude, U64_MAX, 100, -(2**63 - 1)),  # wider than 64 reads as 64
        (decode_ones_complement, 0xFA, 8, -5),
        (decode_ones_complement, 0xFF, 8, 0),
        (decode_ones_complement, 0x80, 8, -127),
        (decode_ones_complement, 0x17F, 8, 383),
        (decode_ones_complement, 0x1FF, 8, 256),
        (decode_ones_complement, U64_MAX, 64, 0),
        (decode_ones_complement, 2**63, 64, -(2**63 - 1)),
        (decode_ones_complement, U64_MAX - 1, 100, -1),
        (decode_twos_complement, 0x80, 8, -128),
        (decode_twos_complement, 0x17F, 8, 383),
        (decode_twos_complement, 0x1FF, 8, -1),
        (decode_twos_complement, U64_MAX, 64, -1),
        (decode_twos_complement, U64_MAX, 100, -1),
        # width 0 decodes to 0
        (decode_sign_magnitude, 0xFF, 0, 0),
        (decode_ones_complement, 0xFF, 0, 0),
        (decode_twos_complement, 0xFF, 0, 0),
    ],
)
def test_decode(decode, value, bits, expected):
    assert decode(value, bits) == expected


@pytest.mark.parametrize(
    "encode, decode, symmetric_range",
    [
        (encode_sign_magnitude, decode_sign_magnitude, True),
        (encode_ones_complement, decode_ones_complement, True),
        (encode_twos_complement, decode_twos_complement, False),
    ],
)
@given(data=st.data())
def test_round_trip_every_width(encode, decode, symmetric_range, data):
    lowest_width = 2 if encode is encode_sign_magnitude else 1
    bits = data.draw(st.integers(lowest_width, 64), label="bits")
    half = 1 << (bits - 1)
    low = -(half - 1) if symmetric_range else -half
    value = data.draw(st.integers(low, half - 1), label="value")
    field = encode(value, bits)
    assert 0 <= field < 1 << bits
    assert decode(field, bits) == value


@pytest.mark.parametrize("encode", [encode_sign_magnitude, encode_ones_complement, encode_twos_complement])
@given(bits=st.integers(1, 63), value=st.integers(I64_MIN, 2**63 - 1))
def test_encoders_accept_exactly_their_range(encode, bits, value):
    half = 1 << (bits - 1)
    low = -half if encode is encode_twos_complement else -(half - 1)
    in_range = low <= value <= half - 1 and (encode is not encode_sign_magnitude or bits >= 2)
    if in_range:
        assert 0 <= encode(value, bits) < 1 << bits
    else:
        with pytest.raises(ValueError):
            encode(value, bits)


def test_decoders_refuse_negative_values_at_conversion():
    with pytest.raises(OverflowError):
        bitloom.decode_twos_complement(-1, 8)
