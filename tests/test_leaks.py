"""Calls that succeed and calls that fail release everything they take: repeating them does not
grow the memory Python has allocated."""

import gc
import tracemalloc

import bitloom


def item(**changes):
    entry = {"name": "x", "encoding": "unsigned", "bits": 8, "value": 1, "byte_order": "big", "reverse_bits": False}
    entry.update(changes)
    return {key: value for key, value in entry.items() if value is not ...}


P, U = bitloom.pack_parameters, bitloom.unpack_parameters

CALLS = [
    lambda: P([item(), item(encoding="utf-8", value="héllo", bits=48), item(encoding="ieee754", bits=16, value=1.5),
               item(encoding="binary", bits=24, value=[1, 2, 3]), item(encoding="packed_bcd", bits=16, value=12)]),
    lambda: P([item(offset_bits=None)]),
    lambda: P([item(value=...)]),
    lambda: P([item(encoding="nope")]),
    lambda: P([item(byte_order="middle")]),
    lambda: P([item(encoding="binary", bits=24, value=[1, 2, 300])]),
    lambda: P([item(encoding="ti", bits=32)]),
    lambda: P([5]),
    lambda: P("x"),
    lambda: U(b"\x00" * 8, 0, [item(), item(encoding="utf8", bits=16), item(encoding="latin1", bits=16),
                               item(encoding="ieee754_f32", bits=32), item(encoding="bcd", bits=8)]),
    lambda: U(b"\x00", 0, [item(bits=16)]),
    lambda: U(b"\xff\xff", 0, [item(encoding="utf8", bits=16)]),
    lambda: U(b"\x00", 0, [item(encoding="ti_f32")]),
    lambda: U(b"\x00", 0, [item(byte_order="network")]),
    lambda: U(b"\x00", 0, [item(name=None)]),
    lambda: bitloom.decode_utf8(b"ab\xff"),
    lambda: bitloom.encode_utf16("a\U0001F600"),
    lambda: bitloom.encode_utf8("a\ud800"),
    lambda: bitloom.encode_utf16le("\u03b1\ud800"),  # refused after the result was allocated
    lambda: bitloom.encode_utf32("\U0001F600\udc00"),
    lambda: bitloom.encode_utf16be("\U0001F600\udc00"),  # refused while measuring
    lambda: bitloom.decode_packed_bcd(0x123C, signed=True, bits=16),
    lambda: bitloom.encode_twos_complement(300, 8),
    lambda: bitloom.encode_twos_complement(1, 2, 3),
    lambda: bitloom.encode_twos_complement(value=1, bit=2),
    lambda: bitloom.encode_packed_bcd(1, 8, signed=1),
    lambda: bitloom.decode_ieee754_f128(2**200),
    lambda: bitloom.encode_windows_1252("Ā"),
    lambda: bitloom.decode_windows_1252(b"\xff\xfeA"),
    lambda: bitloom.encode_ti_f40(1.0),
]


def run(rounds):
    for _ in range(rounds):
        for call in CALLS:
            try:
                call()
            except (ValueError, TypeError, OverflowError, UnicodeError, NotImplementedError):
                pass


def test_repeated_calls_do_not_grow_memory():
    rounds = 2000
    run(200)  # caches and interned objects settle first
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        run(rounds)
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    # One object kept per call would add at least rounds * 32 bytes.
    assert growth < rounds * 16, growth
