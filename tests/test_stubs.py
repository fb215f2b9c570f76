"""The installed type stubs agree with the module's runtime signatures and document every function."""

import ast
import os
import pathlib
import subprocess
import sys

import pytest

import bitloom


def test_stubs_are_installed_beside_the_module():
    site = pathlib.Path(bitloom.__file__).parent
    assert (site / "bitloom.pyi").read_text() == (site / "bitloom-stubs" / "__init__.pyi").read_text()


@pytest.mark.parametrize(
    "module", ["bitloom", "bitloom_layout", "bitloom_layout._native", "bitloom_layout.timecode", "bitloom_layout.xtce"]
)
def test_stubtest_finds_no_drift(tmp_path, module):
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_function_is_documented_in_the_stubs_and_nowhere_else():
    site = pathlib.Path(bitloom.__file__).parent
    tree = ast.parse((site / "bitloom.pyi").read_text())
    documented = {node.name for node in tree.body if isinstance(node, ast.FunctionDef) and ast.get_docstring(node)}
    assert documented == set(bitloom.__all__)
    # Editors read the stubs; the functions themselves keep __doc__ None and their text signature.
    assert all(getattr(bitloom, name).__doc__ is None for name in bitloom.__all__)
