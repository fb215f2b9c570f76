"""pack_parameters: recipe items, the packet builder and the bit-field writer."""

import codecs
import struct
from collections import OrderedDict

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitloom
from bitloom import pack_parameters


def item(name="x", encoding="unsigned", bits=8, value=0, byte_order="big", reverse_bits=False, **extra):
    entry = {
        "name": name,
        "encoding": encoding,
        "bits": bits,
        "byte_order": byte_order,
        "reverse_bits": reverse_bits,
        "value": value,
    }
    entry.update(extra)
    return entry


def without(entry, *keys):
    return {k: v for k, v in entry.items() if k not in keys}


def failure(recipe):
    """The message of the ValueError that pack_parameters raises for the recipe."""
    with pytest.raises(ValueError) as info:
        pack_parameters(recipe)
    error = info.value
    assert type(error) is ValueError
    assert len(error.args) == 1
    assert error.__cause__ is None and error.__context__ is None
    return error.args[0]


def field_bits(packet, start, width):
    """The width bits of the packet from bit start on, as an int."""
    whole = int.from_bytes(packet, "big")
    return (whole >> (8 * len(packet) - start - width)) & ((1 << width) - 1)


HOUSE = [
    item("version", "unsigned", 3, 5),
    item("flag", "unsigned", 1, 1),
    item("temp", "twos_complement", 12, -2),
    item("id", "utf-8", 24, "AB"),
    item("count", "unsigned", 16, 0x1234, "little"),
]


# -- worked packets ---------------------------------------------------------------------------


def test_the_worked_packet():
    assert pack_parameters(HOUSE) == bytes([0xBF, 0xFE, 0x41, 0x42, 0x00, 0x34, 0x12])


def test_the_worked_packet_with_reversed_bits_on_its_numbers():
    recipe = [dict(entry, reverse_bits=i < 3) for i, entry in enumerate(HOUSE)]
    assert pack_parameters(recipe) == bytes([0xB7, 0xFF, 0x41, 0x42, 0x00, 0x34, 0x12])


@pytest.mark.parametrize(
    "recipe, packet",
    [
        ([], b""),
        ((), b""),
        ([item(bits=0, value=0), item("y", "utf-8", 0, "abc")], b""),
        # overlap: later items win; the backward offset leaves the last byte uncovered
        (
            [
                item("a", bits=16, value=0xFFFF, offset_bits=0),
                item("b", bits=4, value=0, offset_bits=0),
                item("c", bits=4, value=5),
            ],
            b"\x05\xff\x00",
        ),
        ([item(bits=4, value=5, offset_bits=20)], b"\x00\x00\x05"),
        # gaps stay zero; the cursor continues after an explicit offset
        ([item(bits=4, value=0xF, offset_bits=4), item(bits=4, value=0xA)], b"\x0f\xa0"),
        # bits of a field replace the ones beneath, zeros too
        ([item(bits=8, value=0xFF), item(bits=4, value=0, offset_bits=2)], b"\xc3"),
        # an item of width 0 leaves the cursor at its start: the next field overwrites bits 1-4
        ([item(bits=4, value=1), item(bits=0, value=0, offset_bits=1), item(bits=4, value=3)], b"\x18"),
        # a whole 64-bit field, with its bits reversed
        ([item(bits=64, value=1, reverse_bits=True)], b"\x80" + bytes(7)),
        ([item(bits=64, value=2**64 - 1)], b"\xff" * 8),
    ],
)
def test_packets(recipe, packet):
    assert pack_parameters(recipe) == packet


@pytest.mark.parametrize(
    "entry, packet",
    [
        (item(bits=12, value=0xABC, offset_bits=4), b"\x0a\xbc"),
        (item(bits=12, value=0xABC, offset_bits=4, reverse_bits=True), b"\x03\xd5"),
        # little: the image 0A BC becomes BC 0A and the field is its last 12 bits, 0xC0A
        (item(bits=12, value=0xABC, byte_order="little"), b"\xc0\xa0"),
        (item(bits=12, value=0xABC, byte_order="LITTLE", offset_bits=4), b"\x0c\x0a"),
        (item(bits=24, value=0x123456, byte_order="little"), b"\x56\x34\x12"),
        (item(bits=5, value=0b10110, offset_bits=3), b"\x16"),
        (item(bits=13, value=0x1ABC, offset_bits=6), b"\x03\x57\x80"),
    ],
)
def test_integer_images(entry, packet):
    assert pack_parameters([entry]) == packet


