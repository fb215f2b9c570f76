"""Small hand-written XTCE documents: the constructs the real archives do not use, the values
worked out by hand, hostile documents refused, unsupported constructs named with their line."""

from __future__ import annotations

import io
import pickle
import struct

import numpy as np
import pytest

from bitloom_layout import timecode, xtce

NS = 'xmlns="http://www.omg.org/spec/XTCE/20180204"'
HEADER = """
      <IntegerParameterType name="U3"><IntegerDataEncoding sizeInBits="3"/></IntegerParameterType>
      <IntegerParameterType name="U1"><IntegerDataEncoding sizeInBits="1"/></IntegerParameterType>
      <IntegerParameterType name="U11"><IntegerDataEncoding sizeInBits="11"/></IntegerParameterType>
      <IntegerParameterType name="U2"><IntegerDataEncoding sizeInBits="2"/></IntegerParameterType>
      <IntegerParameterType name="U14"><IntegerDataEncoding sizeInBits="14"/></IntegerParameterType>
      <IntegerParameterType name="U16"><IntegerDataEncoding sizeInBits="16"/></IntegerParameterType>
"""
HEADER_PARAMETERS = """
      <Parameter name="VERSION" parameterTypeRef="U3"/><Parameter name="TYPE" parameterTypeRef="U1"/>
      <Parameter name="SHF" parameterTypeRef="U1"/><Parameter name="APID" parameterTypeRef="U11"/>
      <Parameter name="FLAGS" parameterTypeRef="U2"/><Parameter name="COUNT" parameterTypeRef="U14"/>
      <Parameter name="LENGTH" parameterTypeRef="U16"/>
"""
HEADER_ENTRIES = "".join(
    f'<ParameterRefEntry parameterRef="{name}"/>' for name in ("VERSION", "TYPE", "SHF", "APID", "FLAGS", "COUNT", "LENGTH")
)


def document(types: str, parameters: str, containers: str, ns: str = NS) -> str:
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<SpaceSystem name="test" {ns}>
  <TelemetryMetaData>
    <ParameterTypeSet>{HEADER}{types}</ParameterTypeSet>
    <ParameterSet>{HEADER_PARAMETERS}{parameters}</ParameterSet>
    <ContainerSet>
      <SequenceContainer name="Packet" abstract="true"><EntryList>{HEADER_ENTRIES}</EntryList></SequenceContainer>
      {containers}
    </ContainerSet>
  </TelemetryMetaData>
