"""US-ASCII, ISO-8859-1 and Windows-1252, with Python's codecs as oracles."""

import pytest
from hypothesis import given, strategies as st

import bitloom

# Python's cp1252 leaves these five bytes undefined; the WHATWG index maps each to the C1
# control character of the same value.
C1_CONTROLS = {0x81, 0x8D, 0x8F, 0x90, 0x9D}

segments = st.one_of(
    st.text(alphabet=st.characters(max_codepoint=0x7F), min_size=8, max_size=40),
    st.text(alphabet=st.characters(max_codepoint=0xFF)),
    st.text(alphabet=st.sampled_from("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ\x81\x8d\x8f\x90\x9d")),
    st.text(),
)
texts = st.lists(segments, max_size=6).map("".join)


def cp1252_byte(ch):
    return bytes([ord(ch)]) if ord(ch) in C1_CONTROLS else ch.encode("cp1252")


def cp1252_char(byte):
    return chr(byte) if byte in C1_CONTROLS else bytes([byte]).decode("cp1252")


def assert_same_str(got, expected):
    """Equal text, and built like CPython builds it (isascii() reads the str's ASCII flag)."""
    assert type(got) is str
    assert got == expected
    assert got.isascii() == expected.isascii()


def raises_value_error(fn, arg, message):
    with pytest.raises(ValueError) as caught:
        fn(arg)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


# -- tables ---------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("encode_us_ascii", "A\x7f", "41 7f"),
        ("encode_iso_8859_1", "é", "e9"),
        ("encode_iso_8859_1", "\x80\xff", "80 ff"),
        ("encode_windows_1252", "€", "80"),
        ("encode_windows_1252", "\x81", "81"),
        ("encode_windows_1252", "\x8d\x8f\x90\x9d", "8d 8f 90 9d"),
        ("encode_windows_1252", "aŸÿ™", "61 9f ff 99"),
        *[(name, "", "") for name in
          ("encode_us_ascii", "encode_iso_8859_1", "encode_windows_1252")],
    ],
)
def test_encode_table(name, text, expected):
    assert getattr(bitloom, name)(text) == bytes.fromhex(expected)


@pytest.mark.parametrize(
    "name, data, expected",
    [
        ("decode_us_ascii", "41 7f", "A\x7f"),
        ("decode_iso_8859_1", "80 ff", "\x80\xff"),
        ("decode_windows_1252", "80 81 9d", "€\x81\x9d"),
        ("decode_windows_1252", "ef bb bf 41", "A"),
        ("decode_windows_1252", "ef bb bf", ""),
        ("decode_windows_1252", "ff fe 41 00", "A"),
        ("decode_windows_1252", "fe ff 00 41", "A"),
        ("decode_windows_1252", "ff fe", ""),
        ("decode_windows_1252", "ef bb", "ï»"),
        ("decode_windows_1252", "ff", "ÿ"),
        ("decode_windows_1252", "fe", "þ"),
        ("decode_windows_1252", "ef bb bf ef bb bf", "\ufeff"),  # one mark is dropped
        ("decode_windows_1252", "ff fe 3d d8 00 de", "\U0001F600"),
        *[(name, "", "") for name in
          ("decode_us_ascii", "decode_iso_8859_1", "decode_windows_1252")],
    ],
)
def test_decode_table(name, data, expected):
    assert_same_str(getattr(bitloom, name)(bytes.fromhex(data)), expected)


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("encode_us_ascii", "café", "Character 'é' (U+00E9) is not valid US-ASCII"),
        ("encode_us_ascii", "\x80", "Character '\x80' (U+0080) is not valid US-ASCII"),
        ("encode_us_ascii", "a\U0001F600é", "Character '\U0001F600' (U+1F600) is not valid US-ASCII"),
        ("encode_us_ascii", "\U0010FFFF", "Character '\U0010FFFF' (U+10FFFF) is not valid US-ASCII"),
        ("encode_iso_8859_1", "€", "Character '€' (U+20AC) is not valid ISO-8859-1"),
        ("encode_iso_8859_1", "ÿĀ", "Character 'Ā' (U+0100) is not valid ISO-8859-1"),
        ("encode_iso_8859_1", "a\U0001F600", "Character '\U0001F600' (U+1F600) is not valid ISO-8859-1"),
        ("encode_windows_1252", "Ā", "Failed to encode to Windows-1252"),
        ("encode_windows_1252", "\x80", "Failed to encode to Windows-1252"),
        ("encode_windows_1252", "€\U0001F600", "Failed to encode to Windows-1252"),
    ],
)
def test_encode_errors(name, text, message):
    raises_value_error(getattr(bitloom, name), text, message)


