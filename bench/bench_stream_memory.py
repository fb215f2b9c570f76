"""Memory of a 2 GiB packet stream decoded in batches: PacketStream.decode_chunks over chunks
made on the fly (a 16 MiB block of mixed packets, sent again and again), in a process of its
own whose peak resident size is read when it ends. Measured, not timed: its row goes to the
table of measures."""

from __future__ import annotations

import json
import subprocess
import sys

TOTAL = 2 << 30
BATCH = 16 << 20

CHILD = r"""
import json, resource, sys
import numpy as np
from bitloom_layout import PacketStream, PacketType

total, batch = int(sys.argv[1]), int(sys.argv[2])
U = "unsigned"
header = [{"name": n, "encoding": U, "bits": b} for n, b in
          [("version", 3), ("packet_type", 1), ("secondary_header", 1), ("apid", 11),
           ("sequence_flags", 2), ("sequence_count", 14), ("data_length", 16)]]
sizes = {1: 12, 20: 64, 32: 262, 41: 1018}
types = [PacketType(f"apid{a}", [*header, {"name": "data", "encoding": "binary", "bits": 8 * (s - 6)}],
                    {"apid": a}) for a, s in sizes.items()]
types[1] = PacketType("apid20", [*header, *[{"name": f"v{i}", "encoding": "twos_complement", "bits": 16}
                                            for i in range(29)]], {"apid": 20})
rng = np.random.default_rng(7)
block, counts = bytearray(), {a: 0 for a in sizes}
payload = rng.bytes(1024)
while len(block) < batch:
    apid = int(rng.choice(list(sizes)))
    body = sizes[apid] - 6
    counts[apid] = (counts[apid] + 1) % 16384
    block += ((0x0800 | apid) << 32 | (0xC000 | counts[apid]) << 16 | (body - 1)).to_bytes(6, "big")
    block += payload[:body]
block = bytes(block)

def chunks():
    sent = 0
    while sent < total:
        yield block
        sent += len(block)

with open("/proc/self/statm") as statm:
    before = int(statm.read().split()[1]) * resource.getpagesize() // 1024
packets = 0
for result in PacketStream(types).decode_chunks(chunks(), batch_bytes=batch):
    packets += len(result.packets["offset"])
# The peak of this process's own memory: VmHWM, not getrusage's ru_maxrss, which on Linux keeps
# the resident size of the parent this process was forked from (its memory before exec).
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"packets": packets, "bytes": (total + len(block) - 1) // len(block) * len(block),
                  "before": before, "peak": peak}))
"""


def cases() -> list:
    return []


def measures() -> list[tuple[str, str, str]]:
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(TOTAL), str(BATCH)], capture_output=True, text=True, check=True
    )
    seen = json.loads(done.stdout)
    return [
        (
            f"peak RSS decoding {seen['bytes'] / 2**30:.1f} GiB ({seen['packets']:,} packets) in "
            f"{BATCH >> 20} MiB batches",
            f"{seen['peak'] / 1024:.0f} MB ({seen['before'] / 1024:.0f} MB before decoding)",
            "< 200 MB",
        )
    ]