@pytest.mark.parametrize(
    "encoding, bits, value, byte_order, packet",
    [
        ("utf-8", 16, "ABC", "big", b"BC"),  # the first byte is lost
        ("utf-8", 32, "ABC", "big", b"ABC\x00"),  # left-aligned, zero bits follow
        ("utf16", 16, "A", "big", b"\x00A"),  # the byte order mark falls away
        ("utf16", 32, "A", "big", b"\xfe\xff\x00A"),
        ("utf-8", 16, "AB", "little", b"BA"),
        ("utf-8", 24, "", "big", b"\x00\x00\x00"),
        ("utf-8", 12, "AB", "big", b"\x14\x20"),  # the last 12 bits of 41 42
        ("utf-8", 20, "A", "big", b"\x41\x00\x00"),
        ("us-ascii", 40, "hi", "little", b"ih\x00\x00\x00"),
    ],
)
def test_text_fields(encoding, bits, value, byte_order, packet):
    assert pack_parameters([item(encoding=encoding, bits=bits, value=value, byte_order=byte_order)]) == packet


@pytest.mark.parametrize(
    "value, bits, reverse, byte_order, packet",
    [
        (b"\x12\x34\x56", 12, False, "big", b"\x45\x60"),  # the field holds 0x456
        (b"\x12\x34\x56", 12, True, "big", b"\x6a\x20"),  # image 06 A2
        (bytearray(b"\x12\x34\x56"), 12, False, "little", b"\x60\x40"),  # image 56 04, field 0x604
        ([0x12, 0x34, 0x56], 12, True, "little", b"\x20\x60"),  # image A2 06, field 0x206
        ((0x12, 0x34), 24, False, "big", b"\x00\x12\x34"),
        (b"\x12\x34", 24, False, "little", b"\x34\x12\x00"),
        (b"\x12\x34", 20, True, "big", b"\x2c\x48\x00"),
        (b"\x12\x34", 20, True, "little", b"\x0c\x40\x20"),  # image 80 C4 02
        (b"", 16, True, "big", b"\x00\x00"),
        (range(3, 5), 16, False, "big", b"\x03\x04"),
        (memoryview(b"\xff"), 3, False, "big", b"\xe0"),
    ],
)
def test_binary_fields(value, bits, reverse, byte_order, packet):
    entry = item(encoding="binary", bits=bits, value=value, reverse_bits=reverse, byte_order=byte_order)
    assert pack_parameters([entry]) == packet


def test_text_ignores_reverse_bits():
    for encoding in ("utf-8", "utf-16le", "windows-1252"):
        plain = pack_parameters([item(encoding=encoding, bits=37, value="Ab\u00e9", offset_bits=3)])
        flipped = pack_parameters([item(encoding=encoding, bits=37, value="Ab\u00e9", offset_bits=3, reverse_bits=True)])
        assert plain == flipped


def test_items_may_be_dict_subclasses_and_carry_extra_keys():
    class Loud(dict):
        def __getitem__(self, key):
            raise AssertionError("read through __getitem__")

        def __missing__(self, key):
            raise AssertionError("read through __missing__")

    recipe = [Loud(item(value=0xAB, description="ignored")), OrderedDict(item(bits=4, value=3))]
    assert pack_parameters(recipe) == b"\xab\x30"


def test_recipe_items_are_not_modified():
    recipe = [item(value=1), item(bits=4, value=2, offset_bits=8)]
    copies = [dict(entry) for entry in recipe]
    pack_parameters(recipe)
    assert recipe == copies


# -- encodings --------------------------------------------------------------------------------

