"""unpack_parameters: byte-granular fields read out of a packet into a dict."""

import collections
import math
import struct

import pytest
from hypothesis import given, settings, strategies as st

import bitloom
from bitloom import unpack_parameters

U64_MAX = 2**64 - 1


def item(name="x", encoding="unsigned", bits=8, byte_order="big", reverse_bits=False, **extra):
    return {
        "name": name,
        "encoding": encoding,
        "bits": bits,
        "byte_order": byte_order,
        "reverse_bits": reverse_bits,
        **extra,
    }


def one(packet, offset=0, **fields):
    """The value of a single item named x."""
    return unpack_parameters(packet, offset, [item(**fields)])["x"]


def failure(packet, offset, recipe):
    with pytest.raises(ValueError) as caught:
        unpack_parameters(packet, offset, recipe)
    error = caught.value
    assert type(error) is ValueError
    assert error.__cause__ is None and error.__suppress_context__ is False
    assert error.__context__ is None
    assert len(error.args) == 1
    return error.args[0]


# -- fields, byte order and bit order


@pytest.mark.parametrize(
    "packet, fields, expected",
    [
        (b"\x12\x34", dict(bits=16), 0x1234),
        (b"\x12\x34", dict(bits=16, byte_order="little"), 0x3412),
        (b"\x12\x34", dict(bits=16, byte_order="LITTLE"), 0x3412),
        (b"\x12\x34", dict(bits=16, byte_order="Big"), 0x1234),
        # the value is right-aligned in whole bytes: the top bits of the first byte are padding
        (b"\xAB\xCD", dict(bits=12), 0xBCD),
        (b"\xAB\xCD", dict(bits=12, byte_order="little"), 0xDAB),
        (b"\x01", dict(bits=8, reverse_bits=True), 0x80),
        (b"\x01", dict(bits=3, reverse_bits=True), 0b100),
        (b"\x07", dict(bits=3, reverse_bits=True), 0b111),
        (b"\xAB\xCD", dict(bits=12, reverse_bits=True), 0xB3D),  # 1011 1100 1101 reversed
        # byte order is applied before bit order
        (b"\x01\x00", dict(bits=16, byte_order="little", reverse_bits=True), 0x8000),
        (b"\xFF", dict(bits=0), 0),
        (b"", dict(bits=0), 0),
        (b"\xFF" * 8, dict(bits=64), U64_MAX),
        (b"\x80" + b"\x00" * 7, dict(bits=64, reverse_bits=True), 1),
        # wider than 64 bits: the first eight field bytes, unmasked
        (bytes(range(1, 10)), dict(bits=72), 0x0102030405060708),
        (bytes(range(1, 10)), dict(bits=72, byte_order="little"), 0x0908070605040302),
        (bytes(range(1, 10)), dict(bits=66), 0x0102030405060708),
        # ... and a reversal of the 64-bit value as a whole
        (b"\x00" * 7 + b"\x01\xFF", dict(bits=72, reverse_bits=True), 1 << 63),
    ],
)
def test_field_value(packet, fields, expected):
    assert one(packet, **fields) == expected


def test_items_without_offset_follow_the_cursor():
    recipe = [item("a", bits=4), item("b", bits=4), item("c", bits=8)]
    # both nibbles live in byte 0 and read its low nibble
    assert unpack_parameters(b"\xF3\x42", 0, recipe) == {"a": 3, "b": 3, "c": 0x42}


def test_offsets_are_measured_from_the_call_offset():
    packet = bytes(range(8))
    recipe = [item("a"), item("b", offset_bits=0), item("c", offset_bits=8), item("d")]
    assert unpack_parameters(packet, 8, recipe) == {"a": 1, "b": 1, "c": 2, "d": 3}


def test_cursor_follows_the_last_explicit_offset():
    recipe = [item("a", offset_bits=24), item("b", bits=16), item("c", offset_bits=0)]
    assert unpack_parameters(bytes(range(6)), 0, recipe) == {"a": 3, "b": 0x0405, "c": 0}


def test_start_bit_inside_a_byte_uses_that_whole_byte():
    assert unpack_parameters(b"\x00\xAB", 13, [item(bits=8)]) == {"x": 0xAB}


@pytest.mark.parametrize("offset", [0, 16, 1000])
def test_empty_recipe_reads_nothing(offset):
    assert unpack_parameters(b"", offset, []) == {}
    assert unpack_parameters(b"\x01\x02", offset, ()) == {}


def test_recipe_forms():
    packet = b"\x05\x06"
    expected = {"a": 5, "b": 6}
    items = [item("a"), item("b")]
    assert unpack_parameters(packet, 0, items) == expected
    assert unpack_parameters(packet, 0, tuple(items)) == expected
    assert unpack_parameters(packet, 0, collections.deque(items)) == expected


def test_bytes_subclass_and_keyword_arguments():
    class Packet(bytes):
        pass

    result = unpack_parameters(recipe=[item()], offset_bits=8, packet_bytes=Packet(b"\x01\x02"))
    assert result == {"x": 2}


