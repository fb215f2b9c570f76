"""UTF-8, UTF-16 and UTF-32: exact outputs and messages, with Python's codecs as oracles."""

import ctypes
import inspect
import os
import struct
import subprocess
import sys

import pytest
from hypothesis import assume, given, strategies as st

import bitloom

# Texts that reach every storage width of a str (1, 2 and 4 bytes per code point) and long
# enough runs of ASCII to pass through the word-at-a-time paths.
segments = st.one_of(
    st.text(alphabet=st.characters(max_codepoint=0x7F), min_size=8, max_size=40),
    st.text(alphabet=st.characters(max_codepoint=0xFF)),
    st.text(alphabet=st.characters(max_codepoint=0xFFFF, exclude_categories=["Cs"])),
    st.text(),
)
texts = st.lists(segments, max_size=6).map("".join)

ENCODERS = {
    "encode_utf8": lambda s: s.encode("utf-8"),
    "encode_utf16": lambda s: b"\xfe\xff" + s.encode("utf-16-be"),
    "encode_utf16le": lambda s: s.encode("utf-16-le"),
    "encode_utf16be": lambda s: s.encode("utf-16-be"),
    "encode_utf32": lambda s: b"\x00\x00\xfe\xff" + s.encode("utf-32-be"),
    "encode_utf32le": lambda s: s.encode("utf-32-le"),
    "encode_utf32be": lambda s: s.encode("utf-32-be"),
}

ROUND_TRIPS = [
    ("encode_utf8", "decode_utf8"),
    ("encode_utf16", "decode_utf16"),
    ("encode_utf16be", "decode_utf16be"),
    ("encode_utf16le", "decode_utf16le"),
    ("encode_utf32", "decode_utf32"),
    ("encode_utf32be", "decode_utf32be"),
    ("encode_utf32le", "decode_utf32le"),
]


# -- the routines of each instruction set ---------------------------------------------------------
#
# The codecs run SSSE3 and AVX2 routines where the CPU has them, chosen when the module loads.
# bitloom's shared object exports a hook for the tests (not a module attribute) that makes its
# codecs behave as on a CPU reporting only the instruction sets named, never more than this CPU
# has, and returns the name of the routines then used. ctypes opens the loaded object again,
# which gives the module's own copy of the codecs (bitloom_layout links a copy of its own).
_set_kernels = ctypes.CDLL(bitloom.__file__).bitloom_set_text_kernels
_set_kernels.argtypes = [ctypes.c_char_p]
_set_kernels.restype = ctypes.c_char_p

WIDTHS = ["sse2", "ssse3", "avx2"]


def set_kernels(cpu):
    """The CPU's sets named in `cpu` (comma-separated), or those chosen at load for None."""
    name = _set_kernels(None if cpu is None else cpu.encode())
    assert name is not None, f"unknown instruction set in {cpu!r}"
    return name.decode()


def widest_kernels():
    return set_kernels("ssse3,avx2,popcnt")


# id -> (the sets the CPU is made to report, the routines expected to run). Virtual CPU models
# may report AVX2 without SSSE3; the AVX2 routines need both, so such a CPU gets baseline ones.
KERNELS = {
    "sse2": ("", "sse2"),
    "ssse3": ("ssse3", "ssse3"),
    "avx2": ("ssse3,avx2,popcnt", "avx2"),
    "avx2-without-ssse3": ("avx2,popcnt", "sse2"),
}


@pytest.fixture(scope="module", params=list(KERNELS), autouse=True)
def kernels(request):
    """Every test of this file runs once for the routines of each instruction set."""
    cpu, expected = KERNELS[request.param]
    needed = "avx2" if "avx2" in cpu else "ssse3" if "ssse3" in cpu else "sse2"
    try:
        if WIDTHS.index(widest_kernels()) < WIDTHS.index(needed):
            pytest.skip(f"this CPU lacks one of {cpu}")
        assert set_kernels(cpu) == expected
        yield cpu
    finally:
        set_kernels(None)


def test_kernel_hook_refuses_unknown_sets(kernels):
    try:
        assert _set_kernels(b"ssse3,avx512") is None
        assert _set_kernels(b"ssse3,") is not None
    finally:
        set_kernels(kernels)