SPELLINGS = {
    ("unsigned",): (16, 0x1234, b"\x12\x34"),
    ("twoscomplement", "twos_complement", "twos-complement"): (16, -2, b"\xff\xfe"),
    ("onescomplement", "ones_complement", "ones-complement"): (16, -2, b"\xff\xfd"),
    ("signmagnitude", "sign_magnitude", "sign-magnitude"): (16, -2, b"\x80\x02"),
    ("ieee754", "ieee_754", "ieee-754"): (32, 1.5, struct.pack(">f", 1.5)),
    ("binary",): (16, b"\xab\xcd", b"\xab\xcd"),
    ("utf8", "utf_8", "utf-8"): (32, "h\u00e9", "h\u00e9".encode("utf-8") + b"\x00"),
    ("utf16", "utf_16", "utf-16"): (48, "h\u00e9", b"\xfe\xff" + "h\u00e9".encode("utf-16-be")),
    ("utf16le", "utf-16le", "utf_16_le"): (32, "h\u00e9", "h\u00e9".encode("utf-16-le")),
    ("utf16be", "utf-16be", "utf_16_be"): (32, "h\u00e9", "h\u00e9".encode("utf-16-be")),
    ("utf32", "utf_32", "utf-32"): (96, "h\u00e9", b"\x00\x00\xfe\xff" + "h\u00e9".encode("utf-32-be")),
    ("utf32le", "utf-32le", "utf_32_le"): (64, "h\u00e9", "h\u00e9".encode("utf-32-le")),
    ("utf32be", "utf-32be", "utf_32_be"): (64, "h\u00e9", "h\u00e9".encode("utf-32-be")),
    ("usascii", "us_ascii", "us-ascii"): (16, "hi", b"hi"),
    ("iso8859_1", "iso8859-1", "iso_8859_1", "iso-8859-1"): (16, "h\u00e9", "h\u00e9".encode("latin-1")),
    ("windows1252", "windows_1252", "windows-1252"): (16, "\u20ac\u2122", "\u20ac\u2122".encode("cp1252")),
}
SPELLING_CASES = [(name, *case) for names, case in SPELLINGS.items() for name in names]


@pytest.mark.parametrize("encoding, bits, value, packet", SPELLING_CASES)
def test_spellings(encoding, bits, value, packet):
    assert pack_parameters([item(encoding=encoding, bits=bits, value=value)]) == packet


# The remaining spellings, each selecting its codec: the decimal ones through their fields, the
# reserved formats through their fixed failure.
DECIMAL = ["bcd", "bcdsigned", "bcd_signed", "bcd-signed", "packedbcd", "packed_bcd", "packed-bcd",
           "packedbcdsigned", "packed_bcd_signed", "packed-bcd-signed"]
RESERVED = {
    "ieee754_1985": "IEEE 754-1985 f32", "ieee754-1985": "IEEE 754-1985 f32",
    "ieee_754_1985": "IEEE 754-1985 f32", "ieee_754-1985": "IEEE 754-1985 f32",
    "mil_std_1750a": "MIL-STD-1750A f32", "mil-std-1750a": "MIL-STD-1750A f32",
    "mil_std-1750a": "MIL-STD-1750A f32", "ti": "TI f32", "dec": "DEC f32", "ibm": "IBM f32",
}


def test_the_table_holds_65_spellings():
    assert len(SPELLING_CASES) + len(DECIMAL) + len(RESERVED) == 65


@pytest.mark.parametrize("encoding", DECIMAL)
def test_decimal_spellings_select_their_codec(encoding):
    # 42 (or -42 when signed) in 32 bits: packed digits with a trailing sign nibble, or one
    # digit per byte, zoned when signed
    fields = {
        (True, False): 0x00000042, (True, True): 0x0000042D,
        (False, False): 0x00000402, (False, True): 0xF0F0F4D2,
    }
    signed = encoding.endswith("signed")
    field = fields["packed" in encoding, signed]
    value = -42 if signed else 42
    assert pack_parameters([item(encoding=encoding, bits=32, value=value)]) == field.to_bytes(4, "big")


@pytest.mark.parametrize("encoding, label", RESERVED.items())
def test_reserved_spellings_select_their_format(encoding, label):
    message = failure([item(encoding=encoding, bits=32, value=1.0)])
    assert message == f"NotImplementedError: {label} encoding not yet implemented"


@pytest.mark.parametrize(
    "encoding, value",
    [("UTF-8", "A"), ("Utf_8", "A"), ("UNSIGNED", 0x41), ("BiNaRy", b"A"), ("IEEE754", 2.0), ("TWOS-Complement", 65)],
)
def test_encoding_names_ignore_letter_case(encoding, value):
    bits = 32 if encoding == "IEEE754" else 8
    expected = pack_parameters([item(encoding=encoding.lower(), bits=bits, value=value)])
    assert pack_parameters([item(encoding=encoding, bits=bits, value=value)]) == expected


@pytest.mark.parametrize(
    "encoding",
    ["utf 8", "utf_16le", "ieee-754-1985", "twos complement", "signed", "int", "float", "ascii",
     "latin1", "unsigned ", "", "utf-8\x00", "\u212aunsigned", "u\u0307nsigned"],
)
def test_unlisted_spellings_are_refused(encoding):
    assert failure([item(encoding=encoding)]) == f"ValueError: Unsupported encoding type: {encoding}"


