# Type stubs of the bitloom extension module.
from collections.abc import Sequence
from typing import Any, SupportsIndex

__all__ = [
    # -- packet entries
    "pack_parameters",
    "decode_ones_complement",
    "decode_twos_complement",
    "decode_sign_magnitude",
    # -- decimal, IEEE 754 and reserved-format decoders

    # -- text decoders

    "encode_ones_complement",
    "encode_twos_complement",
    "encode_sign_magnitude",
    # -- decimal, IEEE 754 and reserved-format encoders

    # -- text encoders

]

def decode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int: ...
def decode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int: ...
def decode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int: ...
def encode_ones_complement(value: SupportsIndex, bits: SupportsIndex) -> int: ...
def encode_twos_complement(value: SupportsIndex, bits: SupportsIndex) -> int: ...
def encode_sign_magnitude(value: SupportsIndex, bits: SupportsIndex) -> int: ...

# -- packet entries
def pack_parameters(recipe: Sequence[dict[str, Any]]) -> bytes: ...

# -- decimal, IEEE 754 and reserved codecs

# -- text codecs