@pytest.mark.parametrize(
    "environment, expected",
    [
        ({"BITLOOM_KERNELS": "sse2"}, "sse2"),
        ({"BITLOOM_KERNELS": "ssse3"}, "ssse3"),
        ({"BITLOOM_KERNELS": "avx2"}, "avx2"),
        ({"BITLOOM_KERNELS": "avx512"}, "avx2"),  # unknown: ignored
        ({"BITLOOM_BASELINE": "1"}, "sse2"),
        ({"BITLOOM_BASELINE": "1", "BITLOOM_KERNELS": "avx2"}, "sse2"),
        ({"BITLOOM_BASELINE": ""}, "avx2"),
    ],
)
def test_environment_chooses_the_kernels_at_load(environment, expected):
    # Never more than the CPU has.
    expected = WIDTHS[min(WIDTHS.index(expected), WIDTHS.index(widest_kernels()))]
    code = ("import ctypes, bitloom; hook = ctypes.CDLL(bitloom.__file__).bitloom_set_text_kernels;"
            " hook.restype = ctypes.c_char_p; print(hook(None).decode())")
    clean = {k: v for k, v in os.environ.items() if not k.startswith("BITLOOM_")}
    child = subprocess.run([sys.executable, "-c", code], env={**clean, **environment},
                           capture_output=True, text=True, timeout=60, check=True)
    assert child.stdout.strip() == expected


@pytest.mark.parametrize("order", ["le", "be"])
@pytest.mark.parametrize("count", [1, 10, 11, 16, 40])
def test_decode_utf16_pairs_past_the_vector_blocks(order, count):
    # Pairs all through input long enough for every block routine, and the tail after them;
    # no two code points alike, so that none is right by chance in the wrong place.
    text = "".join(chr(0x61 + k % 26) + chr(0x1F600 + k) for k in range(count))
    assert_same_str(call(f"decode_utf16{order}", text.encode(f"utf-16-{order}")), text)


def assert_same_str(got, expected):
    """Equal text, and built like CPython builds it (isascii() reads the str's ASCII flag)."""
    assert type(got) is str
    assert got == expected
    assert got.isascii() == expected.isascii()


def call(name, arg):
    return getattr(bitloom, name)(arg)


# -- encoding -------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("encode_utf16", "", "fe ff"),
        ("encode_utf32", "", "00 00 fe ff"),
        ("encode_utf16be", "", ""),
        ("encode_utf8", "", ""),
        ("encode_utf16be", "\U0001F600", "d8 3d de 00"),
        ("encode_utf16le", "\U0001F600", "3d d8 00 de"),
        ("encode_utf32le", "\U0001F600", "00 f6 01 00"),
        ("encode_utf32", "\U0001F600", "00 00 fe ff 00 01 f6 00"),
        ("encode_utf16", "A", "fe ff 00 41"),
        ("encode_utf8", "\ufeffA", "ef bb bf 41"),
        ("encode_utf8", "\x7f\x80\u07ff\u0800\uffff\U00010000\U0010ffff",
         "7f c2 80 df bf e0 a0 80 ef bf bf f0 90 80 80 f4 8f bf bf"),
    ],
)
def test_encode_table(name, text, expected):
    assert call(name, text) == bytes.fromhex(expected)


@pytest.mark.parametrize("name", ENCODERS)
@given(text=texts)
def test_encoders_match_python_codecs(name, text):
    assert call(name, text) == ENCODERS[name](text)


@pytest.mark.parametrize("encoder, decoder", ROUND_TRIPS)
@given(text=texts)
def test_round_trip(encoder, decoder, text):
    assert_same_str(call(decoder, call(encoder, text)), text)


# Long texts of every storage width (past the size up to which results are measured first),
# with the last code points of each width at the very end.
LONG_TEXTS = [
    "telemetry " * 300,
    "caf\xe9 cr\xe8me " * 250 + "\xff",
    "\u03a9\u03bc\u03ad\u03b3\u03b1 \u6f22\u5b57 ok " * 200 + "\uffff",
    "\u03a9 \u6f22\u5b57 \U0001F600\U0001F680 ok, " * 200 + "\U0010ffff",
    "\U0001F600" * 1000 + "a",
]