@pytest.mark.parametrize(
    "name, data, message",
    [
        ("decode_us_ascii", "41 80", "Invalid US-ASCII byte: 0x80 (must be <= 0x7F)"),
        ("decode_us_ascii", "41 42 43 44 45 46 47 48 ff 80",
         "Invalid US-ASCII byte: 0xFF (must be <= 0x7F)"),
        ("decode_windows_1252", "ef bb bf ff", "Failed to decode Windows-1252 bytes"),
        ("decode_windows_1252", "ef bb bf e2 82", "Failed to decode Windows-1252 bytes"),
        ("decode_windows_1252", "ff fe 41", "Failed to decode Windows-1252 bytes"),
        ("decode_windows_1252", "fe ff d8 00", "Failed to decode Windows-1252 bytes"),
        ("decode_windows_1252", "ff fe 00 dc 41 00", "Failed to decode Windows-1252 bytes"),
    ],
)
def test_decode_errors(name, data, message):
    raises_value_error(getattr(bitloom, name), bytes.fromhex(data), message)


# -- oracles --------------------------------------------------------------------------------------

@given(text=texts)
def test_us_ascii_encoding_matches_python(text):
    try:
        expected = text.encode("ascii")
    except UnicodeEncodeError as error:
        ch = text[error.start]
        raises_value_error(bitloom.encode_us_ascii, text,
                           f"Character '{ch}' (U+{ord(ch):04X}) is not valid US-ASCII")
    else:
        assert bitloom.encode_us_ascii(text) == expected


@given(text=texts)
def test_iso_8859_1_encoding_matches_python(text):
    try:
        expected = text.encode("latin-1")
    except UnicodeEncodeError as error:
        ch = text[error.start]
        raises_value_error(bitloom.encode_iso_8859_1, text,
                           f"Character '{ch}' (U+{ord(ch):04X}) is not valid ISO-8859-1")
    else:
        assert bitloom.encode_iso_8859_1(text) == expected


@given(text=texts)
def test_windows_1252_encoding_matches_python(text):
    try:
        expected = b"".join(cp1252_byte(ch) for ch in text)
    except UnicodeEncodeError:
        raises_value_error(bitloom.encode_windows_1252, text, "Failed to encode to Windows-1252")
    else:
        assert bitloom.encode_windows_1252(text) == expected


@given(data=st.binary(max_size=64))
def test_us_ascii_decoding_matches_python(data):
    try:
        expected = data.decode("ascii")
    except UnicodeDecodeError as error:
        raises_value_error(bitloom.decode_us_ascii, data,
                           f"Invalid US-ASCII byte: 0x{data[error.start]:02X} (must be <= 0x7F)")
    else:
        assert_same_str(bitloom.decode_us_ascii(data), expected)


@given(data=st.binary(max_size=64))
def test_iso_8859_1_decoding_matches_python(data):
    assert_same_str(bitloom.decode_iso_8859_1(data), data.decode("latin-1"))


@pytest.mark.parametrize(
    "name, codec, text",
    [
        ("us_ascii", "ascii", "telemetry " * 500),
        ("iso_8859_1", "latin-1", "Gr\xfc\xdfe, caf\xe9 " * 300 + "\xff"),
        ("windows_1252", "cp1252", "\u201cquoted\u201d \u20ac5 caf\xe9\u2026 " * 200 + "\u0178"),
    ],
)
def test_long_texts(name, codec, text):
    data = getattr(bitloom, f"encode_{name}")(text)
    assert data == text.encode(codec)
    assert_same_str(getattr(bitloom, f"decode_{name}")(data), text)


