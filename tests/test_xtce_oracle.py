"""The CTIM and JPSS archives decoded from their own XTCE files, every packet and parameter equal
to space_packet_parser's raw and derived values."""

from __future__ import annotations

import math
import os
import pickle
import warnings
from pathlib import Path

import numpy as np
import pytest

from bitloom_layout import xtce

DATA = Path(os.environ.get(
    "BITLOOM_PACKET_DATA",
    Path(__file__).resolve().parent.parent.parent / "shared" / "data" / "space_packet_parser"))
ARCHIVES = {
    "jpss": ("jpss/jpss1_geolocation_xtce_v1.xml", "jpss/J01_G011_LZ_2021-04-09T00-00-00Z_V01.DAT1", "CCSDSPacket"),
    "ctim": ("ctim/ctim_xtce_v1.xml", "ctim/ccsds_2021_155_14_39_51", "CCSDSTelemetryPacket"),
}


@pytest.fixture(scope="module", params=sorted(ARCHIVES))
def archive(request):
    """The archive's bytes, our definition and space_packet_parser's packets, parsed once."""
    spp = pytest.importorskip("space_packet_parser")
    from space_packet_parser.xtce.definitions import XtcePacketDefinition

    definition_name, archive_name, root = ARCHIVES[request.param]
    definition_path, archive_path = DATA / definition_name, DATA / archive_name
    if not archive_path.exists():
        pytest.skip(f"{archive_path} is not here (set BITLOOM_PACKET_DATA to the folder of the archives)")
    data = archive_path.read_bytes()
    oracle = XtcePacketDefinition.from_xtce(definition_path, root_container_name=root)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it warns of each packet longer than its container
        # Every packet (the oracle parses about 200 science packets of 1,000 parameters a
        # second: most of this module's time).
        packets = [(raw, oracle.parse_bytes(raw)) for raw in spp.ccsds_generator(data)]
    return data, xtce.load(definition_path), packets


def _same(ours, theirs) -> bool:
    if hasattr(ours, "as_py"):  # an Arrow value: an enumeration's label
        ours = ours.as_py()
    if isinstance(theirs, float) and math.isnan(theirs):
        return bool(np.isnan(ours))
    if isinstance(theirs, bytes):
        return bytes(np.asarray(ours, dtype=np.uint8)) == theirs
    return ours == theirs


def test_every_packet_equals_space_packet_parser(archive):
    data, definition, packets = archive
    result = definition.decode(data)
    assert not [kind for kind in result.issues["kind"].tolist() if kind != "long"]
    # Each packet's row in its type's table, by offset.
    rows = {}
    for name, table in result.tables.items():
        for row, offset in enumerate(table["offset"].tolist()):
            rows[offset] = (name, row)
    offset = 0
    checked = 0
    for raw, packet in packets:
        name, row = rows[offset]
        table = result.tables[name]
        last = {}
        for column in definition.columns(name):
            last[column.parameter] = column.name  # a parameter placed twice: the oracle keeps the last
        assert set(last) == set(packet), name
        for parameter, value in packet.items():
            column = last[parameter]
            ours_raw = table[column][row]
            assert _same(ours_raw, value.raw_value), (name, offset, parameter, ours_raw, value.raw_value)
            derived = table.get(column + xtce.ENGINEERING, table[column])[row]
            assert _same(derived, value), (name, offset, parameter, derived, value)
            checked += 1
        offset += len(raw)
    assert offset == len(data) and checked > len(packets)


def test_definition_pickles_and_decodes_the_same(archive):
    data, definition, _ = archive
    again = pickle.loads(pickle.dumps(definition))
    assert again == definition
    first, second = definition.decode(data), again.decode(data)
    for name, table in first.tables.items():
        for column, values in table.items():
            np.testing.assert_array_equal(second.tables[name][column], values)


def test_chunked_decode_equals_whole(archive):
    data, definition, _ = archive
    whole = definition.decode(data)
    batches = list(definition.decode_chunks([data[i:i + 777] for i in range(0, len(data), 777)], batch_bytes=5000))
    assert len(batches) > 1
    joined = xtce_concatenate(batches)
    for name, table in whole.tables.items():
        for column, values in table.items():
            np.testing.assert_array_equal(joined.tables[name][column], values)
    np.testing.assert_array_equal(joined.gaps["offset"], whole.gaps["offset"])
    np.testing.assert_array_equal(joined.issues["offset"], whole.issues["offset"])


def xtce_concatenate(batches):
    from bitloom_layout import StreamResult

    return StreamResult.concatenate(batches)
