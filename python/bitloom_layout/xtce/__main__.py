"""``python -m bitloom_layout.xtce``: the bitloom-xtce command."""

import sys

from bitloom_layout.xtce._cli import main

sys.exit(main())