# -- numeric decodings


@pytest.mark.parametrize(
    "packet, encoding, bits, expected",
    [
        (b"\x80", "twos_complement", 8, -128),
        (b"\x80", "ones_complement", 8, -127),
        (b"\x80", "sign_magnitude", 8, 0),
        (b"\xFF", "ones_complement", 8, 0),
        (b"\xFF", "twos_complement", 8, -1),
        (b"\x85", "sign_magnitude", 8, -5),
        (b"\x0F\xFE", "twos_complement", 12, -2),
        (b"\xFF\xFE", "twos_complement", 12, -2),  # padding bits are cleared first
        (b"\x7F", "twoscomplement", 8, 127),
        (b"\xFF" * 8, "twos_complement", 64, -1),
        (b"\xFF" * 8, "ones_complement", 64, 0),
        (b"\x80" + b"\x00" * 7, "sign_magnitude", 64, 0),
        # wider fields: bit 63 of the 64-bit value is the sign
        (b"\x80" + b"\x00" * 6 + b"\x05\xFF", "sign_magnitude", 72, -5),
        (b"\x00" * 7 + b"\x05\xFF", "signmagnitude", 72, 5),
        (b"\xFF" * 9, "twos_complement", 72, -1),
        (b"\x80" + b"\x00" * 8, "onescomplement", 72, -(2**63 - 1)),
        (b"\xFF", "twos_complement", 0, 0),
    ],
)
def test_integer_decodings(packet, encoding, bits, expected):
    assert one(packet, encoding=encoding, bits=bits) == expected


@pytest.mark.parametrize(
    "packet, encoding, bits, byte_order, expected",
    [
        (b"\x3C\x00", "ieee754_f16", 16, "big", 1.0),
        (b"\x7C\x00", "ieee754_f16", 16, "big", math.inf),
        (b"\x00\xFC", "ieee754-f16", 16, "little", -math.inf),
        (b"\x00\x01", "ieee754_f16", 16, "big", 2.0**-24),
        (b"\x3F\x80\x00\x00", "ieee754_f32", 32, "big", 1.0),
        (b"\x00\x00\xC0\xBF", "ieee754-f32", 32, "little", -1.5),
        (struct.pack(">d", math.pi), "ieee754_f64", 64, "big", math.pi),
        (struct.pack("<d", -1e300), "IEEE754-F64", 64, "little", -1e300),
        # a wider field than the format: the low bits of the field value
        (b"\xFF\x3C\x00", "ieee754_f16", 24, "big", 1.0),
    ],
)
def test_float_decodings(packet, encoding, bits, byte_order, expected):
    assert one(packet, encoding=encoding, bits=bits, byte_order=byte_order) == expected


def test_float16_nan_keeps_its_sign():
    value = one(b"\xFC\x01", encoding="ieee754_f16", bits=16)
    assert math.isnan(value) and math.copysign(1.0, value) == -1.0


@given(st.binary(min_size=8, max_size=8), st.sampled_from(["big", "little"]))
def test_binary64_and_binary32_agree_with_struct(raw, byte_order):
    order = ">" if byte_order == "big" else "<"
    got = unpack_parameters(
        raw,
        0,
        [item("d", "ieee754_f64", 64, byte_order), item("f", "ieee754_f32", 32, byte_order, offset_bits=0)],
    )
    for key, fmt, size in (("d", "d", 8), ("f", "f", 4)):
        (want,) = struct.unpack(order + fmt, raw[:size])
        assert struct.pack("<d", got[key]) == struct.pack("<d", want) or (math.isnan(got[key]) and math.isnan(want))


@given(st.binary(min_size=2, max_size=2))
def test_binary16_agrees_with_struct(raw):
    (want,) = struct.unpack(">e", raw)
    got = one(raw, encoding="ieee754_f16", bits=16)
    assert (math.isnan(got) and math.isnan(want)) or struct.pack("<d", got) == struct.pack("<d", want)


# -- text decodings


@pytest.mark.parametrize(
    "packet, encoding, bits, byte_order, expected",
    [
        (b"AB", "utf8", 16, "big", "AB"),
        (b"AB", "utf-8", 16, "little", "BA"),
        (b"\xE9", "latin1", 8, "big", "\xe9"),
        (b"\xE9A", "iso_8859_1", 16, "little", "A\xe9"),
        (b"AB\x00", "iso-8859-1", 24, "big", "AB\x00"),
        (b"", "latin1", 0, "big", ""),
        # a width that is not a multiple of 8 still passes all its bytes
        (b"\xC3\xA9", "utf8", 9, "big", "\xe9"),
        (b"\xFE\xFF\x00A", "utf16", 32, "big", "A"),
        (b"\x00A", "utf-16be", 16, "big", "A"),
        # little reverses the whole field, not the code units
        (b"A\x00", "utf16be", 16, "little", "A"),
        (b"A\x00\x00\x00", "utf32le", 32, "big", "A"),
        (b"hi", "us_ascii", 16, "big", "hi"),
        (b"\x80", "windows_1252", 8, "big", "\u20ac"),
    ],
)
def test_text_decodings(packet, encoding, bits, byte_order, expected):
    assert one(packet, encoding=encoding, bits=bits, byte_order=byte_order) == expected


