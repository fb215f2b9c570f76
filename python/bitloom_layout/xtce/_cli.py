"""The ``bitloom-xtce`` command: decode archives with an XTCE definition into Parquet files, or
describe a definition.

    bitloom-xtce decode DEFINITION.xml ARCHIVE... -o OUTDIR [--progress] [--strict]
    bitloom-xtce describe DEFINITION.xml

Exit status: 0 done, 1 a definition or archive that cannot be read or decoded, 2 a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TextIO

import numpy as np

from bitloom_layout.xtce._definition import XtceDefinition, load
from bitloom_layout.xtce._xml import XtceError


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="bitloom-xtce", description="Decode CCSDS packet archives with an XTCE definition."
    )
    commands = parser.add_subparsers(dest="command", required=True)
    decode = commands.add_parser(
        "decode", help="decode archives into one Parquet file per packet type and an integrity report"
    )
    decode.add_argument("definition", help="the XTCE file")
    decode.add_argument("archives", nargs="+", help="archives of CCSDS space packets")
    decode.add_argument("-o", "--output", required=True, help="the folder to write (created if missing)")
    decode.add_argument("--progress", action="store_true", help="show a progress bar even when stderr is not a terminal")
    decode.add_argument("--strict", action="store_true", help="stop at the first bad packet (exit status 1)")
    decode.add_argument("--batch-bytes", type=int, default=1 << 24, help="bytes decoded at a time (default 16 MiB)")
    describe = commands.add_parser("describe", help="print the packet types, their fields, sizes and bit maps")
    describe.add_argument("definition", help="the XTCE file")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        definition = load(arguments.definition)
        if arguments.command == "describe":
            describe(definition, sys.stdout)
            return 0
        if arguments.batch_bytes < 1:
            print("bitloom-xtce: --batch-bytes must be at least 1", file=sys.stderr)
            return 2
        progress = arguments.progress or sys.stderr.isatty()
        decode(definition, arguments.archives, Path(arguments.output), strict=arguments.strict,
               progress=progress, batch_bytes=arguments.batch_bytes)
    except BrokenPipeError:
        # The reader went away (`describe ... | head`): stop quietly, as Unix tools do.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (XtceError, OSError, ValueError, TypeError) as error:
        print(f"bitloom-xtce: {error}", file=sys.stderr)
        return 1
    return 0


def describe(definition: XtceDefinition, out: TextIO) -> None:
    print(f"{definition.name}: {len(definition.types)} packet types", file=out)
    for packet_type in definition.types:
        layout = packet_type.layout
        conditions = ", ".join(f"{field} {_shown(value)}" for field, value in packet_type.conditions)
        print(f"\n{packet_type.name}: {layout.size_bytes} bytes, {len(layout.names)} fields, where {conditions or 'always'}",
              file=out)
        for field in layout.fields:
            order = "" if field.get("byte_order", "big") == "big" else f" {field['byte_order']}"
            print(f"  {field['name']}: {field['encoding']}, {field['bits']} bits{order}", file=out)
        print(layout.diagram(), file=out)


def _shown(value: Any) -> str:
    if isinstance(value, range):
        return f"in {value.start}..{value.stop - 1}"
    if isinstance(value, frozenset):
        return f"in {{{', '.join(map(str, sorted(value)))}}}"
    return f"== {value}"


def to_arrow(table: dict[str, Any]) -> Any:
    """A decoded table as a pyarrow Table: 2-D uint8 columns (binary fields) as fixed-size
    binary, other multi-dimensional ones as nested fixed-size lists, the Arrow columns of
    variable-size fields as they are."""
    import pyarrow as pa  # type: ignore[import-untyped]

    arrays = {}
    for name, column in table.items():
        if isinstance(column, (pa.Array, pa.ChunkedArray)):
            arrays[name] = column
        elif column.ndim == 1:
            arrays[name] = pa.array(column)
        elif column.ndim == 2 and column.dtype == np.uint8 and not name.endswith("]"):
            width = column.shape[1]
            data = pa.py_buffer(np.ascontiguousarray(column).tobytes())
            arrays[name] = pa.FixedSizeBinaryArray.from_buffers(pa.binary(width), len(column), [None, data])
        else:
            flat: Any = pa.array(np.ascontiguousarray(column).reshape(-1))
            for size in reversed(column.shape[1:]):
                flat = pa.FixedSizeListArray.from_arrays(flat, size)
            arrays[name] = flat
    return pa.table(arrays)


class _Progress:
    """A bar on stderr over the archives' total bytes."""

    def __init__(self, total: int, shown: bool) -> None:
        self.total, self.done, self.shown = max(total, 1), 0, shown

    def advance(self, count: int) -> None:
        self.done += count
        if self.shown:
            share = min(self.done / self.total, 1.0)
            bar = "#" * int(share * 40)
            print(f"\r[{bar:<40}] {share:6.1%} {self.done / 1e6:.1f}/{self.total / 1e6:.1f} MB",
                  end="", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.shown:
            print(file=sys.stderr, flush=True)


def decode(definition: XtceDefinition, archives: Sequence[str], output: Path, *, strict: bool = False,
           progress: bool = False, batch_bytes: int = 1 << 24) -> dict[str, Any]:
    """Decodes the archives into ``<type>.parquet`` files (the types with packets; a column
    ``archive`` gives each packet's archive, by its index in the report) and
    ``report.json``; returns the report."""
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    output.mkdir(parents=True, exist_ok=True)
    writers: dict[str, Any] = {}
    bar = _Progress(sum(os.path.getsize(path) for path in archives), progress)
    report: dict[str, Any] = {"definition": definition.name, "archives": []}
    try:
        for index, path in enumerate(archives):
            entry: dict[str, Any] = {"path": str(path), "packets": 0, "counts": {}, "issues": [], "gaps": [], "tail": None}
            report["archives"].append(entry)
            for batch in definition.decode_chunks(path, batch_bytes=batch_bytes, strict=strict):
                entry["packets"] += len(batch.packets["offset"])
                for name, table in batch.tables.items():
                    rows = len(table["offset"])
                    if not rows:
                        continue
                    entry["counts"][name] = entry["counts"].get(name, 0) + rows
                    arrow = to_arrow({"archive": np.full(rows, index, dtype=np.uint32), **table})
                    if name not in writers:
                        writers[name] = pq.ParquetWriter(output / f"{name}.parquet", arrow.schema)
                    writers[name].write_table(arrow)
                entry["issues"].extend(_rows(batch.issues))
                entry["gaps"].extend(_rows(batch.gaps))
                if batch.tail is not None:
                    entry["tail"] = batch.tail._asdict()
                bar.advance(int(batch.packets["size"].sum()) if len(batch.packets["size"]) else 0)
    finally:
        for writer in writers.values():
            writer.close()
        bar.close()
    with open(output / "report.json", "w") as file:
        json.dump(report, file, indent=1)
    return report


def _rows(table: dict[str, np.ndarray]) -> list[dict[str, Any]]:
    names = list(table)
    columns = [table[name].tolist() for name in names]
    return [dict(zip(names, values)) for values in zip(*columns)]


if __name__ == "__main__":
    sys.exit(main())
