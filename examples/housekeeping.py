"""Packs a spacecraft housekeeping packet with bitloom and reads it back.

The packet starts with a CCSDS-style primary header whose fields are narrower than a byte
(version 3 bits, type 1, secondary-header flag 1, APID 11, sequence flags 2, sequence count 14,
length 16), followed by byte-aligned telemetry: temperatures, voltages, a BCD counter, status
bits, a little-endian ADC word and an ASCII tag.

pack_parameters places fields at bit granularity. unpack_parameters reads whole bytes with the
value right-aligned, so the header is read back as three 16-bit words and split here.
"""

import bitloom


def item(name, encoding, bits, value=None, byte_order="big"):
    entry = {"name": name, "encoding": encoding, "bits": bits, "byte_order": byte_order, "reverse_bits": False}
    if value is not None:
        entry["value"] = value
    return entry


# (name, packing encoding, unpacking encoding, bits, value, byte order)
TELEMETRY = [
    ("board_temp_cC", "twos_complement", "twos_complement", 16, -1250, "big"),
    ("bus_voltage_V", "ieee754", "ieee754_f16", 16, 3.3, "big"),
    ("battery_voltage_V", "ieee754", "ieee754_f32", 32, 28.05, "big"),
    ("sensor_temp_C", "twos_complement", "twos_complement", 16, -40, "big"),
    ("boot_count", "packed_bcd", "packed_bcd", 16, 4321, "big"),
    ("status_flags", "unsigned", "unsigned", 8, 0b1010_0001, "big"),
    ("adc_raw", "unsigned", "unsigned", 16, 0x0ABC, "little"),
    ("tag", "us-ascii", "us-ascii", 64, "HK-TAG01", "big"),
]

HEADER = [
    ("version", 3, 0),
    ("type", 1, 0),
    ("secondary_header", 1, 1),
    ("apid", 11, 0x123),
    ("sequence_flags", 2, 3),
    ("sequence_count", 14, 1234),
    ("packet_length", 16, 0),  # filled in below
]


def build() -> bytes:
    telemetry_bytes = sum(bits for *_, bits, _, _ in TELEMETRY) // 8
    header = [item(name, "unsigned", bits, value) for name, bits, value in HEADER]
    header[-1]["value"] = telemetry_bytes - 1  # CCSDS: length of the data field minus one
    body = [item(name, packing, bits, value, order) for name, packing, _, bits, value, order in TELEMETRY]
    return bitloom.pack_parameters(header + body)


def read(packet: bytes) -> dict:
    words = [item(f"header_word_{i}", "unsigned", 16) for i in range(3)]
    body = [item(name, unpacking, bits, None, order) for name, _, unpacking, bits, _, order in TELEMETRY]
    values = bitloom.unpack_parameters(packet, 0, words + body)
    # Split the three header words into their sub-byte fields, most significant bit first.
    header_bits = (values.pop("header_word_0") << 32) | (values.pop("header_word_1") << 16) | values.pop("header_word_2")
    position = 48
    header = {}
    for name, bits, _ in HEADER:
        position -= bits
        header[name] = (header_bits >> position) & ((1 << bits) - 1)
    return header | values


def main() -> None:
    packet = build()
    print(f"packet: {len(packet)} bytes")
    for offset in range(0, len(packet), 16):
        chunk = packet[offset : offset + 16]
        print(f"  {offset:04x}  {chunk.hex(' ')}")
    print()
    written = {name: value for name, _, value in HEADER} | {name: value for name, *_, value, _ in TELEMETRY}
    written["packet_length"] = len(packet) - 7
    decoded = read(packet)
    print(f"{'parameter':<18} {'written':>12} {'read back':>22}")
    print(f"{'-' * 18} {'-' * 12} {'-' * 22}")
    for name, value in decoded.items():
        shown = f"{value:.7g}" if isinstance(value, float) else repr(value)
        print(f"{name:<18} {written[name]!r:>12} {shown:>22}")


if __name__ == "__main__":
    main()