def single(value):
    return struct.unpack(">f", struct.pack(">f", value))[0]


@pytest.mark.parametrize("value", [0.1, 1e-7, 65504.0, -2.5, 1 / 3, -0.0, float("inf")])
def test_ieee754_widths_match_struct(value):
    for bits, expected in [(16, struct.pack(">e", single(value))), (32, struct.pack(">f", value)),
                           (64, struct.pack(">d", value))]:
        assert pack_parameters([item(encoding="ieee754", bits=bits, value=value)]) == expected


def test_ieee754_half_passes_through_single_precision():
    # Rounded straight to binary16 this value goes up; through binary32 it ties to even.
    value = 1 + 2**-11 + 2**-30
    assert struct.pack(">e", value) != struct.pack(">e", single(value))
    via_single = struct.pack(">e", single(value))
    assert pack_parameters([item(encoding="ieee754", bits=16, value=value)]) == via_single


def test_ieee754_128_fails_after_converting_the_value():
    assert failure([item(encoding="ieee754", bits=128, value=1.0)]) == (
        "NotImplementedError: IEEE 754 f128 encoding not yet implemented"
    )
    assert failure([item(encoding="ieee754", bits=128, value="x")]).startswith("TypeError: ")


# -- failures ---------------------------------------------------------------------------------

REQUIRED = ["name", "encoding", "bits", "byte_order", "reverse_bits"]


@pytest.mark.parametrize("key", REQUIRED)
def test_missing_required_keys(key):
    assert failure([without(item(), key)]) == f'KeyError: "Recipe missing required field: \'{key}\'"'


FILLING = [key for key in REQUIRED if key != "bits"]  # a missing `bits` stops the sizing pass


@pytest.mark.parametrize("first, second", [(a, b) for i, a in enumerate(FILLING) for b in FILLING[i + 1:]])
def test_keys_are_read_in_order(first, second):
    assert failure([without(item(), first, second)]) == (
        f'KeyError: "Recipe missing required field: \'{first}\'"'
    )


def test_missing_value_names_the_item():
    assert failure([without(item(name="x"), "value")]) == (
        "KeyError: \"Recipe item 'x' missing required field: 'value'\""
    )
    # a message without single quotes shows in single quotes
    assert failure([without(item(name='say "hi"'), "value")]) == (
        "KeyError: 'Recipe item \\'say \"hi\"\\' missing required field: \\'value\\''"
    )


def test_the_sizing_pass_reports_first():
    recipe = [without(item(), "value"), without(item(), "bits")]
    assert failure(recipe) == 'KeyError: "Recipe missing required field: \'bits\'"'
    assert failure([item(), 5]) == "TypeError: 'int' object cannot be cast as 'dict'"
    assert failure([item(encoding="nope"), item(offset_bits=-1)]).startswith("OverflowError: ")


