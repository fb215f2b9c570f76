"""bitloom_layout.Layout: compiled layouts that pack and unpack every bit of every field."""

import copy
import math
import mmap
import pickle
import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import bitloom
from bitloom_layout import Layout


def f(name, encoding, bits, **extra):
    return {"name": name, "encoding": encoding, "bits": bits, **extra}


HEADER = [
    f("version", "unsigned", 3),
    f("type", "unsigned", 1),
    f("secondary", "unsigned", 1),
    f("apid", "unsigned", 11),
    f("sequence_flags", "unsigned", 2),
    f("sequence_count", "unsigned", 14),
    f("length", "unsigned", 16),
    f("temp", "twos_complement", 16, byte_order="little"),
    f("gain", "ieee754_f32", 32),
]
HEADER_VALUES = {
    "version": 0, "type": 0, "secondary": 1, "apid": 291, "sequence_flags": 3,
    "sequence_count": 1234, "length": 9, "temp": -125, "gain": 1.5,
}


# ---- a plain-Python model of the bits, one field at a time ------------------------------------

TEXT_CODECS = {
    "utf8": lambda s: s.encode("utf-8"),
    "utf16": lambda s: b"\xfe\xff" + s.encode("utf-16-be"),
    "utf16le": lambda s: s.encode("utf-16-le"),
    "utf16be": lambda s: s.encode("utf-16-be"),
    "utf32": lambda s: b"\x00\x00\xfe\xff" + s.encode("utf-32-be"),
    "utf32le": lambda s: s.encode("utf-32-le"),
    "utf32be": lambda s: s.encode("utf-32-be"),
    "us_ascii": lambda s: s.encode("ascii"),
    "iso_8859_1": lambda s: s.encode("latin-1"),
    "windows_1252": lambda s: s.encode("cp1252"),
}


def bcd_digits(value, count, stride, zone=0):
    field = 0
    for k in range(count):
        field |= (zone | value % 10) << (stride * k)
        value //= 10
    return field


def model_field_value(encoding, w, value):
    """The field value (w bits) the codec gives a value, before bit and byte order."""
    mask = (1 << w) - 1
    half = w // 4 if encoding.startswith("packed") else w // 8
    if encoding == "unsigned":
        return value
    if encoding == "twos_complement":
        return value & mask
    if encoding == "ones_complement":
        return value if value >= 0 else ~(-value) & mask
    if encoding == "sign_magnitude":
        return value if value >= 0 else 1 << (w - 1) | -value
    if encoding == "packed_bcd":
        return bcd_digits(value, min(half, 16), 4)
    if encoding == "packed_bcd_signed":
        return bcd_digits(abs(value), min(half, 16) - 1, 4) << 4 | (0xD if value < 0 else 0xC)
    if encoding == "bcd":
        return bcd_digits(value, min(half, 8), 8)
    if encoding == "bcd_signed":
        digits = bcd_digits(abs(value), min(half, 8), 8, 0xF0)
        return digits ^ (0x20 if value < 0 else 0x30)
    if encoding == "ieee754_f16":
        narrowed = struct.unpack(">f", struct.pack(">f", value))[0]
        return int.from_bytes(struct.pack(">e", narrowed), "big")
    if encoding == "ieee754_f32":
        return int.from_bytes(struct.pack(">f", value), "big")
    if encoding == "ieee754_f64":
        return int.from_bytes(struct.pack(">d", value), "big")
    if encoding == "binary":
        return int.from_bytes(value, "big")
    raise AssertionError(encoding)


def reverse_bits(number, w):
    return int(format(number, f"0{w}b")[::-1], 2) if w else 0


def order_bytes(image, byte_order):
    """The field's bytes after the byte-order step of an image."""
    if byte_order == "big":
        return image
    if byte_order == "little":
        return image[::-1]
    return bytes(image[int(d) - 1] for d in byte_order)


