"""``python -m bitloom_layout.xtce``: the bitloom-xtce command."""

import sys

from bitloom_layout.xtce._cli import main

if __name__ == "__main__":
    sys.exit(main())
