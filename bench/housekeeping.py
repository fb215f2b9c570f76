"""A realistic 16-field housekeeping packet: a CCSDS-style primary header, then temperatures in
two's complement, voltages as IEEE binary16 and binary32, a packed-BCD counter, status bits, a
12-bit little-endian word and an 8-byte US-ASCII tag. 224 bits, 28 bytes."""


def field(name, encoding, bits, value, byte_order="big"):
    return {
        "name": name,
        "encoding": encoding,
        "bits": bits,
        "value": value,
        "byte_order": byte_order,
        "reverse_bits": False,
    }


RECIPE = [
    field("version", "unsigned", 3, 0),
    field("type", "unsigned", 1, 0),
    field("secondary_header", "unsigned", 1, 1),
    field("apid", "unsigned", 11, 0x123),
    field("sequence_flags", "unsigned", 2, 3),
    field("sequence_count", "unsigned", 14, 1234),
    field("packet_length", "unsigned", 16, 21),
    field("board_temp", "twos_complement", 16, -1250),
    field("bus_voltage", "ieee754", 16, 3.3),
    field("battery_voltage", "ieee754", 32, 28.05),
    field("sensor_temp", "twos_complement", 12, -40),
    field("mode", "unsigned", 4, 5),
    field("boot_count", "packed_bcd", 16, 4321),
    field("adc_word", "unsigned", 12, 0xABC, "little"),
    field("status_flags", "unsigned", 4, 0b1010),
    field("tag", "us-ascii", 64, "HK-TAG01"),
]

# The packet, worked out by hand: the little-endian 12-bit word 0xABC is its image BC 0A cut to
# the last 12 bits, 0xC0A; the counter 4321 is the packed-BCD field 0x4321.
PACKET = bytes.fromhex("0923c4d20015fb1e429a41e06666fd854321c0aa") + b"HK-TAG01"

# A stream of 64 housekeeping packets as a spacecraft sends them: from one packet to the next,
# the same 6 of the 16 fields change (the sequence count, three analogue readings, a
# temperature and the status bits); the other 10 stay as they are.
STREAM_FIELDS = ["sequence_count", "board_temp", "bus_voltage", "battery_voltage", "sensor_temp", "status_flags"]
STREAM_VALUES = [
    {
        "sequence_count": 1234 + n,
        "board_temp": -1250 + 7 * (n % 9),
        "bus_voltage": 3.3 + 0.0625 * (n % 5),
        "battery_voltage": 28.05 - 0.01 * n,
        "sensor_temp": -40 + n % 13,
        "status_flags": n % 16,
    }
    for n in range(64)
]
