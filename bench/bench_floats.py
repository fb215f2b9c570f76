"""A column of IBM hexadecimal floats: Layout.unpack_many of one ibm_f32 field over 10^6
records against ibm2ieee.ibm2float64 on the same bytes viewed as big-endian uint32 (vectorised
C, the fastest converter of IBM floats at hand), and against NumPy's own float32 column of the
same size for the cost of a native format. Each contender's result is checked before it is
timed."""

from __future__ import annotations

import numpy as np

from harness import Case

COUNT = 10**6
ROUNDS = 7


def cases() -> list[Case]:
    try:
        import ibm2ieee
    except ImportError:
        return []
    from bitloom_layout import Layout, encode_float

    rng = np.random.default_rng(1750)
    values = rng.normal(0.0, 1e4, COUNT)
    patterns = np.array([encode_float("ibm_f32", float(v)) for v in values[:4096]], dtype=">u4")
    data = np.resize(patterns, COUNT).tobytes()

    layout = Layout([{"name": "x", "encoding": "ibm_f32", "bits": 32}])
    native = Layout([{"name": "x", "encoding": "ieee754_f32", "bits": 32}])
    words = np.frombuffer(data, dtype=">u4")

    ours = layout.unpack_many(data)["x"]
    theirs = ibm2ieee.ibm2float64(words)
    assert ours.dtype == np.float64 and np.array_equal(ours, theirs)

    return [
        Case(
            title="ibm_f32 column, 10^6 records",
            subject="bitloom_layout unpack_many",
            contenders={
                "bitloom_layout unpack_many": lambda: layout.unpack_many(data),
                "ibm2ieee.ibm2float64 on >u4": lambda: ibm2ieee.ibm2float64(words),
                "unpack_many of an ieee754_f32 column": lambda: native.unpack_many(data),
            },
            goal="ibm2ieee >= 1.0x (unpack_many at most its time)",
            rounds=ROUNDS,
        )
    ]
