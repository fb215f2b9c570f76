"""The bitloom-xtce command, in process and once as a subprocess."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

from bitloom_layout import xtce
from bitloom_layout.xtce._cli import main
from test_xtce import ENGINEERING, VARIABLE, eng_body, packet

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")


@pytest.fixture
def files(tmp_path):
    definition = tmp_path / "def.xml"
    definition.write_text(ENGINEERING)
    first = packet(7, eng_body(1, 4, 15, 3, 7, 1, 0, 1500, range(6)))
    second = packet(7, eng_body(2, 0, 5, 11, 7, 6, 9, 0, range(6, 12)), count=3)
    archive = tmp_path / "a.bin"
    archive.write_bytes(first + packet(99, b"\0\0") + second + first[:9])
    return definition, archive, tmp_path / "out"


def test_decode_writes_parquet_equal_to_the_tables_and_a_report(files, capsys):
    definition, archive, out = files
    assert main(["decode", str(definition), str(archive), "-o", str(out), "--batch-bytes", "40"]) == 0
    table = xtce.load(definition).decode(archive.read_bytes())["Eng"]
    frame = pd.read_parquet(out / "Eng.parquet")
    assert frame["archive"].tolist() == [0, 0]
    for name, column in table.items():
        if not isinstance(column, np.ndarray):  # an enumeration's labels, a categorical
            assert frame[name].tolist() == column.to_pylist(), name
        elif column.ndim == 1:
            np.testing.assert_array_equal(frame[name].to_numpy(), column, err_msg=name)
        else:
            back = np.array([np.stack(row).tolist() for row in frame[name]])
            np.testing.assert_array_equal(back, column, err_msg=name)
    assert frame["state" + xtce.ENGINEERING].dtype == "category"
    report = json.loads((out / "report.json").read_text())
    (entry,) = report["archives"]
    assert entry["counts"] == {"Eng": 2}
    assert [issue["kind"] for issue in entry["issues"]] == ["no type", "truncated"]
    assert entry["gaps"][0]["expected"] == 1 and entry["gaps"][0]["found"] == 3
    assert entry["tail"]["available"] == 9
    assert capsys.readouterr().err == ""  # no bar when stderr is not a terminal


def test_variable_size_columns_go_to_parquet_as_arrow_lists_and_strings(tmp_path):
    definition = tmp_path / "var.xml"
    definition.write_text(VARIABLE)
    bodies = [bytes([n]) + b"hi\0" + bytes([3]) + b"abc" + b"xy"[:n] + bytes(2 * n + 1) + bytes(range(n)) + b"\x09"
              for n in (2, 0, 1)]
    archive = tmp_path / "v.bin"
    archive.write_bytes(b"".join(packet(4, body, count=k) for k, body in enumerate(bodies)))
    assert main(["decode", str(definition), str(archive), "-o", str(tmp_path / "out")]) == 0
    frame = pd.read_parquet(tmp_path / "out" / "Var.parquet")
    table = xtce.load(definition).decode(archive.read_bytes())["Var"]
    assert frame["d"].tolist() == table["d"].to_pylist() == ["xy", "", "x"]
    assert [list(row) for row in frame["list"]] == table["list"].to_pylist() == [[0, 1], [], [0]]


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["decode", "{definition}", "{archive}"], 2, "-o/--output"),
        (["frobnicate"], 2, "invalid choice"),
        (["decode", "{definition}", "{archive}", "-o", "{out}", "--strict"], 1, "no type matches"),
        (["decode", "{definition}", "{out}/missing", "-o", "{out}"], 1, "No such file"),
        (["describe", "{archive}"], 1, "not well-formed"),
    ],
)
def test_errors_and_exit_status(files, capsys, argv, status, message):
    definition, archive, out = files
    argv = [part.format(definition=definition, archive=archive, out=out) for part in argv]
    if status == 2:
        with pytest.raises(SystemExit) as exit_:
            main(argv)
        assert exit_.value.code == 2
    else:
        assert main(argv) == status
    assert message in capsys.readouterr().err


def test_describe_and_module_entry_point(files):
    definition, _, _ = files
    done = subprocess.run([sys.executable, "-m", "bitloom_layout.xtce", "describe", str(definition)],
                          capture_output=True, text=True, check=True)
    assert "Eng: 30 bytes, 22 fields, where APID == 7, VERSION == 0" in done.stdout
    assert "  grid[1][2]: unsigned, 16 bits" in done.stdout
    assert "+---------------+" in done.stdout  # the bit map