@given(st.binary(max_size=300), st.booleans())
def test_latin1_is_every_byte_as_its_code_point(raw, little):
    got = one(raw, encoding="latin1", bits=8 * len(raw), byte_order="little" if little else "big")
    want = (raw[::-1] if little else raw).decode("latin-1")
    assert got == want
    assert got.isascii() == want.isascii()


@pytest.mark.parametrize("form, codec", [("utf8", "utf-8"), ("utf16le", "utf-16-le"), ("utf32be", "utf-32-be")])
@given(text=st.text(max_size=80))
def test_long_text_reversed_for_little(form, codec, text):
    raw = text.encode(codec)[::-1]
    assert one(raw, encoding=form, bits=8 * len(raw), byte_order="little") == text


def test_reverse_bits_leaves_text_alone():
    assert one(b"AB", encoding="utf8", bits=16, reverse_bits=True) == "AB"


# -- encoding names


UNPACK_SPELLINGS = {
    "unsigned": b"\x81",
    "twos_complement": b"\x81",
    "twoscomplement": b"\x81",
    "ones_complement": b"\x81",
    "onescomplement": b"\x81",
    "sign_magnitude": b"\x81",
    "signmagnitude": b"\x81",
    "ieee754_f16": b"\x3C\x00",
    "ieee754-f16": b"\x3C\x00",
    "ieee754_f32": b"\x3F\x80\x00\x00",
    "ieee754-f32": b"\x3F\x80\x00\x00",
    "ieee754_f64": struct.pack(">d", 1.0),
    "ieee754-f64": struct.pack(">d", 1.0),
    "utf8": b"A",
    "utf-8": b"A",
    "utf16": b"\x00A",
    "utf-16": b"\x00A",
    "utf16le": b"A\x00",
    "utf-16le": b"A\x00",
    "utf16be": b"\x00A",
    "utf-16be": b"\x00A",
    "utf32": b"\x00\x00\x00A",
    "utf-32": b"\x00\x00\x00A",
    "utf32le": b"A\x00\x00\x00",
    "utf-32le": b"A\x00\x00\x00",
    "utf32be": b"\x00\x00\x00A",
    "utf-32be": b"\x00\x00\x00A",
    "us_ascii": b"A",
    "us-ascii": b"A",
    "latin1": b"A",
    "iso_8859_1": b"A",
    "iso-8859-1": b"A",
    "windows_1252": b"A",
    "windows-1252": b"A",
}


@pytest.mark.parametrize("spelling, packet", UNPACK_SPELLINGS.items())
def test_every_spelling_is_accepted_in_any_case(spelling, packet):
    bits = 8 * len(packet)
    plain = one(packet, encoding=spelling, bits=bits)
    assert one(packet, encoding=spelling.upper(), bits=bits) == plain
    assert one(packet, encoding=spelling.title(), bits=bits) == plain


ALL_SPELLINGS = set(UNPACK_SPELLINGS) | {
    "ieee754_f128", "ieee754-f128", "packed_bcd", "packed-bcd", "packed_bcd_signed",
    "packed-bcd-signed", "bcd", "bcd_signed", "bcd-signed", "ti_f32", "ti-f32", "ti_f40", "ti-f40",
    "dec_f32", "dec-f32", "dec_f64", "dec-f64", "ibm_f32", "ibm-f32", "ibm_f64", "ibm-f64",
    "ieee754_1985_f32", "ieee754-1985-f32", "ieee754_1985_f64", "ieee754-1985-f64",
    "ieee754_1985_f80", "ieee754-1985-f80", "mil_std_1750a_f32", "mil-std-1750a-f32",
    "mil_std_1750a_f48", "mil-std-1750a-f48",
}


@st.composite
def near_spellings(draw):
    """A listed spelling with its letters' case changed and perhaps one character replaced,
    dropped or added, including the characters around the ASCII letters."""
    chars = list(draw(st.sampled_from(sorted(ALL_SPELLINGS))))
    chars = [c.upper() if draw(st.booleans()) else c for c in chars]
    edit = draw(st.sampled_from(["none", "replace", "drop", "add"]))
    odd = st.sampled_from(list("@[`{AZaz_-09 ") + ["\u212a", "\xc9", "\x00"])
    if edit != "none":
        at = draw(st.integers(0, len(chars) - (0 if edit == "add" else 1)))
        if edit == "replace":
            chars[at] = draw(odd)
        elif edit == "drop":
            del chars[at]
        else:
            chars.insert(at, draw(odd))
    return "".join(chars) * draw(st.sampled_from([1, 1, 1, 2]))