def model_bits(described, value):
    """The field's w bits, as a string of '0' and '1', that pack writes for a value."""
    encoding, w, order = described["encoding"], described["bits"], described.get("byte_order", "big")
    if encoding in TEXT_CODECS:
        text = TEXT_CODECS[encoding](value)
        if order == "little":
            text = text[::-1]
        padded = text + bytes((w + 7) // 8 - len(text))
        if order not in ("big", "little"):
            padded = order_bytes(padded, order)
        return "".join(format(b, "08b") for b in padded)[:w]
    number = model_field_value(encoding, w, value)
    if described.get("reverse_bits", False):
        number = reverse_bits(number, w)
    if order != "big":
        number = int.from_bytes(order_bytes(number.to_bytes(w // 8, "big"), order), "big")
    return format(number, f"0{w}b") if w else ""


def model_pack(specs, values):
    """The packet, bit by bit: every field written in order over a zeroed packet."""
    bits = []
    cursor = 0
    for described in specs:
        start = described.get("offset_bits", cursor)
        field = model_bits(described, values[described["name"]])
        bits.extend("0" * (start + len(field) - len(bits)))
        bits[start:start + len(field)] = field
        cursor = start + described["bits"]
    bits.extend("0" * (-len(bits) % 8))
    text = "".join(bits)
    return bytes(int(text[i:i + 8], 2) for i in range(0, len(text), 8))


def expected_value(described, value):
    """What unpack gives back for a value that pack wrote."""
    if described["encoding"] == "binary":
        return bytes((described["bits"] + 7) // 8 - len(value)) + bytes(value)
    if described["encoding"] == "ieee754_f16":
        return struct.unpack(">e", struct.pack(">e", struct.unpack(">f", struct.pack(">f", value))[0]))[0]
    if described["encoding"] == "ieee754_f32":
        return struct.unpack(">f", struct.pack(">f", value))[0]
    return value


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack(">d", a) == struct.pack(">d", b)
    return type(a) is type(b) and a == b


# ---- strategies ----------------------------------------------------------------------------------

def int_range(encoding, w):
    half = (1 << (w - 1)) - 1 if w else 0
    if encoding == "unsigned":
        return 0, (1 << w) - 1
    if encoding == "twos_complement":
        return -(half + 1) if w else 0, half
    if encoding in ("ones_complement", "sign_magnitude"):
        return -half, half
    digits = {
        "packed_bcd": min(w // 4, 16),
        "packed_bcd_signed": min(w // 4, 16) - 1,
        "bcd": min(w // 8, 8),
        "bcd_signed": min(w // 8, 8),
    }[encoding]
    top = 10 ** digits - 1
    return (-top if encoding.endswith("signed") else 0), top


INTEGER_WIDTHS = {
    "unsigned": (0, 64), "twos_complement": (0, 64), "ones_complement": (0, 64),
    "sign_magnitude": (2, 64), "packed_bcd": (4, 64), "packed_bcd_signed": (4, 64),
    "bcd": (8, 64), "bcd_signed": (8, 64),
}
FLOATS = {"ieee754_f16": 16, "ieee754_f32": 32, "ieee754_f64": 64}

# Text without U+0000 (zeros are the padding) and without surrogates.
def text_values(encoding, most):
    if encoding == "us_ascii":
        return st.text(st.characters(min_codepoint=1, max_codepoint=127), max_size=most)
    if encoding == "iso_8859_1":
        return st.text(st.characters(min_codepoint=1, max_codepoint=255), max_size=most)
    if encoding == "windows_1252":
        # a leading byte order mark would switch the decoder to UTF-8 or UTF-16
        return st.text(st.sampled_from(CP1252), max_size=most).filter(
            lambda s: not s.encode("cp1252").startswith((b"\xef\xbb\xbf", b"\xfe\xff", b"\xff\xfe")))
    return st.text(st.characters(min_codepoint=1, exclude_categories=("Cs",)), max_size=most)


def _cp1252(c):
    try:
        c.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


CP1252 = [c for c in map(chr, range(1, 0x2200)) if _cp1252(c)]


ENCODINGS = sorted(INTEGER_WIDTHS) + sorted(FLOATS) + ["binary"] + sorted(TEXT_CODECS)


@st.composite
def field_and_value(draw, name, encodings=ENCODINGS, permutations=True):
    encoding = draw(st.sampled_from(encodings))
    if encoding in INTEGER_WIDTHS:
        w = draw(st.integers(*INTEGER_WIDTHS[encoding]))
        value = draw(st.integers(*int_range(encoding, w)))
    elif encoding in FLOATS:
        w = FLOATS[encoding]
        value = draw(st.floats(allow_nan=False, width=32 if w == 16 else w))
        if w == 16 and abs(value) >= 65520:
            value = math.copysign(math.inf, value) if abs(value) > 3e38 else 1.0
    elif encoding == "binary":
        w = draw(st.integers(0, 160))
        n = (w + 7) // 8
        value = draw(st.binary(max_size=n))
        if len(value) == n and n and w % 8:
            value = bytes([value[0] & (0xFF >> (8 * n - w))]) + value[1:]
    else:
        w = draw(st.integers(0, 160))
        # At most as many characters as could fit, then only those whose bytes do.
        most = w // 8 if encoding in ("us_ascii", "iso_8859_1", "windows_1252") else w // 16
        value = draw(text_values(encoding, most).filter(lambda s: len(TEXT_CODECS[encoding](s)) * 8 <= w))
    described = {"name": name, "encoding": encoding, "bits": w}
    orders = ["big"]
    if w % 8 == 0 and w:
        orders.append("little")
        if permutations and w <= 72:
            digits = draw(st.permutations([str(d) for d in range(1, w // 8 + 1)]))
            orders.append("".join(digits))
    described["byte_order"] = draw(st.sampled_from(orders))
    if encoding not in TEXT_CODECS:
        described["reverse_bits"] = draw(st.booleans())
    return described, value


@st.composite
def layouts(draw, **options):
    count = draw(st.integers(1, 8))
    specs, values = [], {}
    cursor = 0
    for i in range(count):
        described, value = draw(field_and_value(f"f{i}", **options))
        gap = draw(st.integers(0, 12))
        if gap:
            described["offset_bits"] = cursor + gap
        cursor = described.get("offset_bits", cursor) + described["bits"]
        specs.append(described)
        values[described["name"]] = value
    return specs, values


# ---- behaviour --------------------------------------------------------------------------------

def test_ccsds_header_against_hand_computed_bytes():
    header = Layout(HEADER)
    packet = header.pack(HEADER_VALUES)
    # 000 0 1 00100100011 | 11 00010011010010 | 9 | -125 = 0xFF83 stored little | 1.5f
    assert packet == bytes.fromhex("0923" "c4d2" "0009" "83ff" "3fc00000")
    assert header.unpack(packet) == HEADER_VALUES
    assert tuple(header.unpack(packet)) == header.names == tuple(HEADER_VALUES)
    assert (header.size_bits, header.size_bytes) == (96, 12)


@settings(max_examples=300)
@given(layouts(), st.integers(0, 20))
def test_round_trip_against_the_bit_model(layout_values, shift):
    specs, values = layout_values
    layout = Layout(specs)
    packet = layout.pack(values)
    assert packet == model_pack(specs, values)
    # The same record at any bit offset inside a larger buffer, with set bits around it.
    size = len(packet) + shift // 8 + 2
    spare = 8 * size - shift - 8 * len(packet)
    record = int.from_bytes(packet, "big") << spare
    around = ((1 << (8 * size)) - 1) ^ ((((1 << (8 * len(packet))) - 1)) << spare)
    buffer = (record | around).to_bytes(size, "big")
    for got in (layout.unpack(packet), layout.unpack(buffer, shift)):
        assert list(got) == [s["name"] for s in specs]
        for described in specs:
            assert same(got[described["name"]], expected_value(described, values[described["name"]])), described


PACK_SPELLINGS = {
    "ieee754_f16": "ieee754", "ieee754_f32": "IEEE754", "ieee754_f64": "ieee-754",
    "iso_8859_1": "iso8859-1", "windows_1252": "Windows-1252", "bcd_signed": "bcdsigned",
}


@settings(max_examples=300)
@given(layouts(permutations=False), st.data())
def test_bytes_equal_pack_parameters(layout_values, data):
    specs, values = layout_values
    # Explicit offsets that go backwards or overlap write over earlier fields in both.
    for described in specs:
        if "offset_bits" in described and data.draw(st.booleans()):
            described["offset_bits"] = data.draw(st.integers(0, described["offset_bits"]))
    recipe = [
        {
            "name": s["name"],
            "encoding": PACK_SPELLINGS.get(s["encoding"], s["encoding"]),
            "bits": s["bits"],
            "byte_order": s["byte_order"],
            "reverse_bits": s.get("reverse_bits", False),
            "value": values[s["name"]],
            **({"offset_bits": s["offset_bits"]} if "offset_bits" in s else {}),
        }
        for s in specs
    ]
    layout = Layout([{k: v for k, v in item.items() if k != "value"} for item in recipe])
    # The packet functions may keep zero bytes after the furthest field (after a backward
    # offset); the layout ends there.
    packet = bitloom.pack_parameters(recipe)
    assert layout.pack(values) == packet[: layout.size_bytes]
    assert not any(packet[layout.size_bytes :])


def test_keyword_arguments_and_mappings_pack_alike():
    header = Layout(HEADER)
    expected = header.pack(HEADER_VALUES)
    assert header.pack(**HEADER_VALUES) == expected

    class Values(dict):  # a subclass takes the general path, through its own __getitem__
        def __getitem__(self, key):
            return super().__getitem__(key)

    assert header.pack(Values(HEADER_VALUES)) == expected
    from types import MappingProxyType
    assert header.pack(MappingProxyType(HEADER_VALUES)) == expected
    keys = {type("S", (str,), {})(k): v for k, v in HEADER_VALUES.items()}
    assert header.pack(keys) == expected


@pytest.mark.parametrize(
    "fields, values, error, message",
    [
        (HEADER, {k: v for k, v in HEADER_VALUES.items() if k != "apid"}, ValueError,
         "Field 'apid': no value given"),
        (HEADER, {**HEADER_VALUES, "apdi": 1}, ValueError,
         "No field named 'apdi' in the layout (did you mean 'apid'?)"),
        (HEADER, {**HEADER_VALUES, "nothing_alike": 1}, ValueError,
         "No field named 'nothing_alike' in the layout"),
        (HEADER, {**HEADER_VALUES, 7: 1}, ValueError, "No field named 7 in the layout"),
        (HEADER, {**HEADER_VALUES, "apid": 2048}, ValueError,
         "Field 'apid': Value 2048 is too large for 11 bits"),
        # Every int out of range: ValueError, with the range.
        (HEADER, {**HEADER_VALUES, "apid": -1}, ValueError,
         "Field 'apid': Value -1 is negative: an unsigned field holds 0 to 2047"),
        (HEADER, {**HEADER_VALUES, "apid": -(2**70)}, ValueError,
         "Field 'apid': Value -1180591620717411303424 is negative: an unsigned field holds 0 to 2047"),
        (HEADER, {**HEADER_VALUES, "apid": 2**70}, ValueError,
         "Field 'apid': Value 1180591620717411303424 is too large for 11 bits"),
        (HEADER, {**HEADER_VALUES, "temp": -(2**64)}, ValueError,
         "Field 'temp': Value -18446744073709551616 out of range for 16 bits (range: -32768 to 32767)"),
        (HEADER, {**HEADER_VALUES, "apid": np.int64(-1)}, ValueError,
         "Field 'apid': Value -1 is negative: an unsigned field holds 0 to 2047"),
        (HEADER, {**HEADER_VALUES, "apid": 5.0}, TypeError,
         "Field 'apid': an integer field takes an int, not 5.0 (float)"),
        (HEADER, {**HEADER_VALUES, "temp": np.float64(1)}, TypeError,
         "Field 'temp': an integer field takes an int, not np.float64(1.0) (numpy.float64)"),
        (HEADER, {**HEADER_VALUES, "temp": 40000}, ValueError,
         "Field 'temp': Value 40000 out of range for 16 bits (range: -32768 to 32767)"),
        (HEADER, {**HEADER_VALUES, "gain": "x"}, TypeError, "Field 'gain': must be real number, not str"),
        ([f("tag", "us-ascii", 64)], {"tag": "HK-TAG01!"}, ValueError,
         "Field 'tag': the text needs 72 bits, the field has 64"),
        ([f("tag", "utf-16", 32)], {"tag": "AB"}, ValueError,
         "Field 'tag': the text needs 48 bits, the field has 32"),
        ([f("raw", "binary", 12)], {"raw": b"\x1f\xff"}, ValueError,
         "Field 'raw': the value needs 13 bits, the field has 12"),
        ([f("raw", "binary", 16)], {"raw": b"abc"}, ValueError,
         "Field 'raw': the value needs 24 bits, the field has 16"),
        ([f("tag", "us_ascii", 64)], {"tag": "é"}, ValueError, "Field 'tag': "),
        ([f("n", "bcd", 16)], {"n": -5}, ValueError,
         "Field 'n': Cannot encode negative value in unsigned BCD"),
        ([f("n", "packed_bcd", 8)], {"n": 123}, ValueError,
         "Field 'n': Value 123 has too many digits for 2 BCD digits"),
        ([f("n", "packed_bcd", 16)], {"n": -1}, ValueError,
         "Field 'n': Cannot encode negative value in unsigned BCD"),
        ([f("n", "packed_bcd", 64)], {"n": 10**16}, ValueError,
         "Field 'n': Value 10000000000000000 has too many digits for 16 BCD digits"),
        ([f("g", "ibm_f32", 32)], {"g": float("inf")}, ValueError,
         "Field 'g': Value out of range for IBM f32"),
        ([f("g", "mil_std_1750a", 48)], {"g": float("nan")}, ValueError,
         "Field 'g': Cannot encode NaN as MIL-STD-1750A f48"),
    ],
)
def test_pack_errors_name_the_field(fields, values, error, message):
    with pytest.raises(error) as info:
        Layout(fields).pack(values)
    assert str(info.value).startswith(message)


def test_pack_takes_a_mapping_or_keywords_not_both():
    header = Layout(HEADER)
    with pytest.raises(TypeError):
        header.pack(HEADER_VALUES, apid=1)
    with pytest.raises(TypeError):
        header.pack([1, 2])


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ([f("gain", "ieee754", 24)], ValueError,
         "Field 'gain': Unsupported IEEE 754 bit width: 24 (supported: 16, 32, 64, 128)"),
        ([f("gain", "ieee754_f32", 24)], ValueError,
         "Field 'gain': IEEE 754 f32 requires a 32-bit field, not 24 bits"),
        ([f("x", "bogus", 8)], ValueError,
         "Field 'x': Unsupported encoding type: bogus; the encoding names are listed under "
         "\"Encoding names\" in bitloom's README"),
        ([f("x", "unsgined", 8)], ValueError,
         "Field 'x': Unsupported encoding type: unsgined (did you mean 'unsigned'?); "),
        ([f("x", "uint16", 16)], ValueError,
         "Field 'x': Unsupported encoding type: uint16 (did you mean 'unsigned'?); "),
        ([f("x", "int", 8)], ValueError,
         "Field 'x': Unsupported encoding type: int (did you mean 'twos_complement'?); "),
        ([f("x", "float", 32)], ValueError,
         "Field 'x': Unsupported encoding type: float (did you mean 'ieee754'?); "),
        ([f("x", "str", 8)], ValueError,
         "Field 'x': Unsupported encoding type: str (did you mean 'utf8'?); "),
        ([f("x", "ascii", 8)], ValueError,
         "Field 'x': Unsupported encoding type: ascii (did you mean 'us_ascii'?); "),
        ([f("x", "unsigned", 65)], ValueError, "Field 'x': Cannot encode 65 bits from a 64-bit value"),
        ([f("x", "twos_complement", 65)], ValueError,
         "Field 'x': bits must be <= 64 for two's complement encoding"),
        ([f("x", "sign_magnitude", 1)], ValueError,
         "Field 'x': bits must be between 2 and 64 for sign-magnitude encoding"),
        ([f("x", "packed_bcd", 3)], ValueError, "Field 'x': bits must be >= 4 for packed BCD"),
        ([f("x", "bcd_signed", 72)], ValueError,
         "Field 'x': bits must be <= 64 for signed unpacked BCD"),
        ([f("x", "unsigned", 12, byte_order="little")], ValueError,
         "Field 'x': byte_order 'little' needs a width that is a multiple of 8 bits, not 12: "
         "the byte-order step moves whole bytes, and a field that does not fill its last byte "
         "would lose bits"),
        ([f("x", "unsigned", 24, byte_order="3412")], ValueError,
         "Field 'x': byte_order '3412' has 4 digits, but the field has 3 bytes (one digit per byte)"),
        ([f("x", "unsigned", 32, byte_order="3312")], ValueError,
         "Field 'x': Invalid byte_order '3312': must be 'big', 'little' or a byte permutation"),
        ([f("x", "unsigned", 8, byte_order="middle")], ValueError,
         "Field 'x': Invalid byte_order 'middle'"),
        ([f("x", "unsigned", 8, ofset_bits=3)], ValueError,
         "Field 'x': unknown key 'ofset_bits' (did you mean 'offset_bits'?)"),
        ([f("x", "unsigned", 8, value=3)], ValueError,
         "Field 'x': unknown key 'value': a layout holds no values, pack() takes them"),
        *[([f("x", "unsigned", 8, **{key: 3})], ValueError,
           f"Field 'x': unknown key '{key}' (a field takes name, encoding, bits, and optionally "
           "byte_order, reverse_bits and offset_bits)")
          for key in ("description", "unit", "data_type")],
        ([{"name": "x", "bits": 8}], ValueError, "Field 'x': missing required key 'encoding'"),
        ([{"encoding": "unsigned", "bits": 8}], ValueError, "Field 0: missing required key 'name'"),
        ([f("x", "unsigned", 8), f("x", "unsigned", 8)], ValueError,
         "Field 'x': the name is used by an earlier field"),
        ([f("x", "unsigned", "8")], TypeError, "Field 'x': bits must be an int from 0 up, not '8' (str)"),
        ([f("x", "unsigned", -3)], ValueError,
         "Field 'x': bits must be an int from 0 to 4294967295, not -3"),
        ([f("x", "unsigned", 8, offset_bits=-1)], ValueError,
         "Field 'x': offset_bits must be an int from 0 to 18446744073709551615, not -1"),
        ([f("x", "unsigned", 8, reverse_bits=1)], TypeError,
         "Field 'x': reverse_bits must be True or False, not 1"),
        ([f("x", "unsigned", 8, offset_bits=2**63)], ValueError,
         "Field 'x': ends at bit 9223372036854775816, beyond the largest packet"),
        ([f("t", "TI_F40", 32)], ValueError, "Field 't': TI f40 requires a 40-bit field, not 32 bits"),
        ([f("t", "ti", 48)], ValueError, "Field 't': Unsupported TI float bit width: 48 (supported: 32, 40)"),
        ([f("t", "ieee754_1985", 16)], ValueError,
         "Field 't': Unsupported IEEE 754-1985 bit width: 16 (supported: 32, 64, 80)"),
        ([f("t", "mil_std_1750a_f48", 32)], ValueError,
         "Field 't': MIL-STD-1750A f48 requires a 48-bit field, not 32 bits"),
        ([f("t", "dec_f32", 64)], ValueError, "Field 't': DEC f32 requires a 32-bit field, not 64 bits"),
        ("fields", TypeError, "Layout() takes a sequence of field dicts, not 'str'"),
        ([("name", "x")], TypeError, "Field 0: a field is a dict, not 'tuple'"),
    ],
)
def test_construction_errors(fields, error, message):
    with pytest.raises(error) as info:
        Layout(fields)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "spelling, bits",
    [
        ("IEEE754_F32", 32), ("ieee-754", 32), ("Unsigned", 8), ("twos-complement", 8),
        ("TwosComplement", 8), ("binary", 8), ("BINARY", 8), ("latin1", 8), ("iso8859_1", 8),
        ("IEEE754_1985_F64", 64),
    ],
)
def test_encoding_spellings_of_both_directions(spelling, bits):
    fields = [f("x", spelling, bits)]
    assert Layout(fields).fields[0]["encoding"] == spelling.lower()


def test_full_unicode_lower_casing_of_names():
    # U+212A KELVIN SIGN lower-cases to 'k': "pac\u212aed_bcd" is packed_bcd, as in the packet functions.
    layout = Layout([f("n", "pac\u212aed_bcd", 8), f("o", "UNSIGNED", 8, byte_order="L\u0130TTLE".replace("\u0130", "I"))])
    assert layout.pack(n=42, o=7) == bytes([0x42, 7])
    assert layout.fields[0]["encoding"] == "packed_bcd"


def test_f128_fields_unpack_and_pack_exactly():
    layout = Layout([f("q", "ieee754", 128), f("r", "ieee754_f128", 128, byte_order="little")])
    one_and_half = (0x3FFF8 << 108).to_bytes(16, "big")
    assert layout.unpack(one_and_half + one_and_half[::-1]) == {"q": 1.5, "r": 1.5}
    assert layout.pack(q=1.5, r=1.5) == one_and_half + one_and_half[::-1]
    tiny = 5e-324  # the smallest binary64 subnormal is a normal binary128 number
    assert layout.unpack(layout.pack(q=tiny, r=-tiny)) == {"q": tiny, "r": -tiny}


# Each legacy format in a layout, by the packet functions' spellings of both directions, at an
# odd bit offset; VAX floats in their memory order. The field's bits are the pattern that
# encode_float gives, in the field's byte order.
LEGACY_FIELDS = [
    ("ieee754_1985_f32", "ieee754_1985", 32, "big"),
    ("ieee754_1985_f64", "IEEE754-1985-F64", 64, "little"),
    ("ieee754_1985_f80", "ieee754_1985", 80, "big"),
    ("mil_std_1750a_f32", "mil-std-1750a", 32, "big"),
    ("mil_std_1750a_f48", "MIL_STD_1750A_F48", 48, "big"),
    ("dec_f32", "dec", 32, "2143"),
    ("dec_f64", "dec_f64", 64, "21436587"),
    ("ibm_f32", "ibm", 32, "big"),
    ("ibm_f64", "ibm-f64", 64, "little"),
    ("ti_f32", "ti", 32, "big"),
    ("ti_f40", "ti-f40", 40, "big"),
]


def place(pattern, bits, byte_order, offset):
    """The packet holding a pattern's bits at a bit offset, by the byte-order rules."""
    image = pattern.to_bytes(bits // 8, "big")
    if byte_order == "little":
        image = image[::-1]
    elif byte_order != "big":
        image = bytes(image[int(digit) - 1] for digit in byte_order)
    total = offset + bits
    size = (total + 7) // 8
    number = int.from_bytes(image, "big") << (8 * size - total)
    return number.to_bytes(size, "big")


@pytest.mark.parametrize("canonical, spelling, bits, byte_order", LEGACY_FIELDS)
@pytest.mark.parametrize("value", [1.0, -0.15625, 3.0e-5, 12345.678])
def test_legacy_float_fields(canonical, spelling, bits, byte_order, value):
    from bitloom_layout import decode_float, encode_float

    layout = Layout([f("pad", "unsigned", 3), f("x", spelling, bits, byte_order=byte_order)])
    pattern = encode_float(canonical, value)
    packet = layout.pack(pad=0, x=value)
    assert packet == place(pattern, bits, byte_order, 3)
    assert layout.unpack(packet) == {"pad": 0, "x": decode_float(canonical, pattern)}


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8),
     lambda b: memoryview(b"xx" + b)[2:], "mmap"],
    ids=["bytes", "bytearray", "memoryview", "numpy", "sliced memoryview", "mmap"],
)
def test_buffers_of_every_kind(make, tmp_path):
    header = Layout(HEADER)
    packet = header.pack(HEADER_VALUES)
    if make == "mmap":
        path = tmp_path / "packet.bin"
        path.write_bytes(packet)
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            assert header.unpack(mapped) == HEADER_VALUES
        return
    assert header.unpack(make(packet)) == HEADER_VALUES


def test_buffers_refused():
    header = Layout(HEADER)
    packet = header.pack(HEADER_VALUES)
    with pytest.raises(TypeError):
        header.unpack("0923")
    strided = np.frombuffer(packet * 2, dtype=np.uint8)[::2]
    with pytest.raises((BufferError, ValueError, TypeError)):
        header.unpack(strided)
    with pytest.raises(ValueError) as info:
        header.unpack(packet[:10])
    assert str(info.value) == "Field 'gain': needs 12 bytes, but the buffer has only 10 bytes"
    with pytest.raises(ValueError) as info:
        header.unpack(packet, offset_bits=3)
    assert str(info.value) == "Field 'gain': needs 13 bytes, but the buffer has only 12 bytes"


def test_unpack_does_not_copy_and_sees_the_buffer_change():
    header = Layout(HEADER)
    buffer = bytearray(header.pack(HEADER_VALUES))
    view = memoryview(buffer)
    first = header.unpack(view)
    buffer[2:4] = b"\x00\x05"  # sequence_flags 0, sequence_count 5
    second = header.unpack(view)
    assert (first["sequence_count"], second["sequence_count"]) == (1234, 5)
    assert second["sequence_flags"] == 0
    assert {k: v for k, v in first.items() if not k.startswith("sequence")} == {
        k: v for k, v in second.items() if not k.startswith("sequence")
    }
    first["apid"] = 0  # results are the caller's own dicts
    assert header.unpack(view)["apid"] == 291


def test_invalid_bcd_field_bits_name_the_field():
    layout = Layout([f("n", "packed_bcd", 8)])
    with pytest.raises(ValueError) as info:
        layout.unpack(b"\x1a")
    assert str(info.value) == "Field 'n': Invalid BCD digit: 10 (must be 0-9)"


def test_introspection_equality_hashing_copy_and_pickle():
    header = Layout(HEADER)
    assert header.names == tuple(described["name"] for described in HEADER)
    fields = header.fields
    assert fields[7] == {"name": "temp", "encoding": "twos_complement", "bits": 16,
                         "byte_order": "little", "reverse_bits": False}
    fields[0]["bits"] = 99  # a copy: the layout stays as it was
    assert header.fields[0]["bits"] == 3
    same_layout = Layout(header.fields)
    respelled = Layout([{**described, "encoding": described["encoding"].upper()} for described in HEADER])
    assert header == same_layout == respelled and hash(header) == hash(same_layout) == hash(respelled)
    assert header != Layout(HEADER[:-1]) and header != Layout([*HEADER[:-1], f("gain", "ieee754_f32", 32, reverse_bits=True)])
    assert header != HEADER
    for clone in (pickle.loads(pickle.dumps(header)), copy.copy(header), copy.deepcopy(header)):
        assert clone == header and type(clone) is Layout
        assert clone.pack(HEADER_VALUES) == header.pack(HEADER_VALUES)
    with pytest.raises(AttributeError):
        header.names = ()
    with pytest.raises(AttributeError):
        header.extra = 1
    assert eval(repr(header), {"Layout": Layout}) == header
    # After a backward offset the layout ends at its furthest field, where pack_parameters
    # keeps a zero byte more; the field list given back keeps the placement.
    backward = Layout([f("a", "unsigned", 16), f("b", "unsigned", 4, offset_bits=0), f("c", "unsigned", 4)])
    assert backward.pack(a=0xFFFF, b=0, c=5) == bytes.fromhex("05ff")
    assert (backward.size_bits, backward.size_bytes) == (16, 2)
    recipe = [{**d, "byte_order": "big", "reverse_bits": False, "value": v}
              for d, v in zip(backward.fields, (0xFFFF, 0, 5))]
    assert bitloom.pack_parameters(recipe) == bytes.fromhex("05ff00")
    for clone in (pickle.loads(pickle.dumps(backward)), Layout(backward.fields)):
        assert clone == backward and clone.size_bytes == 2
    # Layouts compare by what they do: the same placement given either way is the same layout.
    explicit = Layout([f("a", "unsigned", 16), f("b", "unsigned", 4, offset_bits=0), f("c", "unsigned", 4, offset_bits=4)])
    assert backward == explicit and hash(backward) == hash(explicit)


HEADER_DIAGRAM = """\
 0                   1                   2                   3
 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +---------------+---------------+---------------+---------------+
 |  1  |2|3|         apid        | 4 |       sequence_count      |
 +---------------+---------------+---------------+---------------+
 |             length            |           temp [LE]           |
 +---------------+---------------+---------------+---------------+
 |                              gain                             |
 +---------------+---------------+---------------+---------------+

1 = version
2 = type
3 = secondary
4 = sequence_flags
"""


def test_diagram_of_the_header():
    assert Layout(HEADER).diagram() == HEADER_DIAGRAM


def test_diagram_of_mixed_orders_gaps_and_a_long_field():
    layout = Layout([
        f("sync", "unsigned", 16),
        f("word", "unsigned", 32, byte_order="3412", offset_bits=20),
        f("flag", "unsigned", 1, reverse_bits=True),
        f("blob", "binary", 96, offset_bits=64),
        f("tail", "unsigned", 4),
    ])
    assert layout.diagram() == """\
 0                   1                   2                   3
 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +---------------+---------------+---------------+---------------+
 |              sync             |       |      word [3412]      |
 +---------------+---------------+---------------+---------------+
 |              word [3412]              |1|                     |
 +---------------+---------------+---------------+---------------+
 |                              blob                             |
 +---------------+---------------+---------------+---------------+
 ~                                                               ~
 +---------------+---------------+---------------+---------------+
 |  tail |       |
 +---------------+

1 = flag [rev]
"""


def test_diagram_of_overwritten_bits_and_a_partial_last_row():
    layout = Layout([f("a", "unsigned", 16), f("b", "unsigned", 8, offset_bits=4), f("c", "utf8", 200)])
    assert layout.diagram() == """\
 0                   1                   2                   3
 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +---------------+---------------+---------------+---------------+
 |   a   |       b       |                   c                   |
 +---------------+---------------+---------------+---------------+
 |                               c                               |
 +---------------+---------------+---------------+---------------+
 ~                                                               ~
 +---------------+---------------+---------------+---------------+
 |                   c                   |       |
 +---------------+---------------+---------------+

a: bits 0-15, partly overwritten by later fields
"""


def test_python_code_run_by_a_conversion_cannot_break_a_call():
    layout = Layout([f("a", "unsigned", 8), f("b", "unsigned", 8), f("c", "utf8", 16)])
    values = {"a": 1, "c": "hi"}

    class Meddler:
        def __index__(self):
            values.clear()  # frees what a walk of the dict would have borrowed
            layout.unpack(layout.pack(a=3, b=4, c="x"))  # and re-enters the layout
            return 2

    values["b"] = Meddler()
    assert layout.pack(values) == bytes([1, 2]) + b"hi"
    assert layout.unpack(b"\x01\x02hi") == {"a": 1, "b": 2, "c": "hi"}


@pytest.mark.parametrize("change", [list.clear, lambda fields: fields.__delitem__(slice(1, None))])
def test_construction_survives_code_that_changes_the_field_list(change):
    fields = []

    class Bits:
        def __index__(self):
            change(fields)
            return 8

    fields[:] = [f("a", "unsigned", Bits()), f("b", "unsigned", 8)]
    layout = Layout(fields)
    assert layout.names == ("a", "b") and layout.pack(a=1, b=2) == b"\x01\x02"


def _clear_dicts_holding(value):
    import gc

    for holder in gc.get_referrers(value):
        if isinstance(holder, dict):
            holder.clear()


@pytest.mark.parametrize("key, value, trigger, expected", [
    # bits.__index__ empties the field dict and the copy made of it before byte_order is read
    ("byte_order", lambda: "".join(["lit", "tle"]), "bits", {"byte_order": "little"}),
    # reverse_bits.__bool__ does the same before offset_bits is read
    ("offset_bits", lambda: int("1000"), "reverse_bits", {"offset_bits": 1000}),
])
def test_construction_holds_every_value_it_reads(key, value, trigger, expected):
    # The hooks clear every dict that holds them: the field dict and its copy, the only
    # holders of the value under test (an object of its own).
    class Bits:
        def __index__(self):
            _clear_dicts_holding(self)
            return 16

    def flag_bool(self):
        _clear_dicts_holding(self)
        return False

    # Taken as NumPy's boolean scalar, which is recognised by its type name.
    Flag = type("numpy.bool", (), {"__bool__": flag_bool})

    field = f("a", "unsigned", Bits() if trigger == "bits" else 16)
    if trigger == "reverse_bits":
        field["reverse_bits"] = Flag()
    field[key] = value()
    layout = Layout([field])
    assert {k: layout.fields[0][k] for k in expected} == expected


def test_repeated_calls_release_what_they_take():
    import gc
    import tracemalloc

    header = Layout(HEADER)
    packet = header.pack(HEADER_VALUES)
    bad = [
        lambda: header.pack({**HEADER_VALUES, "apid": 5000}),
        lambda: header.pack({**HEADER_VALUES, "nope": 1}),
        lambda: header.pack({**HEADER_VALUES, "gain": "x"}),
        lambda: header.unpack(packet[:3]),
        lambda: Layout([f("x", "unsigned", 8, ofset_bits=1)]),
        lambda: Layout([f("x", "ti", 32)]),
        lambda: Layout([f("x", "utf8", 16), f("x", "utf8", 16)]),
        lambda: Layout([f("t", "utf-16", 32)]).pack(t="ABC"),
        lambda: Layout([f("n", "packed_bcd", 8)]).unpack(b"\xff"),
    ]

    def run(rounds):
        for k in range(rounds):
            header.unpack(header.pack({**HEADER_VALUES, "apid": k % 2048}))
            pickle.loads(pickle.dumps(header)).diagram()
            for call in bad:
                try:
                    call()
                except (ValueError, TypeError, NotImplementedError):
                    pass

    run(200)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    run(1000)
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024, grown


@settings(max_examples=100)
@given(st.lists(st.tuples(st.integers(0, 2047), st.integers(-32768, 32767),
                          st.floats(width=32, allow_nan=False)), min_size=1, max_size=12))
def test_a_stream_of_packets_unpacks_each_as_it_is(stream):
    # Values reused from the previous call must be those of unchanged bits only.
    header = Layout(HEADER)
    for apid, temp, gain in stream:
        values = {**HEADER_VALUES, "apid": apid, "temp": temp, "gain": gain}
        packet = header.pack(values)
        assert header.unpack(packet) == values
        assert header.unpack(bytes(1) + packet, offset_bits=8) == values


# ---- faults found by review, as regression tests ----------------------------------------------

@pytest.mark.parametrize("order", ["big", "little"])
def test_zero_bit_fields_in_any_order(order):
    layout = Layout([f("a", "unsigned", 8), f("z", "unsigned", 0, byte_order=order), f("b", "unsigned", 8)])
    assert layout.pack(a=1, z=0, b=2) == b"\x01\x02"
    assert layout.unpack(b"\x01\x02") == {"a": 1, "z": 0, "b": 2}


@pytest.mark.parametrize("offset", [2**22, 2**40])
def test_diagram_draws_a_long_gap_as_one_row(offset):
    layout = Layout([f("a", "unsigned", 8), f("b", "unsigned", 8, offset_bits=offset)])
    lines = layout.diagram().splitlines()
    assert len(lines) < 20
    assert lines[3].startswith(" |       a       |") and " ~" in lines[7]


INT_LIMITS = {
    "unsigned": lambda w: (0, 2**w - 1),
    "twos_complement": lambda w: (-(2 ** (w - 1)), 2 ** (w - 1) - 1),
    "ones_complement": lambda w: (-(2 ** (w - 1)) + 1, 2 ** (w - 1) - 1),
    "sign_magnitude": lambda w: (-(2 ** (w - 1)) + 1, 2 ** (w - 1) - 1),
}


@st.composite
def values_near_the_limits(draw):
    encoding = draw(st.sampled_from(sorted(INT_LIMITS)))
    w = draw(st.one_of(st.sampled_from([8, 16, 32, 63, 64]), st.integers(2, 64)))
    low, high = INT_LIMITS[encoding](w)
    value = draw(st.one_of(
        st.integers(low - 3, low + 3), st.integers(high - 3, high + 3),
        st.integers(-(2**64), 2**64), st.sampled_from([-1, -(2**63), 2**63, 2**64 - 1])))
    return {"name": "x", "encoding": encoding, "bits": w, "byte_order": "big", "reverse_bits": False}, value


@settings(max_examples=400)
@given(st.lists(values_near_the_limits(), min_size=1, max_size=4))
def test_layout_pack_refuses_what_pack_parameters_refuses(fields):
    # Both sides either pack the same bytes or both refuse the value.
    recipe = [{**described, "name": f"f{i}", "value": value} for i, (described, value) in enumerate(fields)]
    layout = Layout([{k: v for k, v in item.items() if k != "value"} for item in recipe])
    values = {item["name"]: item["value"] for item in recipe}
    try:
        expected = bitloom.pack_parameters(recipe)
    except (ValueError, OverflowError):
        with pytest.raises((ValueError, OverflowError)):
            layout.pack(values)
    else:
        assert layout.pack(values) == expected


def test_negative_values_are_refused_by_a_64_bit_unsigned_field():
    layout = Layout([f("x", "unsigned", 64)])
    for value in (-5, -1):
        with pytest.raises((ValueError, OverflowError), match="Field 'x'"):
            layout.pack(x=value)
        with pytest.raises((ValueError, OverflowError), match="Record 0: Field 'x'"):
            layout.pack_many({"x": np.array([value], dtype="i8")})


def test_running_out_of_stack_passes_unwrapped():
    layout = Layout([f("x", "unsigned", 8)])

    class Deep:
        def __index__(self):
            return layout.pack(x=self)[0]

    for call in (lambda: layout.pack(x=Deep()),
                 lambda: layout.pack_many({"x": np.array([Deep()], dtype=object)}),
                 lambda: bitloom.pack_parameters([{**f("x", "unsigned", 8), "byte_order": "big",
                                                   "reverse_bits": False, "value": Deep()}])):
        with pytest.raises(RecursionError) as caught:
            call()
        assert "Record" not in str(caught.value) and "Field" not in str(caught.value)


def test_a_word_named_then_split_by_going_back_reads_at_its_own_stride(tmp_path):
    # Housekeeping definitions often name a status word, then its bit fields over it.
    fields = [f("header", "binary", 48 * 8), f("status", "unsigned", 16), f("tail", "unsigned", 8),
              f("mode", "unsigned", 4, offset_bits=48 * 8), f("counter", "unsigned", 12)]
    layout = Layout(fields)
    assert layout.size_bytes == 51
    records = [bytes(48) + bytes([0x3A, 0xBC, k]) for k in range(5)]
    columns = layout.unpack_many(b"".join(records), stride_bytes=51)
    assert list(columns["mode"]) == [3] * 5 and list(columns["counter"]) == [0xABC] * 5
    assert list(columns["tail"]) == list(range(5))
    assert layout.pack_many(columns) == b"".join(records)
    dd = pytest.importorskip("dask.dataframe")
    (tmp_path / "hk.bin").write_bytes(b"".join(records))
    from bitloom_layout import read_dask
    frame = read_dask([tmp_path / "hk.bin"], layout, stride_bytes=51)
    assert isinstance(frame, dd.DataFrame) and list(frame["tail"].compute()) == list(range(5))


def test_a_binary_value_of_objects_is_refused_not_packed_as_addresses():
    layout = Layout([f("raw", "binary", 128)])
    with pytest.raises(TypeError, match="Field 'raw': the value holds Python objects"):
        layout.pack(raw=np.array([None, None], dtype=object))
    # Any other buffer, contiguous or not, is copied as its bytes.
    strided = np.arange(32, dtype=np.uint8)[::2]
    assert layout.pack(raw=strided) == strided.tobytes()
    assert layout.pack(raw=memoryview(b"ab" * 8)) == b"ab" * 8


@pytest.mark.parametrize("call, error, message", [
    # A name with a lone surrogate is shown escaped, and the error is kept.
    (lambda: Layout([f("\ud803", "unsigned", 8, offset_bits=-1)]), ValueError,
     "Field '\\ud803': offset_bits must be an int from 0 to 18446744073709551615, not -1"),
    (lambda: Layout([f("\ud800", "unsigned", 8)]).pack({"\ud800": -1}), ValueError,
     "Field '\\ud800': Value -1 is negative: an unsigned field holds 0 to 255"),
    (lambda: Layout([f("\ud800", "unsigned", 8)]).pack({"\ud800": 300}), ValueError,
     "Field '\\ud800': Value 300 is too large for 8 bits"),
    (lambda: Layout([]).unpack(b"", 1), ValueError,
     "offset_bits 1 is past the end of the buffer of 0 bytes"),
    (lambda: Layout([f("a", "unsigned", 8)]).unpack(memoryview(b"abcd")[::2]), ValueError,
     "buffer must be C-contiguous"),
    (lambda: Layout([f("a", "unsigned", 8)]).unpack(memoryview(b"")[::2]), ValueError,
     "buffer must be C-contiguous"),
    (lambda: Layout([f("a", "unsigned", 8)]).unpack_many(memoryview(b"abcd")[::2]), ValueError,
     "buffer must be C-contiguous"),
])
def test_odd_inputs_found_by_fuzzing_raise_clear_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error and str(caught.value) == message