@pytest.mark.parametrize(
    "changes, message",
    [
        # a missing value before an unsupported encoding, that before an unconvertible value
        ({"encoding": "float", "value": None}, "ValueError: Unsupported encoding type: float"),
        ({"value": "x"}, "TypeError: 'str' object cannot be interpreted as an integer"),
        # the byte order is checked last
        ({"byte_order": "middle"}, "ValueError: Invalid byte_order 'middle': must be 'big' or 'little'"),
        ({"byte_order": "network", "encoding": "float"}, "ValueError: Unsupported encoding type: float"),
        ({"byte_order": "network", "value": 256}, "ValueError: Value 256 is too large for 8 bits"),
        ({"byte_order": "Bi\u0261"}, "ValueError: Invalid byte_order 'Bi\u0261': must be 'big' or 'little'"),
        ({"value": 256}, "ValueError: Value 256 is too large for 8 bits"),
        ({"bits": 0, "value": 5}, "ValueError: Value 5 is too large for 0 bits"),
        ({"bits": 65, "value": 5}, "ValueError: Cannot encode 65 bits from a 64-bit value"),
        ({"encoding": "twos_complement", "value": 300},
         "ValueError: Value 300 out of range for 8 bits (range: -128 to 127)"),
        ({"encoding": "ieee754", "bits": 48, "value": "not a number"},
         "ValueError: Unsupported IEEE 754 bit width: 48 (supported: 16, 32, 64, 128)"),
        ({"encoding": "ieee754-1985", "bits": 16, "value": None},
         "ValueError: Unsupported IEEE 754-1985 bit width: 16 (supported: 32, 64, 80)"),
        ({"encoding": "mil-std-1750a", "bits": 64, "value": None},
         "ValueError: Unsupported MIL-STD-1750A bit width: 64 (supported: 32, 48)"),
        ({"encoding": "ti", "bits": 64, "value": None},
         "ValueError: Unsupported TI float bit width: 64 (supported: 32, 40)"),
        ({"encoding": "dec", "bits": 40, "value": None},
         "ValueError: Unsupported DEC float bit width: 40 (supported: 32, 64)"),
        ({"encoding": "ibm", "bits": 0, "value": None},
         "ValueError: Unsupported IBM float bit width: 0 (supported: 32, 64)"),
        ({"encoding": "ti", "bits": 40, "value": 1.0}, "NotImplementedError: TI f40 encoding not yet implemented"),
        ({"encoding": "ti", "bits": 32, "value": "x"}, "TypeError: must be real number, not str"),
        ({"encoding": "binary", "value": [1, 2, 300]}, None),
        ({"encoding": "binary", "value": "ab"}, "TypeError: 'str' object cannot be cast as 'bytes'"),
        ({"encoding": "binary", "value": 7}, "TypeError: 'int' object cannot be cast as 'bytes'"),
        ({"encoding": "binary", "value": [1, 2.0]}, None),
        ({"encoding": "utf-8", "value": b"ab"}, "TypeError: 'bytes' object cannot be cast as 'str'"),
        ({"encoding": "us-ascii", "value": "\u00e9"}, None),
        ({"reverse_bits": 0}, "TypeError: 'int' object cannot be cast as 'bool'"),
        ({"offset_bits": None}, None),
        ({"offset_bits": 2**64}, None),
        ({"bits": 2**32}, "OverflowError: out of range integral type conversion attempted"),
        ({"name": 5}, "TypeError: 'int' object cannot be cast as 'str'"),
    ],
)
def test_item_failures(changes, message):
    got = failure([item(**changes)])
    if message is None:
        assert got.split(":")[0] in {"TypeError", "OverflowError", "ValueError"}
    else:
        assert got == message


@pytest.mark.parametrize(
    "changes, kind",
    [
        ({"encoding": "binary", "value": [1, 2, 300]}, "OverflowError"),
        ({"encoding": "binary", "value": [-1]}, "OverflowError"),
        ({"encoding": "binary", "value": [1, 2.0]}, "TypeError"),
        ({"offset_bits": None}, "TypeError"),
        ({"offset_bits": 2**64}, "OverflowError"),
        ({"value": -1}, "OverflowError"),
        ({"name": "\ud800"}, "UnicodeEncodeError"),
        ({"encoding": "utf-8", "value": "a\udfffb"}, "UnicodeEncodeError"),
    ],
)
def test_conversion_failure_kinds(changes, kind):
    assert failure([item(**changes)]).startswith(kind + ": ")


def test_the_recipe_argument_itself_is_not_rewrapped():
    for recipe in (5, "abc", {}, {1, 2}, iter([])):
        with pytest.raises(TypeError):
            pack_parameters(recipe)
    with pytest.raises(TypeError, match="^argument 'recipe': "):
        pack_parameters(5)


def test_an_exception_whose_str_fails():
    class Broken(Exception):
        def __str__(self):
            raise RuntimeError("no")

    class Width:
        def __index__(self):
            raise Broken()

    assert failure([item(bits=Width())]).endswith("Broken: <exception str() failed>")


# -- positions and sizes ----------------------------------------------------------------------


def test_a_packet_too_large_to_allocate_raises_memory_error():
    for offset in (2**64 - 1, 2**63, 2**50):
        with pytest.raises(MemoryError):
            pack_parameters([item(bits=2**32 - 1, value=0, offset_bits=offset)])


def test_positions_past_64_bits_do_not_wrap():
    # 2**64 - 8 + 16 would wrap to 8 in 64-bit arithmetic and size a one-byte packet.
    with pytest.raises(MemoryError):
        pack_parameters([item(bits=16, value=1, offset_bits=2**64 - 8)])


@pytest.mark.parametrize("bits", [45, 2**27 + 5])
def test_a_wide_sparse_field(bits):
    # The image is 3 zero bits, 81 42 reversed bit by bit (42 81), then zeros: 08 50 20 00 ...;
    # little puts 20 50 08 last, and the field drops the image's first 3 (zero) bits.
    entry = item(encoding="binary", bits=bits, value=b"\x81\x42", reverse_bits=True, byte_order="little")
    packet = pack_parameters([entry])
    assert len(packet) == (bits + 7) // 8
    assert packet[-4:] == b"\x01\x02\x80\x40"
    assert not any(packet[:-4])