@pytest.mark.parametrize("name", ENCODERS)
@pytest.mark.parametrize("text", LONG_TEXTS, ids=["ascii", "latin-1", "bmp", "astral", "emoji"])
def test_long_texts(name, text):
    data = call(name, text)
    assert data == ENCODERS[name](text)
    decoder = dict(ROUND_TRIPS)[name]
    assert_same_str(call(decoder, data), text)


def test_encoders_accept_str_subclasses():
    class Name(str):
        pass

    assert bitloom.encode_utf16le(Name("h\xe9")) == "h\xe9".encode("utf-16-le")


@pytest.mark.parametrize("name", ENCODERS)
@pytest.mark.parametrize("text", ["\ud800", "a\udfff", "\U0001F600\udc00x"])
def test_lone_surrogate_is_refused_before_encoding(name, text):
    with pytest.raises(UnicodeEncodeError):
        call(name, text)


# Code points at the edges that the UTF-16 and UTF-32 writers tell apart, mixed densely so
# that blocks of four and eight code points, and the tails after them, hold every combination.
EDGE_POINTS = [0x41, 0xFF, 0x100, 0xD7FF, 0xE000, 0xFFFE, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF]
edge_texts = st.lists(st.sampled_from(EDGE_POINTS).map(chr), max_size=40).map("".join)


@pytest.mark.parametrize("name", ENCODERS)
@given(text=edge_texts)
def test_encoders_match_python_codecs_on_dense_edges(name, text):
    assert call(name, text) == ENCODERS[name](text)


@pytest.mark.parametrize("name", ENCODERS)
@pytest.mark.parametrize("base", ["\u03a9", "\U0001F600", "a\U0001F600\u6f22"],
                         ids=["two-byte", "astral", "mixed"])
@pytest.mark.parametrize("lone", ["\ud800", "\udbff", "\udc00", "\udfff"])
def test_lone_surrogate_anywhere_raises_the_utf8_error(name, base, lone):
    # Every position of two blocks of eight and a tail, in texts of every length up to there.
    for length in range(1, 20):
        body = (base * length)[:length]
        for position in range(length):
            text = body[:position] + lone + body[position + 1:]
            with pytest.raises(UnicodeEncodeError) as expected:
                text.encode("utf-8")
            with pytest.raises(UnicodeEncodeError) as caught:
                call(name, text)
            assert caught.value.args == expected.value.args


# Long strs of two and four bytes per code point are written to UTF-8 in blocks of sixteen
# code points: every length of sequence at every place of a block, and at times a lone
# surrogate anywhere, in the blocks or in the tail after them.
UTF8_EDGES = [0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF]


@given(points=st.lists(st.sampled_from(UTF8_EDGES), min_size=690, max_size=730),
       bmp=st.booleans(), at=st.integers(0, 730),
       lone=st.sampled_from([None, 0xD800, 0xDBFF, 0xDC00, 0xDFFF]))
def test_long_utf8_blocks_match_python(points, bmp, at, lone):
    text = "".join(chr(min(p, 0xFFFF) if bmp else p) for p in points)
    if lone is not None:
        text = text[:at] + chr(lone) + text[at:]
    try:
        expected = text.encode("utf-8")
    except UnicodeEncodeError as error:
        with pytest.raises(UnicodeEncodeError) as caught:
            bitloom.encode_utf8(text)
        assert caught.value.args == error.args
    else:
        assert bitloom.encode_utf8(text) == expected


@pytest.mark.parametrize("name", ENCODERS)
def test_encoders_take_only_str(name):
    with pytest.raises(TypeError, match="^argument 'text': "):
        call(name, b"abc")


