"""What every part of a benchmark run shares: its log line and the error that
marks a measurement as not taken."""

from __future__ import annotations

import sys
import time


def log(msg: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    """A measurement that could not be taken; its text goes into the table."""