@pytest.mark.parametrize("encoding, value", [("binary", b"\x01" * 40), ("utf-8", "AB"), ("unsigned", 1)])
def test_the_widest_fields_are_judged_without_building_them(encoding, value):
    entry = item(encoding=encoding, bits=2**32 - 1, value=value, reverse_bits=True, byte_order="sideways")
    expected = (
        "ValueError: Cannot encode 4294967295 bits from a 64-bit value"
        if encoding == "unsigned"
        else "ValueError: Invalid byte_order 'sideways': must be 'big' or 'little'"
    )
    assert failure([entry]) == expected


def test_a_text_field_wider_than_its_text():
    bits = 2**26 + 3
    packet = pack_parameters([item(encoding="utf-8", bits=bits, value="AB"), item(bits=5, value=31)])
    assert len(packet) == 2**23 + 1
    assert packet[:2] == b"AB" and packet[-1] == 31
    assert not any(packet[2:-1])


def test_a_field_that_grows_between_the_passes_is_cut_at_the_packet_end():
    class Growing:
        calls = 0

        def __index__(self):
            Growing.calls += 1
            return 4 if Growing.calls == 1 else 12

    packet = pack_parameters([item(bits=Growing(), value=0xABC, offset_bits=8)])
    assert packet == b"\x00\xab"


# -- properties -------------------------------------------------------------------------------


def reference_field(entry):
    """The field bits of an unsigned or binary item, built the naive way from its image."""
    bits, reverse = entry["bits"], entry["reverse_bits"]
    n = (bits + 7) // 8
    if entry["encoding"] == "unsigned":
        x = entry["value"]
        if reverse:
            x = int(format(x, f"0{bits}b")[::-1], 2) if bits else 0
        image = list((x & ((1 << (8 * n)) - 1)).to_bytes(n, "big"))
    else:
        data = list(entry["value"])[-n:] if n else []
        image = [0] * (n - len(data)) + data
        if n and 8 * n != bits:
            image[0] &= 0xFF >> (8 * n - bits)
        if reverse and bits:
            field = "".join(format(b, "08b") for b in image)[8 * n - bits:][::-1]
            image = list(int("0" * (8 * n - bits) + field, 2).to_bytes(n, "big"))
    if entry["byte_order"] == "little":
        image.reverse()
    text = "".join(format(b, "08b") for b in image)
    return text[len(text) - bits:] if len(text) >= bits else text + "0" * (bits - len(text))


@st.composite
def simple_items(draw):
    bits = draw(st.integers(0, 72))
    reverse = draw(st.booleans())
    order = draw(st.sampled_from(["big", "little"]))
    if draw(st.booleans()) and bits <= 64:
        return item(bits=bits, value=draw(st.integers(0, 2**bits - 1)), reverse_bits=reverse, byte_order=order)
    value = draw(st.binary(max_size=12))
    return item(encoding="binary", bits=bits, value=value, reverse_bits=reverse, byte_order=order)


