# Type stubs of bitloom_layout.timecode.
from typing import Any

import numpy as np

LEAP_SECONDS: tuple[tuple[str, int], ...]

def epoch(value: Any) -> np.datetime64: ...
def tai_to_utc(tai: np.ndarray) -> np.ndarray: ...
def fraction_ns(fine: Any, octets: int) -> np.ndarray: ...
def cuc(coarse: Any, fine: Any = None, *, fine_octets: int = 0, epoch: Any = "tai", utc: bool = False) -> np.ndarray: ...
def cds(
    day: Any, ms: Any, sub_ms: Any = None, *, sub_ms_bits: int = 0, epoch: Any = "tai", utc: bool = False
) -> np.ndarray: ...
def cuc_bytes(
    data: Any,
    *,
    coarse_octets: int = 4,
    fine_octets: int = 2,
    p_field: bool = False,
    epoch: Any = "tai",
    utc: bool = False,
) -> np.ndarray: ...
def cds_bytes(data: Any, *, day_bits: int = 16, sub_ms_bits: int = 0, epoch: Any = "tai", utc: bool = False) -> np.ndarray: ...
def scaled(
    raw: Any, scale: float | str, offset: float | str = 0, *, epoch: Any = "tai", utc: bool = False
) -> np.ndarray: ...
