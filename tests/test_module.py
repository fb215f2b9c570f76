"""The module surface: registration, signatures, binding and argument conversion."""

import importlib
import inspect
import math
import sys

import pytest
from hypothesis import given, strategies as st

import bitloom

REGISTRATION_ORDER = """
unpack_parameters pack_parameters decode_ones_complement decode_twos_complement
decode_sign_magnitude decode_unpacked_bcd decode_packed_bcd decode_ieee754_f16
decode_ieee754_f32 decode_ieee754_f64 decode_ieee754_f128 decode_ieee754_1985_f32
decode_ieee754_1985_f64 decode_ieee754_1985_f80 decode_mil_std_1750a_f32
decode_mil_std_1750a_f48 decode_dec_f32 decode_dec_f64 decode_ibm_f32 decode_ibm_f64
decode_ti_f32 decode_ti_f40 decode_us_ascii decode_iso_8859_1 decode_windows_1252 decode_utf8
decode_utf16 decode_utf16le decode_utf16be decode_utf32 decode_utf32le decode_utf32be
encode_ones_complement encode_twos_complement encode_sign_magnitude encode_unpacked_bcd
encode_packed_bcd encode_ieee754_f16 encode_ieee754_f32 encode_ieee754_f64 encode_ieee754_f128
encode_ieee754_1985_f32 encode_ieee754_1985_f64 encode_ieee754_1985_f80
encode_mil_std_1750a_f32 encode_mil_std_1750a_f48 encode_dec_f32 encode_dec_f64 encode_ibm_f32
encode_ibm_f64 encode_ti_f32 encode_ti_f40 encode_us_ascii encode_iso_8859_1
encode_windows_1252 encode_utf8 encode_utf16 encode_utf16le encode_utf16be encode_utf32
encode_utf32le encode_utf32be
""".split()

