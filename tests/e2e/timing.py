"""How long the tests wait for what a program shows or does."""

import os
import time

# Seconds that one wait may take at most.
WAIT_SECONDS = float(os.environ.get("BX_E2E_WAIT", "30"))


def poll(ready, seconds=WAIT_SECONDS, interval=0.1):
    """True as soon as READY() is, False when SECONDS ran out first."""
    deadline = time.monotonic() + seconds
    while True:
        if ready():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