@given(near_spellings())
def test_a_name_is_accepted_exactly_when_its_lower_case_is_listed(encoding):
    try:
        unpack_parameters(bytes(16), 0, [item(encoding=encoding)])
    except ValueError as error:
        refused = error.args[0] == f"ValueError: Unsupported encoding type: {encoding}"
    else:
        refused = False
    assert refused == (encoding.lower() not in ALL_SPELLINGS)


def test_shared_and_distinct_name_objects_resolve_alike():
    big, little = "".join(["BI", "G"]), "".join(["Lit", "tle"])
    recipe = [item("a", byte_order=big, bits=16), item("b", byte_order=little, bits=16, offset_bits=0)]
    recipe += [item("c", byte_order=big, bits=16, offset_bits=0), item("d", byte_order="bad", offset_bits=0)]
    assert failure(b"\x01\x02", 0, recipe) == "ValueError: Invalid byte_order 'bad': must be 'big' or 'little'"
    assert unpack_parameters(b"\x01\x02", 0, recipe[:3]) == {"a": 0x0102, "b": 0x0201, "c": 0x0102}


def test_a_dropped_name_object_is_not_taken_for_a_new_one_at_its_address():
    # Every call gets new byte order and encoding strs, dropped after it: a new str of the same
    # size class is likely to take the address of one dropped just before.
    for n in range(60):
        little = n % 2 == 1
        byte_order = "".join(["lit", "tle"] if little else ["b", "ig"])
        signed = n % 3 != 0
        encoding = "".join(["twos_", "complement"] if signed else ["unsign", "ed"])
        raw = 0x01FF if little else 0xFF01
        expected = raw - 0x10000 if signed and raw >> 15 else raw
        assert unpack_parameters(b"\xff\x01", 0, [item(encoding=encoding, byte_order=byte_order, bits=16)]) == {
            "x": expected
        }
        del byte_order, encoding


@pytest.mark.parametrize(
    "encoding",
    [
        "utf_8", "Bytes", "binary", "ieee754", "usascii", "twos-complement", "ones-complement",
        "sign-magnitude", "ieee754_1985-f32", "packed_bcd-signed", "utf8 ", " utf8", "ascii",
        "iso8859_1", "windows1252", "utf_16_le", "", "unsigned\x00", "\u0130", "packedbcd",
        "bcdsigned", "ieee754_f16\u0301",
    ],
)
def test_unlisted_spellings_are_refused_as_given(encoding):
    assert failure(b"\x00", 0, [item(encoding=encoding)]) == f"ValueError: Unsupported encoding type: {encoding}"


@pytest.mark.parametrize(
    "encoding, message",
    [
        ("ti_f32", "TI f32 format not yet implemented"),
        ("TI-F32", "TI f32 format not yet implemented"),
        ("dec_f32", "DEC f32 format not yet implemented"),
        ("ieee754-1985-f32", "IEEE 754-1985 f32 format not yet implemented"),
        ("ti_f40", "TI f40 format not yet implemented"),
        ("dec-f64", "DEC f64 format not yet implemented"),
        ("ibm_f32", "IBM f32 format not yet implemented"),
        ("ibm-f64", "IBM f64 format not yet implemented"),
        ("ieee754_1985_f64", "IEEE 754-1985 f64 format not yet implemented"),
        ("ieee754_1985_f80", "IEEE 754-1985 f80 format not yet implemented"),
        ("mil_std_1750a_f32", "MIL-STD-1750A f32 format not yet implemented"),
        ("mil-std-1750a-f48", "MIL-STD-1750A f48 format not yet implemented"),
    ],
)
def test_reserved_names_fail_whatever_the_field_holds(encoding, message):
    assert failure(b"\x3F\x80\x00\x00", 0, [item(encoding=encoding, bits=32)]) == (
        f"NotImplementedError: {message}"
    )


@pytest.mark.parametrize(
    "bits, message",
    [
        (0, "IEEE 754 f128 requires a 128-bit field, not 0 bits"),
        (64, "IEEE 754 f128 requires a 128-bit field, not 64 bits"),
        (65, "IEEE 754 f128 requires special handling for >64 bits (not yet implemented in process_recipe)"),
        (128, "IEEE 754 f128 requires special handling for >64 bits (not yet implemented in process_recipe)"),
    ],
)
def test_binary128_fields_fail(bits, message):
    assert failure(bytes(16), 0, [item(encoding="ieee754_f128", bits=bits)]) == f"ValueError: {message}"


# -- failures


