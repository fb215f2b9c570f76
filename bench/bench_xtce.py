"""XTCE definitions against space_packet_parser, on the CTIM and JPSS archives and their XTCE
files: loading the CTIM file (1.7 MB, about 9,500 parameters); decoding all of JPSS (7,200
packets) and of CTIM (1,499) into raw and engineering values; and CCSDS
day-segmented times of the JPSS packets to datetime64[ns] against ccsdspy's DatetimeConverter.
Each pair is checked to agree before it is timed. The archives are read from
../shared/data/space_packet_parser or $BITLOOM_PACKET_DATA; without them there are no cases."""

from __future__ import annotations

import datetime
import io
import os
import pathlib
import warnings

import numpy as np

from harness import Case

DATA = pathlib.Path(os.environ.get(
    "BITLOOM_PACKET_DATA", pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "space_packet_parser"))


def _spp_decode(definition, data: bytes) -> list:
    import space_packet_parser as spp

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it warns of each packet longer than its container
        return [definition.parse_bytes(raw) for raw in spp.ccsds_generator(data)]


def cases() -> list[Case]:
    if not (DATA / "ctim").is_dir():
        return []
    from ccsdspy.converters import DatetimeConverter
    from space_packet_parser.xtce.definitions import XtcePacketDefinition

    from bitloom_layout import timecode, xtce

    ctim_xml = (DATA / "ctim" / "ctim_xtce_v1.xml").read_bytes()
    jpss_xml = DATA / "jpss" / "jpss1_geolocation_xtce_v1.xml"
    ctim_data = (DATA / "ctim" / "ccsds_2021_155_14_39_51").read_bytes()
    jpss_data = (DATA / "jpss" / "J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1").read_bytes()

    ctim = xtce.load(ctim_xml)
    ctim_spp = XtcePacketDefinition.from_xtce(io.BytesIO(ctim_xml), root_container_name="CCSDSTelemetryPacket")
    jpss = xtce.load(jpss_xml)
    jpss_spp = XtcePacketDefinition.from_xtce(jpss_xml)

    ours = jpss.decode(jpss_data)["JPSS_ATT_EPHEM"]
    theirs = _spp_decode(jpss_spp, jpss_data)
    assert ours["ADGPSPOSX"].tolist() == [packet["ADGPSPOSX"] for packet in theirs]
    result = ctim.decode(ctim_data)
    assert sum(result.counts.values()) == len(_spp_decode(ctim_spp, ctim_data)) == 1499

    converter = DatetimeConverter(datetime.datetime(1958, 1, 1), ("days", "milliseconds", "microseconds"))
    day, ms, us = ours["DOY"], ours["MSEC"], ours["USEC"]
    times = timecode.cds(day, ms, us, sub_ms_bits=16)
    assert times.tolist() == np.array(converter.convert(day, ms, us), dtype="datetime64[ns]").astype(np.int64).tolist()

    return [
        Case(
            "CTIM XTCE load",
            "bitloom",
            {
                "bitloom": lambda: xtce.load(ctim_xml),
                "space_packet_parser": lambda: XtcePacketDefinition.from_xtce(
                    io.BytesIO(ctim_xml), root_container_name="CCSDSTelemetryPacket"),
            },
            goal="space_packet_parser 1.0x or more",
            rounds=3,
        ),
        Case(
            "JPSS decode, 7,200 packets",
            "bitloom",
            {"bitloom": lambda: jpss.decode(jpss_data), "space_packet_parser": lambda: _spp_decode(jpss_spp, jpss_data)},
            goal="space_packet_parser 300x or more",
            rounds=3,
        ),
        Case(
            "CTIM decode, 1,499 packets",
            "bitloom",
            {"bitloom": lambda: ctim.decode(ctim_data), "space_packet_parser": lambda: _spp_decode(ctim_spp, ctim_data)},
            goal="space_packet_parser 300x or more",
            rounds=3,
        ),
        Case(
            "CDS times of 7,200 JPSS packets",
            "bitloom",
            {
                "bitloom": lambda: timecode.cds(day, ms, us, sub_ms_bits=16),
                "ccsdspy DatetimeConverter": lambda: converter.convert(day, ms, us),
            },
            goal="ccsdspy 500x or more",
            rounds=5,
        ),
    ]
