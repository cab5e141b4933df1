"""End-to-end tests: the real programs driven from outside, as a user drives them."""

import sys
from pathlib import Path

# The tests' shared helpers (tests/lib): the X server, Wine prefixes, runs with filed output.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