# -- UTF-8 decoding -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "data, message",
    [
        ("61 62 ff", "invalid utf-8 sequence of 1 bytes from index 2"),
        ("61 62 e2 82", "incomplete utf-8 byte sequence from index 2"),
        ("e2 82 41", "invalid utf-8 sequence of 2 bytes from index 0"),
        ("f0 9f 98 41", "invalid utf-8 sequence of 3 bytes from index 0"),
        ("f0 9f 98", "incomplete utf-8 byte sequence from index 0"),
        ("c0 80", "invalid utf-8 sequence of 1 bytes from index 0"),  # overlong
        ("e0 9f bf", "invalid utf-8 sequence of 1 bytes from index 0"),  # overlong
        ("f0 8f bf bf", "invalid utf-8 sequence of 1 bytes from index 0"),  # overlong
        ("ed a0 80", "invalid utf-8 sequence of 1 bytes from index 0"),  # surrogate
        ("f4 90 80 80", "invalid utf-8 sequence of 1 bytes from index 0"),  # above U+10FFFF
        ("f5 80 80 80", "invalid utf-8 sequence of 1 bytes from index 0"),
        ("80", "invalid utf-8 sequence of 1 bytes from index 0"),
        ("41 42 43 44 45 46 47 48 49 c3", "incomplete utf-8 byte sequence from index 9"),
        ("ce b1 ce", "incomplete utf-8 byte sequence from index 2"),
    ],
)
def test_decode_utf8_errors(data, message):
    with pytest.raises(ValueError) as caught:
        bitloom.decode_utf8(bytes.fromhex(data))
    assert caught.value.args == ("Invalid UTF-8 bytes: " + message,)
    assert type(caught.value) is ValueError


def test_decode_utf8_keeps_a_byte_order_mark():
    assert bitloom.decode_utf8(bytes.fromhex("ef bb bf 41")) == "\ufeffA"


def utf8_oracle(data):
    """Python's strict UTF-8 decoder, its error turned into our message."""
    try:
        return data.decode("utf-8"), None
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data":
            detail = f"incomplete utf-8 byte sequence from index {error.start}"
        else:
            detail = (f"invalid utf-8 sequence of {error.end - error.start} bytes "
                      f"from index {error.start}")
        return None, "Invalid UTF-8 bytes: " + detail


# Valid text with stray bytes, cut sequences and edge lead bytes spliced in.
utf8_pieces = st.one_of(
    texts.map(lambda s: s.encode("utf-8")),
    texts.map(lambda s: s.encode("utf-8")[:-1]),
    st.binary(max_size=4),
    st.sampled_from([b"\xc0", b"\xc1", b"\xc2", b"\xe0\x9f", b"\xe0\xa0", b"\xed\x9f",
                     b"\xed\xa0", b"\xf0\x8f", b"\xf0\x90", b"\xf4\x8f", b"\xf4\x90", b"\xf5",
                     b"\xff", b"\x80", b"\xbf"]),
)


@given(data=st.lists(utf8_pieces, max_size=6).map(b"".join))
def test_decode_utf8_matches_python(data):
    check_utf8(data)


def check_utf8(data):
    expected, message = utf8_oracle(data)
    if message is None:
        assert_same_str(bitloom.decode_utf8(data), expected)
    else:
        with pytest.raises(ValueError) as caught:
            bitloom.decode_utf8(data)
        assert caught.value.args == (message,)


# Longer input is checked and decoded in blocks of 32 bytes: sequences of every length and
# class of result across the block edges, at times with a faulty or cut piece anywhere,
# the very end included.
@given(text=st.lists(st.sampled_from([0x41, 0x7F, 0x80, 0xFF, 0x100, 0x7FF, 0x800, 0xFFFF,
                                      0x10000, 0x10FFFF]).map(chr), min_size=40, max_size=160)
       .map("".join),
       at=st.integers(0, 700), piece=st.one_of(st.none(), utf8_pieces))
def test_decode_utf8_blocks_match_python(text, at, piece):
    data = text.encode("utf-8")
    if piece is not None:
        at %= len(data) + 1
        data = data[:at] + piece + data[at:]
    check_utf8(data)


@pytest.mark.parametrize("length", [63, 64, 65, 95, 96, 97, 128, 129])
@pytest.mark.parametrize("end", [b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80",
                                 b"\xed\xa0\x80", b"\x80"])
def test_decode_utf8_ends_at_block_edges(length, end):
    # ASCII, or two-byte text, up to where a sequence ends or breaks off at a block's last byte.
    for filler in ("a", "\u03a9"):
        body = (filler * length).encode("utf-8")[:length - len(end)]
        check_utf8(body + end)


