"""The JPSS geolocation archive (7,200 packets of 71 bytes, one APID): PacketStream.decode into
a table against space_packet_parser (its XTCE definition of the same packets, each packet
parsed) and ccsdspy's VariableLength reader (the field list shipped with the archive). The
decoded values are checked to agree before they are timed. Skipped where the archive or a peer
is missing."""

from __future__ import annotations

import csv
import io
import os
import warnings
from pathlib import Path

import numpy as np

from harness import Case

DATA = Path(os.environ.get(
    "BITLOOM_PACKET_DATA",
    Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "space_packet_parser")) / "jpss"
ARCHIVE = DATA / "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1"
FIELDS = DATA / "ccsdspy_jpss1_geolocation.csv"
XTCE = DATA / "jpss1_geolocation_xtce_v1.xml"
ROUNDS = 3  # a peer's call takes seconds

PRIMARY = [("version", 3), ("packet_type", 1), ("secondary_header", 1), ("apid", 11),
           ("sequence_flags", 2), ("sequence_count", 14), ("data_length", 16)]


def stream():
    from bitloom_layout import PacketStream, PacketType

    fields = [{"name": name, "encoding": "unsigned", "bits": bits} for name, bits in PRIMARY]
    for row in csv.DictReader(FIELDS.read_text().splitlines()):
        encoding = {"uint": "unsigned", "float": "ieee754"}[row["data_type"]]
        fields.append({"name": row["name"], "encoding": encoding, "bits": int(row["bit_length"])})
    return PacketStream([PacketType("geo", fields, {"apid": 11})])


def cases() -> list[Case]:
    try:
        import ccsdspy
        import space_packet_parser as spp
    except ImportError:
        return []
    if not ARCHIVE.exists():
        return []
    warnings.filterwarnings("ignore", category=DeprecationWarning)  # ccsdspy on NumPy 2.5
    data = ARCHIVE.read_bytes()
    decoder = stream()
    definition = spp.load_xtce(XTCE)
    variable = ccsdspy.VariableLength(ccsdspy.FixedLength.from_file(str(FIELDS))._fields)

    def with_spp():
        return [definition.parse_bytes(packet) for packet in spp.ccsds_generator(data)]

    def with_ccsdspy():
        return variable.load(io.BytesIO(data))

    table = decoder.decode(data)["geo"]
    theirs = with_spp()
    assert len(theirs) == len(table["offset"]) == 7200
    assert [int(p["MSEC"]) for p in theirs] == table["MSEC"].tolist()
    assert np.array_equal(with_ccsdspy()["MSEC"], table["MSEC"])
    return [
        Case(
            "JPSS archive, 7,200 packets",
            "PacketStream.decode",
            {
                "PacketStream.decode": lambda: decoder.decode(data),
                "space_packet_parser (XTCE)": with_spp,
                "ccsdspy VariableLength": with_ccsdspy,
            },
            goal="space_packet_parser >= 300x, ccsdspy VariableLength >= 1000x",
            rounds=ROUNDS,
        )
    ]
