"""The reserved floating-point formats: each function converts its argument, then refuses with
the format's own NotImplementedError."""

import pytest

import bitloom

# (suffix, format label) in registration order.
FORMATS = [
    ("ieee754_1985_f32", "IEEE 754-1985 f32"),
    ("ieee754_1985_f64", "IEEE 754-1985 f64"),
    ("ieee754_1985_f80", "IEEE 754-1985 f80"),
    ("mil_std_1750a_f32", "MIL-STD-1750A f32"),
    ("mil_std_1750a_f48", "MIL-STD-1750A f48"),
    ("dec_f32", "DEC f32"),
    ("dec_f64", "DEC f64"),
    ("ibm_f32", "IBM f32"),
    ("ibm_f64", "IBM f64"),
    ("ti_f32", "TI f32"),
    ("ti_f40", "TI f40"),
]

ENCODERS = [(getattr(bitloom, f"encode_{s}"), f"{label} encoding not yet implemented")
            for s, label in FORMATS]
DECODERS = [(getattr(bitloom, f"decode_{s}"), f"{label} format not yet implemented")
            for s, label in FORMATS]
ALL = ENCODERS + DECODERS
ids = [f.__name__ for f, _ in ALL]


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


def test_registration_order():
    names = bitloom.__all__
    start = names.index("decode_ieee754_f128") + 1
    assert names[start : start + 11] == [f"decode_{s}" for s, _ in FORMATS]
    start = names.index("encode_ieee754_f128") + 1
    assert names[start : start + 11] == [f"encode_{s}" for s, _ in FORMATS]


@pytest.mark.parametrize("function, _message", ALL, ids=ids)
def test_signature(function, _message):
    assert function.__text_signature__ == "(_value)"
    assert function.__doc__ is None
    assert function.__module__ == "bitloom"


@pytest.mark.parametrize("function, message", ENCODERS, ids=ids[:11])
@pytest.mark.parametrize(
    "value",
    # 1e300 and 1e308 overflow binary32: the narrowing gives infinity and never fails.
    [1.0, 1e300, 1e308, float("nan"), 5, FloatLike(), IndexLike()],
)
def test_encoders_convert_then_refuse(function, message, value):
    with pytest.raises(NotImplementedError) as info:
        function(value)
    assert info.value.args == (message,)


@pytest.mark.parametrize("function, message", DECODERS, ids=ids[11:])
@pytest.mark.parametrize("value", [0, 1, 2**64 - 1, True, IndexLike()])
def test_decoders_convert_then_refuse(function, message, value):
    # The whole unsigned 64-bit range is accepted whatever the format's width.
    with pytest.raises(NotImplementedError) as info:
        function(value)
    assert info.value.args == (message,)


@pytest.mark.parametrize("function, message", ALL, ids=ids)
def test_keyword_argument(function, message):
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        function(_value=0)


@pytest.mark.parametrize("function, _message", ENCODERS, ids=ids[:11])
@pytest.mark.parametrize(
    "value, exception",
    [("x", TypeError), (None, TypeError), (b"1", TypeError), (10**400, OverflowError)],
)
def test_encoder_conversion_failure_comes_first(function, _message, value, exception):
    with pytest.raises(exception) as info:
        function(value)
    if exception is TypeError:
        assert str(info.value).startswith("argument '_value': ")


@pytest.mark.parametrize("function, _message", DECODERS, ids=ids[11:])
@pytest.mark.parametrize(
    "value, exception",
    [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError), ("x", TypeError)],
)
def test_decoder_conversion_failure_comes_first(function, _message, value, exception):
    with pytest.raises(exception) as info:
        function(value)
    if exception is TypeError:
        assert str(info.value).startswith("argument '_value': ")


@pytest.mark.parametrize("function, _message", ALL, ids=ids)
def test_binding_errors(function, _message):
    name = function.__name__
    cases = [
        ((), {}, "missing 1 required positional argument: '_value'"),
        ((0, 0), {}, "takes 1 positional argument but 2 were given"),
        ((), {"value": 0}, "got an unexpected keyword argument 'value'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            function(*args, **kwargs)
        assert str(info.value) == f"{name}() {message}"