STANDARD_ATTRIBUTES = {"__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_all_lists_the_functions_in_registration_order():
    assert len(REGISTRATION_ORDER) == 62
    assert bitloom.__all__ == REGISTRATION_ORDER


def test_module_has_no_attributes_beyond_its_functions():
    assert bitloom.__doc__ == ""
    assert set(vars(bitloom)) == STANDARD_ATTRIBUTES | set(bitloom.__all__)
    assert not hasattr(bitloom, "InternalFault")


@pytest.mark.parametrize("name", REGISTRATION_ORDER)
def test_functions_are_builtins_bound_to_the_module(name):
    function = getattr(bitloom, name)
    assert function.__self__ is bitloom
    assert function.__module__ == "bitloom"
    assert function.__name__ == name
    assert function.__doc__ is None
    assert str(inspect.signature(function)) == function.__text_signature__


@pytest.mark.parametrize(
    "name, signature",
    [
        ("encode_twos_complement", "(value, bits)"),
        ("decode_sign_magnitude", "(value, bits)"),
        ("encode_packed_bcd", "(value, bits, signed=False)"),
        ("decode_ti_f32", "(_value)"),
        ("decode_utf8", "(bytes)"),
        ("encode_utf16", "(text)"),
        ("unpack_parameters", "(packet_bytes, offset_bits, recipe)"),
        ("pack_parameters", "(recipe)"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(bitloom, name).__text_signature__ == signature


def test_reimport_returns_the_cached_module():
    module = sys.modules.pop("bitloom")
    try:
        assert importlib.import_module("bitloom") is module
    finally:
        sys.modules["bitloom"] = module


def test_other_interpreters_cannot_import():
    interpreters = pytest.importorskip("_interpreters")
    for config in ("isolated", "legacy"):
        interpreter = interpreters.create(config)
        try:
            failure = interpreters.run_string(interpreter, "import bitloom")
        finally:
            interpreters.destroy(interpreter)
        assert failure is not None and failure.type.__name__ == "ImportError"


f = bitloom.encode_twos_complement


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: f(-1, 8, 3), "encode_twos_complement() takes 2 positional arguments but 3 were given"),
        (lambda: f(), "encode_twos_complement() missing 2 required positional arguments: 'value' and 'bits'"),
        (lambda: f(1), "encode_twos_complement() missing 1 required positional argument: 'bits'"),
        (lambda: f(bits=1), "encode_twos_complement() missing 1 required positional argument: 'value'"),
        (lambda: f(1, 8, bit=3), "encode_twos_complement() got an unexpected keyword argument 'bit'"),
        (lambda: f(1, 8, value=3), "encode_twos_complement() got multiple values for argument 'value'"),
        (lambda: f(1, 8.0), "argument 'bits': 'float' object cannot be interpreted as an integer"),
        (lambda: f("1", 8), "argument 'value': 'str' object cannot be interpreted as an integer"),
        (lambda: f(None, 8), "argument 'value': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_arguments_bind_by_position_or_keyword():
    assert f(-1, 8) == f(value=-1, bits=8) == f(-1, bits=8) == f(bits=8, value=-1) == 255


def decode_packed_bcd(value, bits, signed=False):
    """The signature of bitloom.decode_packed_bcd, bound by CPython itself: the oracle."""
    return value, bits, signed


# Arguments whose every misplacement shows: 0x123C is 123 signed and invalid unsigned.
ARGUMENTS = {"value": 0x123C, "bits": 16, "signed": True}


def outcome(function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@given(
    positional=st.integers(0, 3),
    names=st.lists(st.sampled_from(["value", "bits", "signed", "other"]), unique=True),
    fresh=st.lists(st.booleans(), min_size=4, max_size=4),
)
def test_binding_matches_cpython(positional, names, fresh):
    # Keyword names as spelled at a call site (interned) or built at run time (equal strs
    # that are other objects), in any order, beside positional arguments. (Too many positional
    # arguments are refused before keywords are looked at, unlike a def: the table above.)
    args = [0x123C, 16, True][:positional]
    kwargs = {("".join(list(n)) if new else n): ARGUMENTS.get(n, 1)
              for n, new in zip(names, fresh)}
    try:
        bound = decode_packed_bcd(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as caught:
            bitloom.decode_packed_bcd(*args, **kwargs)
        assert str(caught.value) == str(error)
    else:
        assert outcome(bitloom.decode_packed_bcd, *args, **kwargs) == outcome(
            bitloom.decode_packed_bcd, *bound)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Boom:
    def __index__(self):
        raise RuntimeError("boom")


def test_integer_kinds_accept_int_subclasses_and_index():
    assert f(True, 8) == 1
    assert f(Index(-2), Index(8)) == 254
    with pytest.raises(RuntimeError, match="boom"):
        f(Boom(), 8)


@pytest.mark.parametrize(
    "call, error, message",
    [
        # unsigned 32-bit
        (lambda: f(1, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: f(1, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: f(1, 2**63 - 1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: f(1, 2**70), OverflowError, None),
        # signed 64-bit
        (lambda: f(2**63, 64), OverflowError, None),
        (lambda: f(-(2**63) - 1, 64), OverflowError, None),
        # unsigned 64-bit
        (lambda: bitloom.decode_twos_complement(-1, 8), OverflowError, None),
        (lambda: bitloom.decode_twos_complement(2**64, 8), OverflowError, None),
    ],
)
def test_integer_kind_range_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message


def test_integer_kind_bounds_are_inclusive():
    assert f(-(2**63), 64) == 2**63
    assert f(2**63 - 1, 64) == 2**63 - 1
    assert f(0, 4294967295 - 4294967295) == 0
    assert bitloom.decode_twos_complement(2**64 - 1, 64) == -1
    with pytest.raises(ValueError, match="bits must be <= 64"):
        f(0, 4294967295)


def test_boolean_kind_takes_only_true_false_and_numpy_bools():
    numpy = pytest.importorskip("numpy")
    encode = bitloom.encode_packed_bcd
    assert encode(-1, 8, True) == encode(-1, 8, numpy.bool_(True)) == 0x1D
    assert encode(1, 8, False) == encode(1, 8, numpy.bool_(False)) == encode(1, 8) == 1
    for refused in (1, 0, None, "True", numpy.int8(1)):
        with pytest.raises(TypeError, match="^argument 'signed': "):
            encode(1, 8, refused)


MIDPOINT_ABOVE_FLT_MAX = float.fromhex("0x1.ffffffp127")


@pytest.mark.parametrize(
    "value, pattern",
    [
        (float.fromhex("0x1.fffffep127"), 0x7F7FFFFF),
        (math.nextafter(MIDPOINT_ABOVE_FLT_MAX, 0.0), 0x7F7FFFFF),
        (MIDPOINT_ABOVE_FLT_MAX, 0x7F800000),  # a tie goes to the even neighbour, infinity
        (-MIDPOINT_ABOVE_FLT_MAX, 0xFF800000),
        (1e300, 0x7F800000),
        (float.fromhex("0x1.000001p0"), 0x3F800000),  # tie to even, down
        (float.fromhex("0x1.000003p0"), 0x3F800002),  # tie to even, up
        (2**-150, 0),  # half the smallest subnormal: tie to even, zero
        (float("-nan"), 0xFFC00000),
    ],
)
def test_single_precision_kind_rounds_to_nearest_even(value, pattern):
    assert bitloom.encode_ieee754_f32(value) == pattern


class Floaty:
    def __float__(self):
        return 2.0


def test_double_precision_kind_accepts_numbers():
    assert bitloom.encode_ieee754_f64(Floaty()) == bitloom.encode_ieee754_f64(2) == 0x4000000000000000
    assert bitloom.encode_ieee754_f64(Index(1)) == 0x3FF0000000000000
    with pytest.raises(TypeError, match="^argument 'value': "):
        bitloom.encode_ieee754_f64("1.0")


def test_unsigned_128_bit_kind():
    assert bitloom.decode_ieee754_f128(Index(0x3FFF << 112)) == 1.0
    with pytest.raises(ValueError):
        bitloom.decode_ieee754_f128(-1)
    with pytest.raises(OverflowError, match="^Python int larger than 128 bits$"):
        bitloom.decode_ieee754_f128(2**128)


def test_text_kind_refuses_lone_surrogates_and_non_str():
    assert bitloom.encode_utf8("a\U0001F600") == "a\U0001F600".encode()
    for text in ("\ud800", "a\udfff", "\U0001F600\ud83d"):
        with pytest.raises(UnicodeEncodeError):
            bitloom.encode_utf8(text)
    with pytest.raises(TypeError, match="^argument 'text': "):
        bitloom.encode_utf8(b"a")


def test_byte_string_kind_takes_bytes_and_subclasses_only():
    class Bytes(bytes):
        pass

    assert bitloom.decode_utf8(b"a") == bitloom.decode_utf8(Bytes(b"a")) == "a"
    for refused in (bytearray(b"a"), memoryview(b"a"), "a"):
        with pytest.raises(TypeError, match="^argument 'bytes': "):
            bitloom.decode_utf8(refused)


ITEM = {"name": "x", "encoding": "unsigned", "bits": 8, "value": 7, "byte_order": "big", "reverse_bits": False}


class Items:
    """A sequence that is neither a list nor a tuple, whose length cannot be asked."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        raise ValueError("no length")


class BrokenItems(Items):
    def __getitem__(self, index):
        raise LookupError("broken sequence")


@pytest.mark.parametrize("recipe", [[ITEM], (ITEM,), Items(ITEM)])
def test_recipe_kind_takes_any_sequence(recipe):
    assert bitloom.pack_parameters(recipe) == b"\x07"


@pytest.mark.parametrize(
    "recipe, message",
    [
        ("abc", "argument 'recipe': 'str' object cannot be cast as 'Sequence'"),
        ({}, "argument 'recipe': 'dict' object cannot be cast as 'Sequence'"),
        ({ITEM["name"]}, "argument 'recipe': 'set' object cannot be cast as 'Sequence'"),
        (iter([ITEM]), "argument 'recipe': 'list_iterator' object cannot be cast as 'Sequence'"),
        (5, "argument 'recipe': 'int' object cannot be cast as 'Sequence'"),
    ],
)
def test_recipe_kind_refusals(recipe, message):
    with pytest.raises(TypeError) as caught:
        bitloom.pack_parameters(recipe)
    assert str(caught.value) == message


def test_recipe_kind_reports_iteration_failures_as_they_are():
    with pytest.raises(LookupError, match="broken sequence"):
        bitloom.pack_parameters(BrokenItems(ITEM))


def test_empty_recipes():
    assert bitloom.pack_parameters(()) == b""
    assert bitloom.unpack_parameters(b"\x01", 5, []) == {}
