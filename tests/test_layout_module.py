"""The distribution's two top-level modules stay apart: importing bitloom loads no NumPy, and
bitloom_layout imports beside it."""

import subprocess
import sys


def test_bitloom_alone_does_not_import_numpy():
    code = (
        "import sys, bitloom\n"
        "assert 'numpy' not in sys.modules, 'bitloom imported numpy'\n"
        "import bitloom_layout._native\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