@pytest.mark.parametrize(
    "recipe, message",
    [
        ([5], "TypeError: 'int' object cannot be cast as 'dict'"),
        ([item(), collections.UserDict(item())], "TypeError: 'UserDict' object cannot be cast as 'dict'"),
        ([{"encoding": "unsigned"}], "KeyError: \"Recipe missing required field: 'name'\""),
        ([{k: v for k, v in item().items() if k != "bits"}], "KeyError: \"Recipe missing required field: 'bits'\""),
        (
            [{k: v for k, v in item(encoding="utf8").items() if k != "reverse_bits"}],
            "KeyError: \"Recipe missing required field: 'reverse_bits'\"",
        ),
        ([item(name=None)], "TypeError: 'NoneType' object cannot be cast as 'str'"),
        ([item(bits=4294967296)], "OverflowError: out of range integral type conversion attempted"),
        ([item(bits=-1)], "OverflowError: out of range integral type conversion attempted"),
        ([item(bits=8.0)], "TypeError: 'float' object cannot be interpreted as an integer"),
        ([item(reverse_bits=1)], "TypeError: 'int' object cannot be cast as 'bool'"),
        ([item(offset_bits=None)], "TypeError: 'NoneType' object cannot be interpreted as an integer"),
        ([item(offset_bits=-1)], "OverflowError: can't convert negative int to unsigned"),
        ([item(byte_order="Network")], "ValueError: Invalid byte_order 'Network': must be 'big' or 'little'"),
        ([item(byte_order="big ")], "ValueError: Invalid byte_order 'big ': must be 'big' or 'little'"),
        ([item(byte_order="b\xefg")], "ValueError: Invalid byte_order 'b\xefg': must be 'big' or 'little'"),
    ],
)
def test_item_failures(recipe, message):
    assert failure(b"\x00", 0, recipe) == message


def test_lone_surrogate_in_a_name():
    message = failure(b"\x00", 0, [item(name="\ud800")])
    assert message.startswith("UnicodeEncodeError: ")


def test_keys_are_read_in_order():
    # name before bits, encoding before a bad byte order, keys before the packet's length
    assert failure(b"", 0, [{"encoding": 1}]) == "KeyError: \"Recipe missing required field: 'name'\""
    assert failure(b"", 0, [item(encoding=1, bits=-1)]) == "TypeError: 'int' object cannot be cast as 'str'"
    assert failure(b"", 0, [item(bits=-1, byte_order=3)]).startswith("OverflowError: ")
    assert failure(b"", 0, [item(bits=8, reverse_bits=None)]).startswith("TypeError: ")


@pytest.mark.parametrize(
    "fields, message",
    [
        # the packet's length before the byte order and the encoding name
        (dict(bits=24, byte_order="middle", encoding="nope"), "Field 'x' ends at byte 3 but the packet has only 2 bytes"),
        # the byte order before the encoding name
        (dict(byte_order="middle", encoding="nope"), "Invalid byte_order 'middle': must be 'big' or 'little'"),
        # the encoding name before its decoding
        (dict(encoding="nope", bits=24), "Field 'x' ends at byte 3 but the packet has only 2 bytes"),
        (dict(encoding="ti_f32", byte_order="middle"), "Invalid byte_order 'middle': must be 'big' or 'little'"),
    ],
)
def test_checks_within_an_item_in_order(fields, message):
    assert failure(b"\x00\x00", 0, [item(**fields)]) == f"ValueError: {message}"


def test_failure_stops_at_the_first_bad_item():
    assert failure(b"\x01\x02", 0, [item("a"), item("b", encoding="nope"), 5]) == (
        "ValueError: Unsupported encoding type: nope"
    )


@pytest.mark.parametrize(
    "offset, fields, message",
    [
        (0, dict(bits=24), "Field 'x' ends at byte 3 but the packet has only 2 bytes"),
        (24, dict(bits=8), "Field 'x' ends at byte 4 but the packet has only 2 bytes"),
        (17, dict(bits=8), "Field 'x' ends at byte 3 but the packet has only 2 bytes"),
        (0, dict(bits=2**32 - 1), "Field 'x' ends at byte 536870912 but the packet has only 2 bytes"),
        (U64_MAX, dict(bits=8), "Field 'x' ends at byte 2305843009213693952 but the packet has only 2 bytes"),
        # bit positions never wrap around 2^64
        (U64_MAX, dict(offset_bits=U64_MAX), "Field 'x' ends at byte 4611686018427387904 but the packet has only 2 bytes"),
        (8, dict(offset_bits=U64_MAX - 7), "Field 'x' ends at byte 2305843009213693953 but the packet has only 2 bytes"),
        (0, dict(name="t\xe9mp", bits=24), "Field 't\xe9mp' ends at byte 3 but the packet has only 2 bytes"),
    ],
)
def test_fields_beyond_the_packet(offset, fields, message):
    assert failure(b"\x00\x00", offset, [item(**fields)]) == f"ValueError: {message}"


def test_cursor_does_not_wrap():
    recipe = [item("a", offset_bits=U64_MAX - 7 - 8, bits=8), item("b", bits=16)]
    message = failure(b"\x00" * 4, 8, recipe)
    assert message == "ValueError: Field 'a' ends at byte 2305843009213693952 but the packet has only 4 bytes"


def test_short_packet_is_an_ordinary_error():
    try:
        unpack_parameters(b"\x00", 0, [item(bits=16)])
    except Exception as error:  # noqa: BLE001 - the point: an ordinary handler catches it
        assert type(error) is ValueError
    else:
        pytest.fail("a field beyond the packet was read")


