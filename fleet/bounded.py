"""Waits bounded in time: every loop of the fleet ends."""

import time


def wait_for(done, seconds, step=0.05):
    """True once done() holds, False after `seconds` without."""
    end = time.monotonic() + seconds
    while True:
        if done():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)