@settings(max_examples=300)
@given(st.lists(st.tuples(simple_items(), st.one_of(st.none(), st.integers(0, 200))), max_size=6))
def test_packets_match_a_naive_model(entries):
    recipe, cursor, length, bits = [], 0, 0, []
    for entry, offset in entries:
        if offset is not None:
            entry["offset_bits"] = offset
        recipe.append(entry)
        length = max(length, (offset if offset is not None else length) + entry["bits"])
    packet = ["0"] * (8 * ((length + 7) // 8))
    for entry in recipe:
        start = entry.get("offset_bits", cursor)
        field = reference_field(entry)
        packet[start:start + len(field)] = field
        cursor = start + entry["bits"]
    expected = int("".join(packet), 2).to_bytes(len(packet) // 8, "big") if packet else b""
    assert pack_parameters(recipe) == expected


@settings(max_examples=200)
@given(
    st.lists(
        st.tuples(
            st.sampled_from(["unsigned", "twos_complement", "binary", "utf-8", "utf-16le", "ieee754"]),
            st.integers(0, 40),  # gap before the field
            st.booleans(),
            st.sampled_from(["big", "little"]),
            st.data(),
        ),
        min_size=1,
        max_size=8,
    )
)
def test_a_field_alone_equals_the_same_field_among_others(fields):
    recipe, starts, position = [], [], 0
    for encoding, gap, reverse, order, data in fields:
        if encoding == "unsigned":
            bits = data.draw(st.integers(0, 64))
            value = data.draw(st.integers(0, 2**bits - 1))
        elif encoding == "twos_complement":
            bits = data.draw(st.integers(1, 64))
            value = data.draw(st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1))
        elif encoding == "binary":
            bits = data.draw(st.integers(0, 100))
            value = data.draw(st.binary(max_size=14))
        elif encoding == "ieee754":
            bits = data.draw(st.sampled_from([16, 32, 64]))
            value = data.draw(st.floats(width=16 if bits == 16 else 32))
        else:
            bits = data.draw(st.integers(0, 100))
            value = data.draw(st.text(st.characters(codec="utf-8"), max_size=5))
        entry = item(encoding=encoding, bits=bits, value=value, reverse_bits=reverse, byte_order=order)
        position += gap
        if gap or data.draw(st.booleans()):
            entry["offset_bits"] = position
        recipe.append(entry)
        starts.append(position)
        position += bits
    packet = pack_parameters(recipe)
    for entry, start in zip(recipe, starts):
        alone = pack_parameters([without(entry, "offset_bits")])
        width = entry["bits"]
        assert field_bits(packet, start, width) == field_bits(alone, 0, width)


KEY_VALUES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-3, 300),
    st.sampled_from([2**32, 2**64 - 1, 2**64, -(2**63) - 1, 2**62, 2**56]),
    st.floats(allow_nan=True),
    st.text(max_size=6),
    st.binary(max_size=6),
    st.lists(st.integers(-2, 300), max_size=4),
    st.sampled_from(["big", "little", "BIG", "middle", "\ud800", "\u212a"]),
)
ENCODINGS = st.sampled_from(
    ["unsigned", "twos_complement", "ones-complement", "sign_magnitude", "bcd", "bcd-signed",
     "packed_bcd", "packedbcdsigned", "ieee754", "ieee_754_1985", "mil-std-1750a", "ti", "dec",
     "ibm", "binary", "utf8", "UTF-16", "utf32le", "us-ascii", "iso-8859-1", "windows1252",
     "float", "\ud800", ""]
)


@st.composite
def random_items(draw):
    entry = {
        "name": draw(st.one_of(st.text(max_size=4), KEY_VALUES)),
        "encoding": draw(st.one_of(ENCODINGS, KEY_VALUES)),
        "bits": draw(st.one_of(st.integers(0, 140), KEY_VALUES)),
        "byte_order": draw(st.one_of(st.sampled_from(["big", "little", "Little"]), KEY_VALUES)),
        "reverse_bits": draw(st.one_of(st.booleans(), KEY_VALUES)),
        "value": draw(KEY_VALUES),
        # offsets either small or far beyond any memory, so that no test needs a huge packet
        "offset_bits": draw(st.one_of(st.integers(0, 300), st.integers(2**55, 2**64 + 1), KEY_VALUES)),
    }
    dropped = draw(st.sets(st.sampled_from(sorted(entry))))
    for key in dropped:
        del entry[key]
    return draw(st.sampled_from([entry, entry, entry, 5, None, [entry]]))


@settings(max_examples=250)
@given(st.lists(random_items(), max_size=4))
def test_random_recipes_raise_only_the_documented_exceptions(recipe):
    try:
        packet = pack_parameters(recipe)
    except MemoryError:
        return
    except ValueError as error:
        assert error.__cause__ is None and error.__context__ is None
        kind = error.args[0].split(":")[0]
        assert kind in {"ValueError", "KeyError", "TypeError", "OverflowError", "UnicodeEncodeError",
                        "NotImplementedError"}
        return
    assert isinstance(packet, bytes)


# -- items read afresh ------------------------------------------------------------------------


class Hook:
    """An int-like value whose conversion runs `action` (on the given calls only)."""

    def __init__(self, number, action, on_calls=(1, 2)):
        self.number, self.action, self.on_calls, self.calls = number, action, on_calls, 0

    def __index__(self):
        self.calls += 1
        if self.calls in self.on_calls:
            self.action()
        return self.number

    def __float__(self):
        return float(self.__index__())


def test_a_change_made_by_a_conversion_is_seen_by_later_reads():
    second = item("b", value=0x11)
    first = item("a", value=Hook(0x22, lambda: second.update(value=0x33)))
    assert pack_parameters([first, second]) == b"\x22\x33"


