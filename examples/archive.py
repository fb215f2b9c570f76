"""A day of housekeeping telemetry as an archive of several files, read back with Dask.

Writes the archive with Layout.pack_many (three instruments, each an APID, one packet every
second each, one file per six hours), reads it with read_dask on a local cluster of worker
processes, prints a summary per APID, writes the whole table to Parquet and draws two
parameters of one instrument over the day to a PNG.

    python examples/archive.py [output folder]        (needs: pip install 'bitloom[examples]')
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np

from bitloom_layout import Layout, read_dask

HOUSEKEEPING = Layout(
    [
        {"name": "version", "encoding": "unsigned", "bits": 3},
        {"name": "type", "encoding": "unsigned", "bits": 1},
        {"name": "secondary_header", "encoding": "unsigned", "bits": 1},
        {"name": "apid", "encoding": "unsigned", "bits": 11},
        {"name": "sequence_flags", "encoding": "unsigned", "bits": 2},
        {"name": "sequence_count", "encoding": "unsigned", "bits": 14},
        {"name": "packet_length", "encoding": "unsigned", "bits": 16},
        {"name": "board_temp", "encoding": "twos_complement", "bits": 16},  # centi-degrees C
        {"name": "bus_voltage", "encoding": "ieee754", "bits": 16},
        {"name": "battery_voltage", "encoding": "ieee754", "bits": 32},
        {"name": "sensor_temp", "encoding": "twos_complement", "bits": 12},
        {"name": "mode", "encoding": "unsigned", "bits": 4},
        {"name": "boot_count", "encoding": "packed_bcd", "bits": 16},
        {"name": "adc_word", "encoding": "unsigned", "bits": 12},
        {"name": "status_flags", "encoding": "unsigned", "bits": 4},
        {"name": "tag", "encoding": "us-ascii", "bits": 64},
    ]
)
APIDS = [0x123, 0x124, 0x125]
SECONDS = 24 * 3600
FILES = 4


def six_hours(part: int, rng: np.random.Generator) -> dict[str, object]:
    """The columns of one file: every second, one packet of each instrument."""
    seconds = np.repeat(np.arange(part * SECONDS // FILES, (part + 1) * SECONDS // FILES), 3)
    n = len(seconds)
    apid = np.tile(np.array(APIDS), n // 3)
    instrument = apid - APIDS[0]
    day = 2 * np.pi * seconds / SECONDS
    sunlit = np.sin(day) > -0.3
    return {
        "version": np.zeros(n, np.uint8),
        "type": np.zeros(n, np.uint8),
        "secondary_header": np.ones(n, np.uint8),
        "apid": apid,
        "sequence_flags": np.full(n, 3),
        "sequence_count": seconds % 16384,
        "packet_length": np.full(n, HOUSEKEEPING.size_bytes - 7),
        "board_temp": (2000 + 1500 * np.sin(day) + 300 * instrument + rng.normal(0, 40, n)).astype(np.int16),
        "bus_voltage": (3.3 + rng.normal(0, 0.01, n)).astype(np.float16),
        "battery_voltage": np.where(sunlit, 28.0 + 0.6 * np.sin(day), 26.5 - 0.4 * np.cos(day)).astype(np.float32),
        "sensor_temp": (-40 + 30 * np.sin(day + instrument)).astype(np.int16),
        "mode": np.where(sunlit, 5, 3),
        "boot_count": np.full(n, 4321),
        "adc_word": rng.integers(0, 4096, n),
        "status_flags": np.where(sunlit, 0b1010, 0b0010),
        "tag": [f"HK-{a:05X}" for a in apid],
    }


def write_archive(folder: pathlib.Path) -> list[pathlib.Path]:
    rng = np.random.default_rng(7)
    paths = []
    for part in range(FILES):
        path = folder / f"housekeeping-{part * 6:02d}h.bin"
        path.write_bytes(HOUSEKEEPING.pack_many(six_hours(part, rng)))
        paths.append(path)
    return paths


def main(folder: pathlib.Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from distributed import Client, LocalCluster

    folder.mkdir(parents=True, exist_ok=True)
    paths = write_archive(folder)
    size = sum(p.stat().st_size for p in paths)
    print(f"wrote {len(paths)} files, {size // HOUSEKEEPING.size_bytes} packets, {size} bytes")

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, Client(cluster):
        frame = read_dask(paths, HOUSEKEEPING, blocksize="1MiB")
        print(f"{frame.npartitions} partitions over {len(paths)} files")
        summary = (
            frame.groupby("apid")
            .agg(
                packets=("sequence_count", "count"),
                board_temp_min=("board_temp", "min"),
                board_temp_max=("board_temp", "max"),
                battery_mean=("battery_voltage", "mean"),
                mode_max=("mode", "max"),
            )
            .compute()
        )
        summary.index = [f"0x{apid:03X}" for apid in summary.index]
        print(summary.to_string())
        parquet = folder / "housekeeping.parquet"
        frame.to_parquet(parquet)
        print(f"wrote {parquet}")
        first = frame[frame.apid == APIDS[0]][["board_temp", "battery_voltage"]].compute()

    hours = np.arange(len(first)) / 3600  # one packet a second
    figure, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 5))
    top.plot(hours, first["board_temp"] / 100, linewidth=0.6)
    top.set_ylabel("board temperature (°C)")
    bottom.plot(hours, first["battery_voltage"], linewidth=0.8, color="tab:orange")
    bottom.set_ylabel("battery voltage (V)")
    bottom.set_xlabel("hours since the start of the day")
    top.set_title(f"APID 0x{APIDS[0]:03X}: housekeeping over one day")
    figure.tight_layout()
    png = folder / "housekeeping.png"
    figure.savefig(png, dpi=110)
    print(f"wrote {png}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "archive-out"))
