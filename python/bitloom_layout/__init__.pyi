import os
from collections.abc import Iterable
from typing import Any

__all__: list[str]

def read_dask(
    paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    layout: Any,
    *,
    stride_bytes: int | None = None,
    blocksize: int | str = ...,
) -> Any: ...