def test_widths_and_offsets_changed_during_the_filling_pass_are_read_again():
    second = item("b", bits=8, value=0xF)
    first = item("a", bits=8, value=Hook(0xAB, lambda: second.update(bits=4, offset_bits=12)))
    # sized for 16 bits; the second item is then written as 4 bits at bit 12
    assert pack_parameters([first, second]) == b"\xab\x0f"


def test_a_key_removed_during_the_call_is_reported_missing():
    second = item("b")
    first = item("a", value=Hook(1, lambda: second.pop("name", None)))
    assert failure([first, second]) == 'KeyError: "Recipe missing required field: \'name\'"'


def test_a_width_converted_in_both_passes_sees_changes_from_the_first():
    second = item("b", value=1)
    first = item("a", bits=Hook(8, lambda: second.update(value=2), on_calls=(1,)))
    assert pack_parameters([first, second]) == b"\x00\x02"


def test_a_float_conversion_can_change_later_items():
    second = item("b", encoding="ieee754", bits=32, value=1.0)
    first = item("a", encoding="ieee754", bits=32, value=Hook(0, lambda: second.update(value=2.0)))
    assert pack_parameters([first, second]) == struct.pack(">ff", 0.0, 2.0)


def test_many_items_beyond_the_kept_walks():
    recipe = [item(str(i), bits=8, value=i) for i in range(100)]
    recipe[0]["value"] = Hook(0, lambda: recipe[99].update(value=0xEE))
    assert pack_parameters(recipe) == bytes(range(99)) + b"\xee"


class KeyStr(str):
    pass


@pytest.mark.parametrize(
    "make_key",
    [lambda k: "".join(list(k)), KeyStr],  # an equal str that is not the interned one; a subclass
)
def test_keys_equal_to_the_recipe_keys(make_key):
    entry = {make_key(k): v for k, v in item(bits=12, value=0xABC).items()}
    entry[1] = "a key that is not a str"
    assert pack_parameters([entry, item(bits=4, value=0xD)]) == b"\xab\xcd"


def test_recipes_read_from_json():
    import json

    recipe = HOUSE + [item("tail", "binary", 12, [1, 2], offset_bits=60, reverse_bits=True)]
    loaded = json.loads(json.dumps(recipe))
    assert pack_parameters(loaded) == pack_parameters(recipe)


class Meddler:
    """A number whose conversion changes items of its recipe: removes keys, replaces values,
    empties whole items."""

    def __init__(self, number, recipe, plan):
        self.number, self.recipe, self.plan = number, recipe, plan

    def meddle(self):
        for target, key, action, new in self.plan:
            entry = self.recipe[target % len(self.recipe)]
            if action == 0:
                entry.pop(key, None)
            elif action == 1:
                entry[key] = new
            else:
                entry.clear()

    def __index__(self):
        self.meddle()
        return self.number

    def __float__(self):
        self.meddle()
        return float(self.number)


@st.composite
def meddled_recipes(draw):
    encodings = st.sampled_from(["unsigned", "twos_complement", "ieee754", "binary", "utf-8", "packed_bcd"])
    recipe = [
        item(f"f{i}", encoding, draw(st.sampled_from([3, 8, 12, 16, 32])), b"\x01" if encoding == "binary" else 1)
        for i, encoding in enumerate(draw(st.lists(encodings, min_size=1, max_size=6)))
    ]
    changes = st.tuples(
        st.integers(0, 9),
        st.sampled_from(REQUIRED + ["value", "offset_bits"]),
        st.integers(0, 2),
        st.one_of(st.integers(0, 40), st.text(max_size=3), st.none()),
    )
    for entry in recipe:
        if draw(st.booleans()):
            key = draw(st.sampled_from(["value", "bits", "offset_bits"]))
            entry[key] = Meddler(draw(st.integers(0, 20)), recipe, draw(st.lists(changes, max_size=4)))
    return recipe


@settings(max_examples=150)
@given(meddled_recipes())
def test_recipes_changed_by_their_own_conversions_never_crash(recipe):
    try:
        packet = pack_parameters(recipe)
    except ValueError as error:
        assert error.args[0].split(":")[0] in {"ValueError", "KeyError", "TypeError", "OverflowError"}
    else:
        assert isinstance(packet, bytes)


def test_exceptions_that_are_not_errors_pass_unchanged():
    class Value:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        pack_parameters([item(value=Value())])