@pytest.mark.parametrize(
    "name, text, bad",
    [
        ("encode_us_ascii", "a" * 1000 + "\xe9" + "\u20ac" * 10, "\xe9"),
        ("encode_iso_8859_1", "\xe9" * 1000 + "\u20ac" + "\U0001F600", "\u20ac"),
        ("encode_us_ascii", "\u20ac" * 100, "\u20ac"),
    ],
)
def test_first_offending_character_of_a_long_text(name, text, bad):
    charset = "US-ASCII" if name == "encode_us_ascii" else "ISO-8859-1"
    raises_value_error(getattr(bitloom, name), text,
                       f"Character '{bad}' (U+{ord(bad):04X}) is not valid {charset}")


def test_windows_1252_decodes_every_byte():
    data = bytes(range(256))
    assert_same_str(bitloom.decode_windows_1252(data), "".join(map(cp1252_char, data)))


@given(data=st.binary(max_size=64))
def test_unmarked_windows_1252_decoding_matches_python(data):
    if data.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")):
        data = b"A" + data
    assert_same_str(bitloom.decode_windows_1252(data), "".join(map(cp1252_char, data)))


@pytest.mark.parametrize(
    "mark, codec",
    [(b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")],
)
@given(payload=st.one_of(st.binary(max_size=24), texts.map(lambda s: s.encode("utf-8")),
                         texts.map(lambda s: s.encode("utf-16-le")),
                         texts.map(lambda s: s.encode("utf-16-be"))))
def test_marked_windows_1252_decoding_matches_python(mark, codec, payload):
    try:
        expected = payload.decode(codec)
    except UnicodeDecodeError:
        raises_value_error(bitloom.decode_windows_1252, mark + payload,
                           "Failed to decode Windows-1252 bytes")
    else:
        assert_same_str(bitloom.decode_windows_1252(mark + payload), expected)


@pytest.mark.parametrize(
    "encoder, decoder",
    [("encode_us_ascii", "decode_us_ascii"), ("encode_iso_8859_1", "decode_iso_8859_1"),
     ("encode_windows_1252", "decode_windows_1252")],
)
@given(text=texts)
def test_round_trip(encoder, decoder, text):
    try:
        data = getattr(bitloom, encoder)(text)
    except ValueError:
        return
    if encoder == "encode_windows_1252" and data.startswith((b"\xef\xbb\xbf", b"\xff\xfe",
                                                             b"\xfe\xff")):
        return  # such text reads back as a marked UTF-8 or UTF-16 input
    assert_same_str(getattr(bitloom, decoder)(data), text)


# -- the module surface ---------------------------------------------------------------------------

NAMES = [f"{direction}_{charset}" for direction in ("decode", "encode")
         for charset in ("us_ascii", "iso_8859_1", "windows_1252")]


@pytest.mark.parametrize("name", NAMES)
def test_argument_kinds(name):
    function = getattr(bitloom, name)
    if name.startswith("decode_"):
        with pytest.raises(TypeError, match="^argument 'bytes': "):
            function(bytearray(b"A"))
        assert function(bytes=b"A") == "A"
    else:
        with pytest.raises(TypeError, match="^argument 'text': "):
            function(b"A")
        with pytest.raises(UnicodeEncodeError):
            function("A\udc80")
        assert function(text="A") == b"A"
    assert function.__text_signature__ == ("(bytes)" if name.startswith("decode_") else "(text)")


def test_text_functions_in_registration_order():
    text_names = [
        "decode_us_ascii", "decode_iso_8859_1", "decode_windows_1252", "decode_utf8",
        "decode_utf16", "decode_utf16le", "decode_utf16be", "decode_utf32", "decode_utf32le",
        "decode_utf32be", "encode_us_ascii", "encode_iso_8859_1", "encode_windows_1252",
        "encode_utf8", "encode_utf16", "encode_utf16le", "encode_utf16be", "encode_utf32",
        "encode_utf32le", "encode_utf32be",
    ]
    names = bitloom.__all__
    decoders, encoders = names[names.index("decode_us_ascii"):][:10], names[-10:]
    assert decoders + encoders == text_names