def test_zero_width_field_at_the_packet_end():
    assert unpack_parameters(b"\x00\x00", 16, [item(bits=0)]) == {"x": 0}
    assert unpack_parameters(b"\x00\x00", 16, [item(bits=0, encoding="utf8")]) == {"x": ""}


def test_missing_key_message_is_the_quoted_key_error():
    message = failure(b"", 0, [{"name": "x", "encoding": "unsigned"}])
    assert message == "KeyError: \"Recipe missing required field: 'bits'\""


@pytest.mark.parametrize(
    "args, exception, start",
    [
        ((bytearray(b"\x01"), 0, [5]), TypeError, "argument 'packet_bytes': "),
        ((memoryview(b"\x01"), 0, [5]), TypeError, "argument 'packet_bytes': "),
        ((b"\x01", -1, [5]), OverflowError, ""),
        ((b"\x01", 2**64, [5]), OverflowError, ""),
        ((b"\x01", 0.0, [5]), TypeError, "argument 'offset_bits': "),
        ((b"\x01", 0, "abc"), TypeError, "argument 'recipe': "),
        ((b"\x01", 0, {"name": "x"}), TypeError, "argument 'recipe': "),
        ((b"\x01", 0, 5), TypeError, "argument 'recipe': "),
    ],
)
def test_argument_failures_are_not_wrapped(args, exception, start):
    with pytest.raises(exception) as caught:
        unpack_parameters(*args)
    assert type(caught.value) is exception
    assert str(caught.value).startswith(start)


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


def test_failing_str_of_the_error():
    class Bits:
        def __index__(self):
            raise Unprintable()

    assert failure(b"\x00", 0, [item(bits=Bits())]) == "Unprintable: <exception str() failed>"


def test_exceptions_that_are_not_errors_pass_unchanged():
    class Bits:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        unpack_parameters(b"\x00", 0, [item(bits=Bits())])


# -- items and the result dict


def test_items_are_dicts_read_in_their_own_storage():
    class Strict(dict):
        def __getitem__(self, key):
            raise AssertionError("__getitem__ consulted")

        def __missing__(self, key):
            raise AssertionError("__missing__ consulted")

    ordered = collections.OrderedDict(item("a"))
    strict = Strict(item("b"))
    assert unpack_parameters(b"\x01\x02", 0, [ordered, strict]) == {"a": 1, "b": 2}
    missing = Strict({k: v for k, v in item().items() if k != "bits"})
    assert failure(b"\x01", 0, [missing]) == "KeyError: \"Recipe missing required field: 'bits'\""


class Attributes:
    def __init__(self, keys):
        for key, value in keys.items():
            setattr(self, key, value)


def _holed(keys):
    holed = {"spare": 0, **keys}
    del holed["spare"]
    holed["bits"] = holed.pop("bits")  # deleted, then added again at the end
    return holed


def _wide(keys):
    wide = {f"extra{i}": i for i in range(300)}  # a table of two-byte indices
    wide.update(keys)
    for i in range(0, 300, 2):
        del wide[f"extra{i}"]
    return wide


# The same item in each storage layout a dict can have.
STORAGE_FORMS = {
    "deleted entries": _holed,
    "large table": _wide,
    "key that is not a str": lambda keys: {**keys, 1: "one"},
    "instance attributes": lambda keys: vars(Attributes(keys)),
    "OrderedDict": collections.OrderedDict,
}


@pytest.mark.parametrize("form", STORAGE_FORMS.values(), ids=STORAGE_FORMS.keys())
def test_every_dict_storage_reads_alike(form):
    plain = [item("a", bits=4), item("b", bits=12, byte_order="little"), item("c", "twos_complement")]
    expected = unpack_parameters(b"\x12\x34\xfe", 0, plain)
    assert unpack_parameters(b"\x12\x34\xfe", 0, [form(entry) for entry in plain]) == expected
    packing = [{**entry, "value": value} for entry, value in zip(plain, [3, 0x9AB, -2])]
    packed = bitloom.pack_parameters(packing)
    assert bitloom.pack_parameters([form(entry) for entry in packing]) == packed


def test_extra_keys_are_ignored_and_items_not_modified():
    original = item(value=5, description="a byte")
    before = dict(original)
    assert unpack_parameters(b"\x07", 0, [original]) == {"x": 7}
    assert original == before


def test_duplicate_names_keep_their_first_place():
    recipe = [item("a"), item("b"), item("a")]
    result = unpack_parameters(b"\x01\x02\x03", 0, recipe)
    assert list(result.items()) == [("a", 3), ("b", 2)]


def test_result_keys_are_the_item_names():
    name = "".join(["tem", "perature"])  # not interned
    (key,) = unpack_parameters(b"\x01", 0, [item(name)])
    assert key is name


def test_str_subclass_names_become_plain_str_keys():
    class Name(str):
        def __hash__(self):
            return 0

    (key,) = unpack_parameters(b"\x01", 0, [item(Name("n"))])
    assert type(key) is str and key == "n"


class Meddler:
    """An index whose conversion changes the recipe that is being read."""

    def __init__(self, value, meddle):
        self.value, self.meddle = value, meddle

    def __index__(self):
        self.meddle()
        return self.value


