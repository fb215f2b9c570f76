"""The Hypothesis settings of the whole suite, registered once.

No deadline and no too_slow health check: the first use of some strategies (text drawn for a
codec builds Hypothesis's codec tables) and a loaded machine both make single examples slow,
which says nothing about bitloom. A failure prints its reproduction blob, so that it can be
replayed with @reproduce_failure.

CI (`.ci/run`, which sets BITLOOM_CI) draws the same examples on every run, so that what passed
on a fresh clone before a change landed passes in CI too; every other run draws new ones.
"""

import os

from hypothesis import HealthCheck, settings

settings.register_profile(
    "bitloom",
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    print_blob=True,
)
settings.register_profile("bitloom-ci", settings.get_profile("bitloom"), derandomize=True)
settings.load_profile("bitloom-ci" if os.environ.get("BITLOOM_CI") else "bitloom")
