"""A first look at bitloom: signed integers in a 12-bit telemetry field."""

import bitloom

for value in (-2048, -5, 0, 5, 2047):
    field = bitloom.encode_twos_complement(value, 12)
    back = bitloom.decode_twos_complement(field, 12)
    print(f"{value:6d} -> 0x{field:03X} -> {back:6d}")