def test_items_changed_by_their_own_conversions():
    first, second = item("a"), item("b")
    recipe = [first, second]
    first["bits"] = Meddler(8, lambda: (recipe.clear(), second.clear()))
    # the recipe was taken in full; the second item is read as it is by then
    assert failure(b"\x01\x02", 0, recipe) == "KeyError: \"Recipe missing required field: 'name'\""

    first = item("a")
    first["offset_bits"] = Meddler(8, lambda: first.update(name="z", bits=64, byte_order="bad"))
    # keys read before the conversion keep the values they had
    assert unpack_parameters(b"\x01\x02", 0, [first]) == {"a": 2}

    first = item("a")
    first["bits"] = Meddler(8, first.clear)
    assert failure(b"\x01", 0, [first]) == "KeyError: \"Recipe missing required field: 'byte_order'\""


def test_a_new_dict_every_call():
    recipe = [item()]
    first = unpack_parameters(b"\x01", 0, recipe)
    second = unpack_parameters(b"\x01", 0, recipe)
    assert first == second and first is not second


# -- a plain-Python reader as oracle for the integer fields


def reference_read(packet, offset, items):
    result, cursor = {}, offset
    for entry in items:
        start = offset + entry["offset_bits"] if "offset_bits" in entry else cursor
        bits = entry["bits"]
        first, count = start // 8, (bits + 7) // 8
        field = packet[first : first + count]
        if entry["byte_order"] == "little":
            field = field[::-1]
        value = int.from_bytes(field[:8], "big")
        if bits < 64:
            value &= (1 << bits) - 1
        if entry["reverse_bits"]:
            width = min(bits, 64)
            value = int(format(value & ((1 << width) - 1), f"0{width}b")[::-1], 2) if width else 0
        if entry["encoding"] == "twos_complement" and bits:
            width = min(bits, 64)
            if value >> (width - 1):
                value -= 1 << width
        result[entry["name"]] = value
        cursor = start + bits
    return result


@st.composite
def integer_recipes(draw):
    packet = draw(st.binary(max_size=24))
    offset = draw(st.integers(0, 64))
    items = []
    for index in range(draw(st.integers(0, 6))):
        entry = item(
            name=draw(st.sampled_from("abcd")),
            encoding=draw(st.sampled_from(["unsigned", "twos_complement"])),
            bits=draw(st.integers(0, 80)),
            byte_order=draw(st.sampled_from(["big", "little"])),
            reverse_bits=draw(st.booleans()),
        )
        if draw(st.booleans()):
            entry["offset_bits"] = draw(st.integers(0, 96))
        items.append(entry)
    return packet, offset, items


def fits(packet, offset, items):
    cursor = offset
    for entry in items:
        start = offset + entry["offset_bits"] if "offset_bits" in entry else cursor
        if start // 8 + (entry["bits"] + 7) // 8 > len(packet):
            return False
        cursor = start + entry["bits"]
    return True


@given(integer_recipes())
def test_integer_fields_agree_with_a_plain_reader(case):
    packet, offset, items = case
    if fits(packet, offset, items):
        assert unpack_parameters(packet, offset, items) == reference_read(packet, offset, items)
    else:
        assert failure(packet, offset, items).startswith("ValueError: Field '")


# -- never crashes

ENCODINGS = sorted(UNPACK_SPELLINGS) + [
    "ieee754_f128", "packed_bcd", "packed-bcd-signed", "bcd", "bcd_signed", "ti_f40", "nope", "UTF-16",
]

anything = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True),
    st.text(max_size=6),
    st.binary(max_size=4),
)


@st.composite
def wild_items(draw):
    entry = item(
        name=draw(st.one_of(st.text(max_size=4), anything)),
        encoding=draw(st.one_of(st.sampled_from(ENCODINGS), anything)),
        bits=draw(st.one_of(st.integers(0, 140), st.sampled_from([2**32 - 1, 2**32, -1]), anything)),
        byte_order=draw(st.one_of(st.sampled_from(["big", "little", "Little"]), anything)),
        reverse_bits=draw(st.one_of(st.booleans(), anything)),
        offset_bits=draw(st.one_of(st.integers(0, 200), st.just(U64_MAX), anything)),
    )
    for key in draw(st.sets(st.sampled_from(list(entry)), max_size=2)):
        del entry[key]
    return draw(st.one_of(st.just(entry), anything))


@settings(max_examples=300)
@given(st.binary(max_size=40), st.one_of(st.integers(0, 80), st.just(U64_MAX)), st.lists(wild_items(), max_size=5))
def test_random_recipes_raise_only_documented_errors(packet, offset, recipe):
    try:
        result = unpack_parameters(packet, offset, recipe)
    except ValueError as error:
        kind = error.args[0].split(":", 1)[0]
        assert kind in {"ValueError", "KeyError", "TypeError", "OverflowError", "UnicodeEncodeError", "NotImplementedError"}
    else:
        assert isinstance(result, dict)
        assert all(isinstance(v, (int, float, str)) for v in result.values())