</SpaceSystem>"""


def packet(apid: int, body: bytes, count: int = 0) -> bytes:
    return struct.pack(">HHH", 0x0800 | apid, 0xC000 | count, len(body) - 1) + body


def child(name: str, entries: str, criteria: str) -> str:
    return f"""<SequenceContainer name="{name}"><EntryList>{entries}</EntryList>
      <BaseContainer containerRef="Packet"><RestrictionCriteria>{criteria}</RestrictionCriteria></BaseContainer>
    </SequenceContainer>"""


FLOATS = document(
    """
    <FloatParameterType name="F1750"><FloatDataEncoding sizeInBits="32" encoding="MILSTD_1750A"/></FloatParameterType>
    <FloatParameterType name="FIBM"><FloatDataEncoding sizeInBits="32" encoding="IBM"/></FloatParameterType>
    <FloatParameterType name="FDEC"><FloatDataEncoding sizeInBits="32" encoding="DEC"/></FloatParameterType>
    <FloatParameterType name="FTI"><FloatDataEncoding sizeInBits="32" encoding="TI"/></FloatParameterType>
    <FloatParameterType name="FLE"><FloatDataEncoding sizeInBits="64" byteOrder="leastSignificantByteFirst"/></FloatParameterType>
    <IntegerParameterType name="BCD"><IntegerDataEncoding sizeInBits="16" encoding="packedBCD"/></IntegerParameterType>
    <IntegerParameterType name="SM"><IntegerDataEncoding sizeInBits="8" encoding="signMagnitude"/></IntegerParameterType>
    <IntegerParameterType name="OC"><IntegerDataEncoding sizeInBits="8" encoding="onesComplement"/></IntegerParameterType>
    <StringParameterType name="S4"><StringDataEncoding encoding="US-ASCII"><SizeInBits><Fixed><FixedValue>32</FixedValue></Fixed></SizeInBits></StringDataEncoding></StringParameterType>
    <BinaryParameterType name="B2"><BinaryDataEncoding><SizeInBits><FixedValue>16</FixedValue></SizeInBits></BinaryDataEncoding></BinaryParameterType>
    """,
    """
    <Parameter name="m" parameterTypeRef="F1750"/><Parameter name="i" parameterTypeRef="FIBM"/>
    <Parameter name="d" parameterTypeRef="FDEC"/><Parameter name="t" parameterTypeRef="FTI"/>
    <Parameter name="le" parameterTypeRef="FLE"/><Parameter name="bcd" parameterTypeRef="BCD"/>
    <Parameter name="sm" parameterTypeRef="SM"/><Parameter name="oc" parameterTypeRef="OC"/>
    <Parameter name="text" parameterTypeRef="S4"/><Parameter name="blob" parameterTypeRef="B2"/>
    """,
    child("Floats", "".join(f'<ParameterRefEntry parameterRef="{n}"/>' for n in
                            ("m", "i", "d", "t", "le", "bcd", "sm", "oc", "text", "blob")),
          '<Comparison parameterRef="APID" value="5"/>'),
)


def test_float_formats_integer_encodings_text_and_binary():
    body = (
        bytes.fromhex("40000001")  # MIL-STD-1750A 1.0: mantissa 0.5, exponent 1
        + bytes.fromhex("c276a000")  # IBM -118.625
        + bytes.fromhex("40800000")  # DEC F 1.0 in the format's own bit order: exponent 129, fraction 0
        + bytes.fromhex("00000000")  # TI 0x00000000 is 1.0 (exponent 0, mantissa 0)
        + struct.pack("<d", -2.5)
        + bytes.fromhex("1234")
        + bytes([0x85])  # sign-magnitude -5
        + bytes([0xFA])  # ones' complement -5
        + b"ABCD"
        + b"\x01\x02"
    )
    definition = xtce.load(FLOATS)
    table = definition.decode(packet(5, body))["Floats"]
    assert table["m"][0] == 1.0
    assert table["i"][0] == -118.625
    assert table["d"][0] == 1.0
    assert table["t"][0] == 1.0
    assert table["le"][0] == -2.5
    assert (table["bcd"][0], table["sm"][0], table["oc"][0]) == (1234, -5, -5)
    assert table["text"][0] == "ABCD"
    assert table["blob"][0].tolist() == [1, 2]


ENGINEERING = document(
    """
    <IntegerParameterType name="MODE_T"><IntegerDataEncoding sizeInBits="8"/></IntegerParameterType>
    <IntegerParameterType name="POLY"><IntegerDataEncoding sizeInBits="16">
      <DefaultCalibrator><PolynomialCalibrator><Term coefficient="-1.5" exponent="0"/><Term coefficient="0.5" exponent="1"/>
        <Term coefficient="0.25" exponent="2"/></PolynomialCalibrator></DefaultCalibrator></IntegerDataEncoding></IntegerParameterType>
    <IntegerParameterType name="STEP"><IntegerDataEncoding sizeInBits="8">
      <DefaultCalibrator><SplineCalibrator order="0"><SplinePoint raw="0" calibrated="10"/><SplinePoint raw="10" calibrated="20"/>
        <SplinePoint raw="20" calibrated="30"/></SplineCalibrator></DefaultCalibrator></IntegerDataEncoding></IntegerParameterType>
    <IntegerParameterType name="LINE"><IntegerDataEncoding sizeInBits="8">
      <DefaultCalibrator><SplineCalibrator order="1"><SplinePoint raw="0" calibrated="0"/><SplinePoint raw="10" calibrated="100"/>
        </SplineCalibrator></DefaultCalibrator></IntegerDataEncoding></IntegerParameterType>
    <IntegerParameterType name="CTX"><IntegerDataEncoding sizeInBits="8">
      <DefaultCalibrator><PolynomialCalibrator><Term coefficient="1" exponent="1"/></PolynomialCalibrator></DefaultCalibrator>
      <ContextCalibratorList><ContextCalibrator><ContextMatch><Comparison parameterRef="mode" value="2"/></ContextMatch>
        <Calibrator><PolynomialCalibrator><Term coefficient="100" exponent="1"/></PolynomialCalibrator></Calibrator>
      </ContextCalibrator></ContextCalibratorList></IntegerDataEncoding></IntegerParameterType>
    <EnumeratedParameterType name="STATE"><IntegerDataEncoding sizeInBits="8"/>
      <EnumerationList><Enumeration value="0" label="OFF"/><Enumeration value="1" label="ON"/>
        <Enumeration value="5" maxValue="9" label="FAULT"/></EnumerationList></EnumeratedParameterType>
    <BooleanParameterType name="FLAG"><IntegerDataEncoding sizeInBits="8"/></BooleanParameterType>
    <AbsoluteTimeParameterType name="TIME"><Encoding scale="0.001" offset="1"><IntegerDataEncoding sizeInBits="32"/></Encoding>
      <ReferenceTime><Epoch>UNIX</Epoch></ReferenceTime></AbsoluteTimeParameterType>
    <IntegerParameterType name="U8"><IntegerDataEncoding sizeInBits="8"/></IntegerParameterType>
    <ArrayParameterType name="GRID" arrayTypeRef="POLY"><DimensionList>
      <Dimension><StartingIndex><FixedValue>0</FixedValue></StartingIndex><EndingIndex><FixedValue>1</FixedValue></EndingIndex></Dimension>
      <Dimension><StartingIndex><FixedValue>0</FixedValue></StartingIndex><EndingIndex><FixedValue>2</FixedValue></EndingIndex></Dimension>
    </DimensionList></ArrayParameterType>
    """,
    """
    <Parameter name="mode" parameterTypeRef="MODE_T"/><Parameter name="poly" parameterTypeRef="POLY"/>
    <Parameter name="step" parameterTypeRef="STEP"/><Parameter name="line" parameterTypeRef="LINE"/>
    <Parameter name="ctx" parameterTypeRef="CTX"/><Parameter name="state" parameterTypeRef="STATE"/>
    <Parameter name="flag" parameterTypeRef="FLAG"/><Parameter name="time" parameterTypeRef="TIME"/>
    <Parameter name="grid" parameterTypeRef="GRID"/><Parameter name="tail" parameterTypeRef="U8"/>
    """,
    child("Eng", "".join(f'<ParameterRefEntry parameterRef="{n}"/>' for n in
                         ("mode", "poly", "step", "line", "ctx", "state", "flag", "time"))
          + '<ArrayParameterRefEntry parameterRef="grid"/>'
          + '<ParameterRefEntry parameterRef="tail"><LocationInContainerInBits referenceLocation="containerStart">'
            '<FixedValue>8</FixedValue></LocationInContainerInBits></ParameterRefEntry>',
          '<ComparisonList><Comparison parameterRef="APID" value="7"/><Comparison parameterRef="VERSION" value="0"/></ComparisonList>'),
)


def eng_body(mode, poly, step, line, ctx, state, flag, ms, grid=()):
    grid = list(grid)
    return (bytes([mode]) + struct.pack(">H", poly) + bytes([step, line, ctx, state, flag])
            + struct.pack(">I", ms) + struct.pack(f">{len(grid)}H", *grid))


def test_calibrators_enumerations_booleans_times_and_arrays():
    definition = xtce.load(ENGINEERING)
    stream = (packet(7, eng_body(1, 4, 15, 3, 7, 1, 0, 1500, range(6)))
              + packet(7, eng_body(2, 0, 25, 11, 7, 6, 9, 0, range(6, 12))))
    table = definition.decode(stream)["Eng"]
    e = xtce.ENGINEERING
    assert table["poly" + e].tolist() == [-1.5 + 2 + 4, -1.5]
    assert table["step" + e][0] == 20 and np.isnan(table["step" + e][1])  # 25 is beyond the last point
    assert table["line" + e][0] == 30 and np.isnan(table["line" + e][1])
    assert table["ctx" + e].tolist() == [7, 700]  # mode 2 selects the context calibrator
    assert table["state" + e].to_pylist() == ["ON", "FAULT"] and table["state"].tolist() == [1, 6]
    assert table["state" + e].type.value_type == "string"  # a categorical: the labels once
    assert table["flag" + e].tolist() == [False, True]
    expected = np.array(["1970-01-01T00:00:02.500", "1970-01-01T00:00:01"], dtype="datetime64[ns]")
    np.testing.assert_array_equal(table["time" + e], expected)
    assert table["grid"].shape == (2, 2, 3) and table["grid"][1, 1, 2] == 11
    assert table["grid" + e][0, 0, 1] == -1.5 + 0.5 + 0.25
    assert table["tail"].tolist() == [7, 7]  # the header's byte 1 (the APID's low byte), by containerStart


@pytest.mark.parametrize(
    "criteria, apids",
    [
        ('<Comparison parameterRef="APID" value="9" comparisonOperator="&gt;="/>', [9, 10]),
        ('<BooleanExpression><ORedConditions>'
         '<Condition><ParameterInstanceRef parameterRef="APID"/><ComparisonOperator>==</ComparisonOperator><Value>8</Value></Condition>'
         '<Condition><ParameterInstanceRef parameterRef="APID"/><ComparisonOperator>==</ComparisonOperator><Value>10</Value></Condition>'
         '</ORedConditions></BooleanExpression>', [8, 10]),
        ('<BooleanExpression><ANDedConditions>'
         '<Condition><ParameterInstanceRef parameterRef="APID"/><ComparisonOperator>&gt;</ComparisonOperator><Value>7</Value></Condition>'
         '<Condition><ParameterInstanceRef parameterRef="APID"/><ComparisonOperator>&lt;</ComparisonOperator><Value>10</Value></Condition>'
         '</ANDedConditions></BooleanExpression>', [8, 9]),
        ('<ComparisonList><Comparison parameterRef="APID" value="8" comparisonOperator="!="/>'
         '<Comparison parameterRef="APID" value="10" comparisonOperator="&lt;"/></ComparisonList>', [7, 9]),
    ],
)
def test_restriction_criteria_select_packets(criteria, apids):
    definition = xtce.load(document("", "", child("Sel", "", criteria)))
    stream = b"".join(packet(apid, b"\0") for apid in (7, 8, 9, 10))
    result = definition.decode(stream)
    no_type = result.issues["kind"] == "no type"
    assert (result["Sel"]["APID"].tolist(), int(no_type.sum())) == (apids, 4 - len(apids))


OPTIONAL = document(
    """
    <IntegerParameterType name="U8"><IntegerDataEncoding sizeInBits="8"/></IntegerParameterType>
    <EnumeratedParameterType name="STATE"><IntegerDataEncoding sizeInBits="8"/>
      <EnumerationList><Enumeration value="1" label="ON"/><Enumeration value="2" label="OFF"/></EnumerationList>
    </EnumeratedParameterType>
    <IntegerParameterType name="SCALED"><IntegerDataEncoding sizeInBits="16"><DefaultCalibrator><PolynomialCalibrator>
      <Term coefficient="0.5" exponent="1"/></PolynomialCalibrator></DefaultCalibrator></IntegerDataEncoding></IntegerParameterType>
    <StringParameterType name="NAME"><StringDataEncoding encoding="UTF-8"><SizeInBits><TerminationChar>00</TerminationChar>
      </SizeInBits></StringDataEncoding></StringParameterType>
    """,
    """
    <Parameter name="mode" parameterTypeRef="U8"/><Parameter name="state" parameterTypeRef="STATE"/>
    <Parameter name="volts" parameterTypeRef="SCALED"/><Parameter name="a" parameterTypeRef="U8"/>
    <Parameter name="b" parameterTypeRef="U8"/><Parameter name="end" parameterTypeRef="U8"/>
    <Parameter name="name" parameterTypeRef="NAME"/>
    """,
    """<SequenceContainer name="Pair"><EntryList><ParameterRefEntry parameterRef="a"/><ParameterRefEntry parameterRef="b"/>
       </EntryList></SequenceContainer>"""
    + child("Opt", '<ParameterRefEntry parameterRef="mode"/>'
                   '<ParameterRefEntry parameterRef="state"><IncludeCondition><Comparison parameterRef="mode" value="1"/>'
                   '</IncludeCondition></ParameterRefEntry>'
                   '<ParameterRefEntry parameterRef="volts"><IncludeCondition><ComparisonList>'
                   '<Comparison parameterRef="mode" value="0" comparisonOperator="!="/>'
                   '<Comparison parameterRef="mode" value="3" comparisonOperator="&lt;"/>'
                   '</ComparisonList></IncludeCondition></ParameterRefEntry>'
                   '<ContainerRefEntry containerRef="Pair"><IncludeCondition><Comparison parameterRef="mode" value="2"/>'
                   '</IncludeCondition></ContainerRefEntry>'
                   '<ParameterRefEntry parameterRef="end"/>', '<Comparison parameterRef="APID" value="5"/>')
    + child("Bad", '<ParameterRefEntry parameterRef="mode"/><ParameterRefEntry parameterRef="name"><IncludeCondition>'
                   '<Comparison parameterRef="mode" value="1"/></IncludeCondition></ParameterRefEntry>',
            '<Comparison parameterRef="APID" value="6"/>'),
)


def test_include_conditions_make_optional_entries():
    # mode 1: state and volts present; mode 2: volts and the pair; mode 0: none; mode 3: none
    bodies = [bytes([1, 1, 0x00, 0x0A, 9]), bytes([2, 0x00, 0x04, 5, 6, 9]), bytes([0, 9]), bytes([3, 9])]
    with pytest.raises(xtce.XtceError, match="<IncludeCondition> at line [0-9]+: an optional entry of variable size"):
        xtce.load(OPTIONAL)
    text = OPTIONAL[: OPTIONAL.index('<SequenceContainer name="Bad"')] + OPTIONAL[OPTIONAL.index("</ContainerSet>"):]
    definition = xtce.load(text)
    table = definition.decode(b"".join(packet(5, body, n) for n, body in enumerate(bodies))).table("Opt")
    e = ".eng"
    assert table["mode"].to_pylist() == [1, 2, 0, 3]
    assert table["state"].to_pylist() == [1, None, None, None]
    assert table["state" + e].to_pylist() == ["ON", None, None, None]
    assert table["volts"].to_pylist() == [10, 4, None, None]
    assert table["volts" + e].to_pylist() == [5.0, 2.0, None, None]
    assert (table["a"].to_pylist(), table["b"].to_pylist()) == ([None, 5, None, None], [None, 6, None, None])
    assert table["end"].to_pylist() == [9, 9, 9, 9]  # found after whatever was present


REPEATS = document(
    """
    <IntegerParameterType name="U8"><IntegerDataEncoding sizeInBits="8"/></IntegerParameterType>
    <IntegerParameterType name="S12"><IntegerDataEncoding sizeInBits="12" encoding="twosComplement"/></IntegerParameterType>
    <StringParameterType name="NAME"><StringDataEncoding encoding="UTF-8"><SizeInBits><TerminationChar>00</TerminationChar>
      </SizeInBits></StringDataEncoding></StringParameterType>
    """,
    """
    <Parameter name="n" parameterTypeRef="U8"/><Parameter name="v" parameterTypeRef="S12"/>
    <Parameter name="id" parameterTypeRef="U8"/><Parameter name="w" parameterTypeRef="U8"/>
    <Parameter name="end" parameterTypeRef="U8"/><Parameter name="name" parameterTypeRef="NAME"/>
    """,
    """<SequenceContainer name="Pair"><EntryList><ParameterRefEntry parameterRef="id"/><ParameterRefEntry parameterRef="w"/>
       </EntryList></SequenceContainer>"""
    + child("Rep", '<ParameterRefEntry parameterRef="n"/>'
                   '<ParameterRefEntry parameterRef="v"><RepeatEntry><Count><FixedValue>2</FixedValue></Count></RepeatEntry>'
                   '</ParameterRefEntry>'
                   '<ContainerRefEntry containerRef="Pair"><RepeatEntry><Count><DynamicValue>'
                   '<ParameterInstanceRef parameterRef="n"/><LinearAdjustment slope="2" intercept="-1"/></DynamicValue>'
                   '</Count><Offset><FixedValue>0</FixedValue></Offset></RepeatEntry></ContainerRefEntry>'
                   '<ParameterRefEntry parameterRef="end"/>', '<Comparison parameterRef="APID" value="5"/>'),
)


def test_repeated_entries_become_list_columns():
    bodies = [bytes([1]) + bytes.fromhex("fff001") + bytes([7, 8, 9]), bytes([2]) + bytes.fromhex("00afff") + bytes([1, 2, 3, 4, 5, 6, 9])]
    table = xtce.load(REPEATS).decode(b"".join(packet(5, body, n) for n, body in enumerate(bodies))).table("Rep")
    assert table["v"].to_pylist() == [[-1, 1], [10, -1]]
    assert table["Pair.id"].to_pylist() == [[7], [1, 3, 5]] and table["Pair.w"].to_pylist() == [[8], [2, 4, 6]]
    assert table["end"].to_pylist() == [9, 9]


@pytest.mark.parametrize(
    "entry, message",
    [
        ('<ParameterRefEntry parameterRef="v"><RepeatEntry><Count><FixedValue>2</FixedValue></Count>'
         '<Offset><FixedValue>4</FixedValue></Offset></RepeatEntry></ParameterRefEntry>', "<Offset> at line [0-9]+: a repeat with bits"),
        ('<ParameterRefEntry parameterRef="name"><RepeatEntry><Count><FixedValue>2</FixedValue></Count></RepeatEntry>'
         '</ParameterRefEntry>', "<RepeatEntry> at line [0-9]+: a repeated entry must be of fixed size"),
        ('<ParameterRefEntry parameterRef="v"><RepeatEntry><Count><DynamicValue><ParameterInstanceRef parameterRef="end"/>'
         '</DynamicValue></Count></RepeatEntry></ParameterRefEntry><ParameterRefEntry parameterRef="end"/>',
         "a size taken from 'end', a parameter not placed before it"),
    ],
)
def test_repeats_that_cannot_be_laid_out_are_refused(entry, message):
    text = REPEATS.replace('<ContainerRefEntry containerRef="Pair"><RepeatEntry>', entry + '<ContainerRefEntry containerRef="Pair"><RepeatEntry>')
    with pytest.raises(xtce.XtceError, match=message):
        xtce.load(text)


@pytest.mark.parametrize(
    "containers, message",
    [
        (child("X", '<ParameterRefEntry parameterRef="LENGTH"><IncludeCondition><Comparison parameterRef="APID" value="1"/>'
                    '</IncludeCondition><LocationInContainerInBits referenceLocation="containerStart"><FixedValue>0'
                    '</FixedValue></LocationInContainerInBits></ParameterRefEntry>', '<Comparison parameterRef="APID" value="1"/>'),
         "<IncludeCondition> at line [0-9]+: an optional entry at a given location"),
        (child("X", '<ParameterRefEntry parameterRef="APID"><IncludeCondition><Comparison parameterRef="nope" value="1"/>'
                    '</IncludeCondition></ParameterRefEntry>', '<Comparison parameterRef="APID" value="1"/>'),
         "<Comparison> at line [0-9]+: a condition on 'nope', a parameter the container does not hold"),
        (child("X", "", '<BooleanExpression><ORedConditions>'
                        '<Condition><ParameterInstanceRef parameterRef="APID"/><ComparisonOperator>==</ComparisonOperator><Value>1</Value></Condition>'
                        '<Condition><ParameterInstanceRef parameterRef="COUNT"/><ComparisonOperator>==</ComparisonOperator><Value>1</Value></Condition>'
                        '</ORedConditions></BooleanExpression>'), "different parameters"),
        (child("X", '<ParameterRefEntry parameterRef="nope"/>', '<Comparison parameterRef="APID" value="1"/>'),
         "unknown parameter 'nope'"),
        ('<SequenceContainer name="Y"><EntryList><RepeatEntry/></EntryList></SequenceContainer>', "<RepeatEntry> at line"),
    ],
)
def test_unsupported_constructs_name_element_and_line(containers, message):
    with pytest.raises(xtce.XtceError, match=message) as error:
        xtce.load(document("", "", containers))
    assert "line" in str(error.value)


@pytest.mark.parametrize("enabled", [True, False])
def test_loading_leaves_the_cyclic_collector_as_it_found_it(enabled):
    import gc

    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        xtce.load(FLOATS)
        assert gc.isenabled() is enabled
        with pytest.raises(xtce.XtceError):
            xtce.load(document("", "", '<SequenceContainer name="Y"><EntryList><RepeatEntry/></EntryList></SequenceContainer>'))
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("exponent", ["-1", "65"])
def test_polynomial_terms_of_no_usable_exponent_are_refused(exponent):
    types = ('<IntegerParameterType name="P"><IntegerDataEncoding sizeInBits="8"><DefaultCalibrator>'
             f'<PolynomialCalibrator><Term coefficient="1" exponent="{exponent}"/></PolynomialCalibrator>'
             '</DefaultCalibrator></IntegerDataEncoding></IntegerParameterType>')
    with pytest.raises(xtce.XtceError, match=f"^<Term> at line [0-9]+: a term.s exponent must be 0 to 64, not {exponent}$"):
        xtce.load(document(types, '<Parameter name="p" parameterTypeRef="P"/>',
                           child("X", '<ParameterRefEntry parameterRef="p"/>', '<Comparison parameterRef="APID" value="1"/>')))


HOSTILE = [
    ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]><SpaceSystem name="&x;"/>', "DTD"),
    ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
     '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>'
     '<SpaceSystem name="&d;"/>', "DTD"),
    ('<?xml version="1.0"?><!DOCTYPE s SYSTEM "http://example.invalid/x.dtd"><SpaceSystem name="s"/>', "DTD"),
    ("<SpaceSystem name='s'><TelemetryMetaData>", "not well-formed"),
]


@pytest.mark.parametrize("text, message", HOSTILE)
def test_hostile_documents_are_refused(text, message):
    with pytest.raises(xtce.XtceError, match=message):
        xtce.load(text)


def test_sources_namespaces_and_nested_systems(tmp_path):
    plain = document("", "", child("A", "", '<Comparison parameterRef="APID" value="3"/>'), ns="")
    prefixed = plain.replace("<SpaceSystem", "<x:SpaceSystem").replace('name="test" ', 'name="test" xmlns:x="http://www.omg.org/spec/XTCE/20180204" ')
    prefixed = prefixed.replace("</SpaceSystem>", "</x:SpaceSystem>")
    nested = plain.replace("<TelemetryMetaData>", '<SpaceSystem name="inner"><TelemetryMetaData>', 1).replace(
        "</TelemetryMetaData>", "</TelemetryMetaData></SpaceSystem>", 1)
    path = tmp_path / "a.xml"
    path.write_text(plain)
    sources = [plain, prefixed, nested, path, str(path), io.BytesIO(plain.encode()), io.StringIO(plain),
               document("", "", child("A", "", '<Comparison parameterRef="APID" value="3"/>'))]
    for source in sources:
        definition = xtce.load(source)
        assert [t.name for t in definition.types] == ["A"]
        assert definition.types[0].conditions[-1] == ("APID", 3)
    assert pickle.loads(pickle.dumps(definition)) == definition
    with pytest.raises(AttributeError):
        definition.stream = None


def test_long_packet_decoded_and_reported_short_one_kept():
    # The header and COUNT again (as COUNT#2): 62 bits, a packet of 8 bytes.
    definition = xtce.load(document("", "", child("A", '<ParameterRefEntry parameterRef="COUNT"/>',
                                                  '<Comparison parameterRef="APID" value="3"/>')))
    result = definition.decode(packet(3, b"\0\0\0") + packet(3, b"\0\0", count=1) + packet(3, b"\0"))
    assert result["A"]["COUNT"].tolist() == [0, 1]
    assert result.issues["kind"].tolist() == ["long", "size"]
    definition.decode(packet(3, b"\0\0\0"), strict=True)  # a long packet is not an error
    # A container of variable size: its packets longer than their fields are reported alike.
    types = ('<StringParameterType name="NAME"><StringDataEncoding encoding="UTF-8"><SizeInBits><TerminationChar>00'
             '</TerminationChar></SizeInBits></StringDataEncoding></StringParameterType>')
    definition = xtce.load(document(types, '<Parameter name="name" parameterTypeRef="NAME"/>',
                                    child("V", '<ParameterRefEntry parameterRef="name"/>',
                                          '<Comparison parameterRef="APID" value="3"/>')))
    result = definition.decode(packet(3, b"ab\0") + packet(3, b"c\0xyz"), strict=True)
    assert result["V"]["name"].to_pylist() == ["ab", "c"]
    assert result.issues["kind"].tolist() == ["long"] and result.issues["offset"].tolist() == [9]


# ---- time codes ----------------------------------------------------------------------------------


def test_cuc_fine_time_is_exact_to_the_nanosecond():
    # 2 fine octets: 0x8000 = half a second; 0x0001 = 15258.789... ns, rounds to 15259.
    times = timecode.cuc(np.array([0, 1]), np.array([0x8000, 0x0001]), fine_octets=2)
    expected = np.array(["1958-01-01T00:00:00.5", "1958-01-01T00:00:01.000015259"], dtype="datetime64[ns]")
    np.testing.assert_array_equal(times, expected)
    # 6 fine octets: 2**-48 s rounds to 0 ns, 2**47 + 1 units to 500000000 ns.
    six = timecode.fraction_ns(np.array([1, (1 << 47) + 1, (1 << 48) - 1]), 6)
    assert six.tolist() == [0, 500_000_000, 1_000_000_000]


@pytest.mark.parametrize(
    "row, kwargs, expected",
    [
        # implied P-field, 4 coarse + 2 fine octets, 1958 epoch
        (bytes.fromhex("0000000a4000"), {}, "1958-01-01T00:00:10.25"),
        # explicit P-field 0x1E: code id 1 (1958 TAI), 4 coarse octets, 2 fine
        (bytes.fromhex("1e0000000a4000"), {"p_field": True}, "1958-01-01T00:00:10.25"),
        # explicit P-field 0x2C: code id 2 (the given epoch), 4 coarse octets, no fine
        (bytes.fromhex("2c00000001"), {"p_field": True, "epoch": "unix"}, "1970-01-01T00:00:01"),
    ],
)
def test_cuc_bytes(row, kwargs, expected):
    data = np.frombuffer(row, dtype=np.uint8).reshape(1, -1)
    assert timecode.cuc_bytes(data, **kwargs)[0] == np.datetime64(expected, "ns")


def test_xtce_times_of_the_tai_epoch_on_either_scale():
    # Seconds since 1958 TAI: 2018-01-01 is 21915 days on, and the type adds an offset of 1 s.
    tai_seconds = ENGINEERING.replace("<Epoch>UNIX</Epoch>", "<Epoch>TAI</Epoch>").replace('scale="0.001"', 'scale="1"')
    stream = packet(7, eng_body(1, 0, 0, 0, 0, 0, 0, 21915 * 86400 + 36, range(6)))
    on_tai = xtce.load(tai_seconds).decode(stream)["Eng"]["time.eng"][0]
    on_utc = xtce.load(tai_seconds, utc=True).decode(stream)["Eng"]["time.eng"][0]
    assert on_tai == np.datetime64("2018-01-01T00:00:37", "ns")
    assert on_utc == np.datetime64("2018-01-01T00:00:00", "ns")  # TAI - UTC was 37 s


def test_cds_and_leap_seconds():
    # day 21915 after 1958 is 2018-01-01; 1 ms and 2 us into it.
    assert timecode.cds([21915], [1], [2], sub_ms_bits=16)[0] == np.datetime64("2018-01-01T00:00:00.001002", "ns")
    assert timecode.cds([0], [0], [1_499], sub_ms_bits=32)[0] == np.datetime64("1958-01-01T00:00:00.000000001", "ns")
    row = np.frombuffer(bytes.fromhex("0001" "00000001" "0002"), dtype=np.uint8).reshape(1, -1)
    assert timecode.cds_bytes(row, sub_ms_bits=16)[0] == np.datetime64("1958-01-02T00:00:00.001002", "ns")
    # 2018-01-01 TAI is 37 s ahead of UTC; GPS 18 s.
    tai = timecode.cds([21915], [37_000], utc=True)
    assert tai[0] == np.datetime64("2018-01-01T00:00:00", "ns")
    gps_seconds = (np.datetime64("2018-01-01T00:00:18") - np.datetime64("1980-01-06")).astype(np.int64)
    assert timecode.cuc([gps_seconds], epoch="gps", utc=True)[0] == np.datetime64("2018-01-01", "ns")
    with pytest.raises(ValueError, match="utc=True"):
        timecode.cuc([0], epoch="unix", utc=True)


# ---- variable-size entries -------------------------------------------------------------------------

VARIABLE = document(
    """
    <IntegerParameterType name="U8"><IntegerDataEncoding sizeInBits="8"/></IntegerParameterType>
    <StringParameterType name="ZTEXT"><StringDataEncoding encoding="US-ASCII"><Variable maxSizeInBits="256">
      <TerminationChar>00</TerminationChar></Variable></StringDataEncoding></StringParameterType>
    <StringParameterType name="LTEXT"><StringDataEncoding><Variable maxSizeInBits="256">
      <LeadingSize sizeInBitsOfSizeTag="8"/></Variable></StringDataEncoding></StringParameterType>
    <StringParameterType name="DTEXT"><StringDataEncoding><Variable maxSizeInBits="256"><DynamicValue>
      <ParameterInstanceRef parameterRef="n"/><LinearAdjustment slope="8" intercept="0"/></DynamicValue></Variable>
      </StringDataEncoding></StringParameterType>
    <BinaryParameterType name="DBLOB"><BinaryDataEncoding><SizeInBits><DynamicValue>
      <ParameterInstanceRef parameterRef="n"/><LinearAdjustment slope="16" intercept="8"/></DynamicValue></SizeInBits>
      </BinaryDataEncoding></BinaryParameterType>
    <ArrayParameterType name="LIST" arrayTypeRef="U8"><DimensionList><Dimension>
      <StartingIndex><FixedValue>0</FixedValue></StartingIndex>
      <EndingIndex><DynamicValue><ParameterInstanceRef parameterRef="n"/><LinearAdjustment slope="1" intercept="-1"/></DynamicValue></EndingIndex>
    </Dimension></DimensionList></ArrayParameterType>
    """,
    """
    <Parameter name="n" parameterTypeRef="U8"/><Parameter name="z" parameterTypeRef="ZTEXT"/>
    <Parameter name="l" parameterTypeRef="LTEXT"/><Parameter name="d" parameterTypeRef="DTEXT"/>
    <Parameter name="b" parameterTypeRef="DBLOB"/><Parameter name="list" parameterTypeRef="LIST"/>
    <Parameter name="after" parameterTypeRef="U8"/>
    """,
    child("Var", "".join(f'<ParameterRefEntry parameterRef="{n}"/>' for n in ("n", "z", "l", "d", "b"))
          + '<ArrayParameterRefEntry parameterRef="list"/><ParameterRefEntry parameterRef="after"/>',
          '<Comparison parameterRef="APID" value="4"/>'),
)


def test_variable_entries_map_onto_the_variable_field_keys():
    from bitloom_layout.xtce._containers import SpaceSystem, compile_container
    from bitloom_layout.xtce._xml import parse

    system = SpaceSystem(parse(VARIABLE))
    fields = compile_container(system, system.containers["Var"]).fields[7:]
    assert fields == [
        {"name": "n", "encoding": "unsigned", "bits": 8, "byte_order": "big"},
        {"name": "z", "encoding": "us-ascii", "byte_order": "big", "terminator": 0},
        {"name": "l", "encoding": "utf-8", "byte_order": "big", "length_bits": 8},
        {"name": "d", "encoding": "utf-8", "byte_order": "big", "bits": {"field": "n", "scale": 8, "bias": 0}},
        {"name": "b", "encoding": "binary", "bits": {"field": "n", "scale": 16, "bias": 8}},
        {"name": "list", "encoding": "unsigned", "bits": 8, "byte_order": "big", "count": "n"},
        {"name": "after", "encoding": "unsigned", "bits": 8, "byte_order": "big"},  # follows on: no offset_bits
    ]


def test_variable_entries_decode():
    n = 2
    body = bytes([n]) + b"hi\0" + bytes([3]) + b"abc" + b"xy" + bytes(2 * n + 1) + bytes([1, 2]) + bytes([9])
    table = xtce.load(VARIABLE).decode(packet(4, body))["Var"]
    assert [table[name].to_pylist() for name in ("z", "l", "d", "b")] == [["hi"], ["abc"], ["xy"], [bytes(5)]]
    assert table["list"].to_pylist() == [[1, 2]] and table["after"].tolist() == [9]


def test_engineering_values_equal_space_packet_parser():
    """The calibrators, labels and booleans of ENGINEERING as an independent decoder gives them
    (without what it lacks: arrays, a location from the container start, enumeration ranges)."""
    import re
    import warnings

    spp = pytest.importorskip("space_packet_parser")
    from space_packet_parser.xtce.definitions import XtcePacketDefinition

    plain = re.sub(r'<ArrayParameterType.*?</ArrayParameterType>|<Parameter name="grid"[^>]*>'
                   r'|<ArrayParameterRefEntry[^>]*>|<ParameterRefEntry parameterRef="tail">.*?</ParameterRefEntry>',
                   "", ENGINEERING, flags=re.S)
    oracle = XtcePacketDefinition.from_xtce(io.BytesIO(plain.encode()), root_container_name="Packet")
    stream = b"".join(
        packet(7, eng_body(mode, poly, step, line, 7, state, flag, ms))
        for mode, poly, step, line, state, flag, ms in [(1, 4, 15, 3, 1, 0, 1500), (2, 0, 5, 1, 5, 9, 0), (3, 999, 19, 9, 0, 1, 7)]
    )
    table = xtce.load(plain).decode(stream)["Eng"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        packets = [oracle.parse_bytes(raw) for raw in spp.ccsds_generator(stream)]
    for row, expected in enumerate(packets):
        for name in ("poly", "step", "line", "ctx", "state", "flag"):
            assert table[name][row] == expected[name].raw_value
            ours = table[name + xtce.ENGINEERING][row]
            assert getattr(ours, "as_py", lambda: ours)() == expected[name], (row, name)
        seconds = np.timedelta64(int(round(expected["time"] * 1e9)), "ns")
        assert table["time" + xtce.ENGINEERING][row] == np.datetime64("1970-01-01", "ns") + seconds


def test_chunks_after_a_bad_length_are_counted_not_kept():
    from bitloom_layout import Framing, StreamResult

    # Packets whose length field is their whole size: a value below the header's 6 bytes is a
    # bad length, after which nothing can be framed.
    framing = Framing(bias=0)
    definition = xtce.load(document("", "", child("A", "", '<Comparison parameterRef="APID" value="3"/>')), framing=framing)
    good = struct.pack(">HHH", 0x0803, 0xC000, 7) + b"\0"
    stream = good * 3 + struct.pack(">HHH", 0x0803, 0xC000, 2) + bytes(50)
    whole = definition.decode(stream)
    assert whole.tail.reason == "bad length" and whole.tail.available == 56
    pieces = [stream[i:i + 3] for i in range(0, len(stream), 3)]
    joined = StreamResult.concatenate(definition.decode_chunks(pieces, batch_bytes=8))
    assert joined.tail == whole.tail
    assert joined["A"]["offset"].tolist() == whole["A"]["offset"].tolist() == [0, 7, 14]
    assert joined.issues["size"].tolist() == whole.issues["size"].tolist()