# -- UTF-16 and UTF-32 decoding -------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, data, expected",
    [
        ("decode_utf16", "fe ff", ""),
        ("decode_utf16", "00 41", "A"),
        ("decode_utf16", "ff fe 41 00", "A"),
        ("decode_utf16", "fe ff 00 41", "A"),
        ("decode_utf16", "fe ff fe ff", "\ufeff"),
        ("decode_utf16", "ff fe ff fe", "\ufeff"),
        ("decode_utf16", "00 41 fe ff", "A\ufeff"),
        ("decode_utf16le", "ff fe 41 00", "\ufeffA"),
        ("decode_utf16be", "fe ff 00 41", "\ufeffA"),
        ("decode_utf16be", "ff fe", "\ufffe"),
        ("decode_utf16be", "", ""),
        ("decode_utf16le", "", ""),
        ("decode_utf16be", "d8 3d de 00", "\U0001F600"),
        ("decode_utf16le", "3d d8 00 de", "\U0001F600"),
        # Text with surrogate pairs: a leading mark is still a character of the fixed orders.
        ("decode_utf16le", "ff fe 3d d8 00 de", "\ufeff\U0001F600"),
        ("decode_utf16be", "fe ff d8 3d de 00", "\ufeff\U0001F600"),
        ("decode_utf16be", "ff fe d8 3d de 00", "\ufffe\U0001F600"),
        ("decode_utf16", "fe ff d8 3d de 00", "\U0001F600"),
        ("decode_utf16", "ff fe 3d d8 00 de", "\U0001F600"),
        ("decode_utf16", "ff fe ff fe 3d d8 00 de", "\ufeff\U0001F600"),
        ("decode_utf16", "d8 3d de 00 fe ff", "\U0001F600\ufeff"),
        ("decode_utf32", "00 00 fe ff", ""),
        ("decode_utf32", "ff fe 00 00", ""),
        ("decode_utf32", "00 00 00 41", "A"),
        ("decode_utf32", "ff fe 00 00 41 00 00 00", "A"),
        ("decode_utf32le", "ff fe 00 00", "\ufeff"),
        ("decode_utf32be", "00 00 fe ff", "\ufeff"),
        ("decode_utf32be", "", ""),
        ("decode_utf32le", "00 f6 01 00 ff ff 10 00", "\U0001F600\U0010ffff"),
        # Units whose OR is above U+10FFFF, though none is.
        ("decode_utf32be", "00 10 00 00 00 0f ff ff " * 4, "\U00100000\U000fffff" * 4),
    ],
)
def test_decode_table(name, data, expected):
    assert_same_str(call(name, bytes.fromhex(data)), expected)


LONE = "Invalid UTF-16 sequence: invalid utf-16: lone surrogate found"


@pytest.mark.parametrize(
    "name, data, message",
    [
        ("decode_utf16", "", "UTF-16 requires an even number of bytes with at least 2 bytes"),
        ("decode_utf16", "00", "UTF-16 requires an even number of bytes with at least 2 bytes"),
        ("decode_utf16", "fe ff 00",
         "UTF-16 requires an even number of bytes with at least 2 bytes"),
        ("decode_utf16be", "00", "UTF-16 requires an even number of bytes"),
        ("decode_utf16le", "41 00 00", "UTF-16 requires an even number of bytes"),
        # The length is checked before any unit is read.
        ("decode_utf16be", "d8 00 00", "UTF-16 requires an even number of bytes"),
        ("decode_utf16be", "d8 00", LONE),
        ("decode_utf16be", "dc 00 d8 00", LONE),
        ("decode_utf16be", "d8 00 00 41", LONE),
        ("decode_utf16le", "00 d8 00 d8 00 dc", LONE),
        ("decode_utf16", "fe ff dc 00", LONE),
        ("decode_utf16", "ff fe 00 dc", LONE),
        ("decode_utf16", "fe ff d8 3d de 00 d8 3d", LONE),
        ("decode_utf16le", "3d d8 00 de 00 de", LONE),
        ("decode_utf32", "00 00 00", "UTF-32 requires a multiple of 4 bytes with at least 4 bytes"),
        ("decode_utf32", "", "UTF-32 requires a multiple of 4 bytes with at least 4 bytes"),
        ("decode_utf32", "00 00 fe ff 00",
         "UTF-32 requires a multiple of 4 bytes with at least 4 bytes"),
        ("decode_utf32be", "00 00 00", "UTF-32 requires a multiple of 4 bytes"),
        ("decode_utf32le", "00 00 11 00 00", "UTF-32 requires a multiple of 4 bytes"),
        ("decode_utf32be", "00 11 00 00", "Invalid UTF-32 codepoint: 0x00110000"),
        ("decode_utf32le", "00 d8 00 00", "Invalid UTF-32 codepoint: 0x0000D800"),
        ("decode_utf32be", "00 00 00 41 ff ff ff ff 00 00 d8 00",
         "Invalid UTF-32 codepoint: 0xFFFFFFFF"),
        ("decode_utf32", "ff fe 00 00 ff df 00 00", "Invalid UTF-32 codepoint: 0x0000DFFF"),
        ("decode_utf32", "00 00 d8 00", "Invalid UTF-32 codepoint: 0x0000D800"),
    ],
)
def test_decode_errors(name, data, message):
    with pytest.raises(ValueError) as caught:
        call(name, bytes.fromhex(data))
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


