"""The Hypothesis settings of the whole suite, registered once.

No deadline and no too_slow health check: the first use of some strategies (text drawn for a
codec builds Hypothesis's codec tables) and a loaded machine both make single examples slow,
which says nothing about bitloom. A failure prints its reproduction blob, so that it can be
replayed with @reproduce_failure.
"""

from hypothesis import HealthCheck, settings

settings.register_profile(
    "bitloom",
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
    print_blob=True,
)
settings.load_profile("bitloom")