# -- round trip through pack_parameters


ROUND_TRIP_INTEGERS = {
    "unsigned": st.integers(0, 2**64 - 1),
    "twos_complement": st.integers(-(2**63), 2**63 - 1),
    "ones_complement": st.integers(-(2**63) + 1, 2**63 - 1),
    "sign_magnitude": st.integers(-(2**63) + 1, 2**63 - 1),
    "packed_bcd": st.integers(0, 10**16 - 1),
    "packed_bcd_signed": st.integers(-(10**15) + 1, 10**15 - 1),
    "bcd": st.integers(0, 10**8 - 1),
    "bcd_signed": st.integers(-(10**8) + 1, 10**8 - 1),
}
ROUND_TRIP_TEXT = {
    "utf8": "utf-8",
    "utf16": "utf-16-be",
    "utf16le": "utf-16-le",
    "utf16be": "utf-16-be",
    "utf32": "utf-32-be",
    "utf32le": "utf-32-le",
    "utf32be": "utf-32-be",
    "us_ascii": "ascii",
    "iso_8859_1": "latin-1",
    "windows_1252": "cp1252",
}


def integer_width(encoding, value):
    """The smallest whole-byte width that holds the value in the encoding (up to 64 bits)."""
    if encoding in ("packed_bcd", "packed_bcd_signed"):
        digits = len(str(abs(value))) + (1 if encoding.endswith("signed") else 0)
        return 8 * ((digits + 1) // 2)
    if encoding in ("bcd", "bcd_signed"):
        return 8 * len(str(abs(value)))
    for bits in range(8, 65, 8):
        if encoding == "unsigned" and value < 2**bits:
            return bits
        if encoding != "unsigned" and -(2 ** (bits - 1)) < value < 2 ** (bits - 1):
            return bits
    return 64


# The spellings that both directions' tables list, per encoding.
SHARED_SPELLINGS = {
    "unsigned": ["unsigned"],
    "twos_complement": ["twos_complement", "twoscomplement"],
    "ones_complement": ["ones_complement", "onescomplement"],
    "sign_magnitude": ["sign_magnitude", "signmagnitude"],
    "packed_bcd": ["packed_bcd", "packed-bcd"],
    "packed_bcd_signed": ["packed_bcd_signed", "packed-bcd-signed"],
    "bcd": ["bcd"],
    "bcd_signed": ["bcd_signed", "bcd-signed"],
    "utf8": ["utf8", "utf-8"],
    "utf16": ["utf16", "utf-16"],
    "utf16le": ["utf16le", "utf-16le"],
    "utf16be": ["utf16be", "utf-16be"],
    "utf32": ["utf32", "utf-32"],
    "utf32le": ["utf32le", "utf-32le"],
    "utf32be": ["utf32be", "utf-32be"],
    "us_ascii": ["us_ascii", "us-ascii"],
    "iso_8859_1": ["iso_8859_1", "iso-8859-1"],
    "windows_1252": ["windows_1252", "windows-1252"],
}


@st.composite
def packed_fields(draw):
    encoding = draw(st.sampled_from(sorted(SHARED_SPELLINGS)))
    if encoding in ROUND_TRIP_INTEGERS:
        value = draw(ROUND_TRIP_INTEGERS[encoding])
        bits = min(integer_width(encoding, value) + 8 * draw(st.integers(0, 1)), 64)
    else:
        codec = ROUND_TRIP_TEXT[encoding]
        if codec == "cp1252":
            # no run of characters that reads as a byte order mark
            alphabet = st.sampled_from([chr(c) for c in range(0x20, 0x7F)] + ["\u20ac", "\xe9", "\u2019"])
        else:
            alphabet = st.characters(codec={"ascii": "ascii", "latin-1": "latin-1"}.get(codec, "utf-8"))
        value = draw(st.text(alphabet, max_size=6))
        bom = {"utf16": b"\xfe\xff", "utf32": b"\x00\x00\xfe\xff"}.get(encoding, b"")
        bits = 8 * len(bom + value.encode(codec))
    return dict(
        encoding=draw(st.sampled_from(SHARED_SPELLINGS[encoding])),
        value=value,
        bits=bits,
        byte_order=draw(st.sampled_from(["big", "little"])),
        reverse_bits=draw(st.booleans()),
    )


@settings(max_examples=150)
@given(st.lists(packed_fields(), max_size=6), st.data())
def test_byte_aligned_packets_read_back(fields, data):
    recipe = [dict(field, name=f"f{i}") for i, field in enumerate(fields)]
    if recipe and data.draw(st.booleans()):
        # the last field placed explicitly, whole bytes after the others
        end = sum(f["bits"] for f in recipe[:-1])
        recipe[-1]["offset_bits"] = end + 8 * data.draw(st.integers(0, 3))
    packet = bitloom.pack_parameters(recipe)
    assert unpack_parameters(packet, 0, recipe) == {f["name"]: f["value"] for f in recipe}