# Units biased towards the edges that matter: surrogates of both halves and the BMP's ends.
utf16_units = st.lists(
    st.one_of(st.integers(0, 0xFFFF), st.integers(0xD800, 0xDFFF),
              st.sampled_from([0, 0x7F, 0x80, 0xFF, 0x100, 0xFEFF, 0xFFFE, 0xFFFF])),
    max_size=40,
)
utf32_units = st.lists(
    st.one_of(st.integers(0, 0x10FFFF), st.integers(0, 2**32 - 1), st.integers(0xD800, 0xDFFF),
              st.sampled_from([0x7F, 0xFF, 0xFFFF, 0x10000, 0x10FFFF, 0x110000])),
    max_size=40,
)


@pytest.mark.parametrize("order, codec", [(">", "utf-16-be"), ("<", "utf-16-le")])
@given(units=utf16_units)
def test_decode_utf16_matches_python(order, codec, units):
    check_utf16_units(order, codec, units)


def check_utf16_units(order, codec, units):
    data = struct.pack(f"{order}{len(units)}H", *units)
    name = "decode_utf16be" if order == ">" else "decode_utf16le"
    try:
        expected = data.decode(codec)
    except UnicodeDecodeError:
        with pytest.raises(ValueError) as caught:
            call(name, data)
        assert caught.value.args == (LONE,)
    else:
        assert_same_str(call(name, data), expected)


@pytest.mark.parametrize("order, codec", [(">", "utf-16-be"), ("<", "utf-16-le")])
@given(text=st.lists(st.sampled_from(EDGE_POINTS).map(chr), min_size=16, max_size=90)
       .map("".join),
       at=st.integers(0, 200),
       stray=st.sampled_from([None, 0xD800, 0xDBFF, 0xDC00, 0xDFFF]))
def test_decode_utf16_blocks_match_python(order, codec, text, at, stray):
    # Long enough for the block paths, dense with pairs across block edges, and at times one
    # unpaired surrogate anywhere.
    units = list(struct.unpack(f"{order}{len(text.encode(codec)) // 2}H", text.encode(codec)))
    if stray is not None:
        units.insert(at % (len(units) + 1), stray)
    check_utf16_units(order, codec, units)


@pytest.mark.parametrize("order, codec", [(">", "utf-16-be"), ("<", "utf-16-le")])
def test_decode_utf16_pairs_and_strays_at_every_place(order, codec):
    # Texts around the edges of blocks of eight units, with a pair, a stray half or two halves
    # in the wrong order at every place: first, last, and straddling every block edge.
    for length in (8, 9, 15, 16, 17, 24, 25, 33, 47, 48, 49, 64):
        for at in range(length + 1):
            for inserted in ([0xD83D, 0xDE00], [0xDBFF], [0xDC00], [0xDFFF, 0xD800]):
                units = [0x3A9] * length
                units[at:at] = inserted
                check_utf16_units(order, codec, units)


@pytest.mark.parametrize("order, codec", [(">", "utf-32-be"), ("<", "utf-32-le")])
@given(units=utf32_units)
def test_decode_utf32_matches_python(order, codec, units):
    data = struct.pack(f"{order}{len(units)}I", *units)
    name = "decode_utf32be" if order == ">" else "decode_utf32le"
    try:
        expected = data.decode(codec)
    except UnicodeDecodeError as error:
        unit = struct.unpack(f"{order}I", data[error.start:error.start + 4])[0]
        with pytest.raises(ValueError) as caught:
            call(name, data)
        assert caught.value.args == (f"Invalid UTF-32 codepoint: 0x{unit:08X}",)
    else:
        assert_same_str(call(name, data), expected)


@pytest.mark.parametrize(
    "name, bom, codec",
    [
        ("decode_utf16", b"\xfe\xff", "utf-16-be"),
        ("decode_utf16", b"\xff\xfe", "utf-16-le"),
        ("decode_utf16", b"", "utf-16-be"),
        ("decode_utf32", b"\x00\x00\xfe\xff", "utf-32-be"),
        ("decode_utf32", b"\xff\xfe\x00\x00", "utf-32-le"),
        ("decode_utf32", b"", "utf-32-be"),
    ],
)
@given(text=texts)
def test_bom_decoders_follow_the_mark(name, bom, codec, text):
    # Unmarked input needs at least one unit, and must not start with a mark of its own.
    assume(bom or (text and not text.startswith(("\ufeff", "\ufffe"))))
    assert_same_str(call(name, bom + text.encode(codec)), text)


@given(data=st.binary(max_size=64))
def test_decoders_only_raise_value_error(data):
    for name in ("decode_utf8", "decode_utf16", "decode_utf16be", "decode_utf16le",
                 "decode_utf32", "decode_utf32be", "decode_utf32le"):
        try:
            result = call(name, data)
        except ValueError as error:
            assert type(error) is ValueError and len(error.args) == 1
        else:
            assert type(result) is str


# -- the module surface ---------------------------------------------------------------------------

DECODERS = [f"decode_{n}" for n in
            ("utf8", "utf16", "utf16le", "utf16be", "utf32", "utf32le", "utf32be")]


@pytest.mark.parametrize("name", DECODERS)
def test_decoders_take_only_bytes(name):
    for wrong in (bytearray(b"\x00A"), memoryview(b"\x00A"), "\x00A"):
        with pytest.raises(TypeError, match="^argument 'bytes': "):
            call(name, wrong)


def test_decoders_accept_bytes_subclasses_and_keywords():
    class Packet(bytes):
        pass

    assert bitloom.decode_utf16be(Packet(b"\x00A")) == "A"
    assert bitloom.decode_utf8(bytes=b"a") == "a"
    assert bitloom.encode_utf8(text="a") == b"a"


@pytest.mark.parametrize("name", [*DECODERS, *ENCODERS])
def test_signatures(name):
    function = getattr(bitloom, name)
    parameter = "bytes" if name.startswith("decode_") else "text"
    assert function.__text_signature__ == f"({parameter})"
    assert function.__doc__ is None
    assert list(inspect.signature(function).parameters) == [parameter]


def test_registration_order():
    names = [n for n in bitloom.__all__ if "utf" in n]
    assert names == [*DECODERS, *ENCODERS]


@pytest.mark.parametrize(
    "encode",
    [bitloom.encode_utf8, bitloom.encode_utf16, bitloom.encode_utf16le, bitloom.encode_utf32be,
     bitloom.encode_windows_1252, bitloom.encode_iso_8859_1],
)
def test_encoders_leave_no_utf8_copy_in_the_str(encode):
    text = "é" * 100 + "€"  # non-ASCII: a str that CPython could cache a UTF-8 form inside
    size = sys.getsizeof(text)
    try:
        encode(text)
    except ValueError:
        pass
    assert sys.getsizeof(text) == size
    pack_item = {"name": "t", "encoding": "utf-8", "bits": 8, "value": text, "byte_order": "big", "reverse_bits": False}
    bitloom.pack_parameters([pack_item])
    assert sys.getsizeof(text) == size
