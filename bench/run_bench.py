#!/usr/bin/env python3
"""Benchmarks of pelko-proxy against peer programs, on loopback only.

Run through scripts/bench, which builds the Release binaries and starts this
script inside a fresh network namespace that has only `lo`. Every program is
started here with its configuration in a temporary folder and stopped by its
process id; every measurement runs against each program in turn (A B C A B C
...) and the table shows medians of those repetitions.

Figures only: nothing here passes or fails on a number.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import sys
from pathlib import Path

from harness.base import BenchError, log
from harness.report import ROOT, Report, machine_info
from harness.runner import Bench
from sections import ROWS, SECTIONS


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(ROOT / "build/release/bin/pelko-proxy"))
    ap.add_argument("--net-tool", default=str(ROOT / "build/release/bench/bench_net"))
    ap.add_argument("--reps", type=int, default=3, help="interleaved repetitions per measurement")
    ap.add_argument("--seconds", type=float, default=2.0, help="length of one throughput run")
    ap.add_argument("--cipher", default="aes-256-gcm", help="Shadowsocks cipher for both sides")
    ap.add_argument("--wrk-seconds", type=int, default=3)
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--wrk-connections", type=int, default=64)
    ap.add_argument("--latency-count", type=int, default=1000)
    ap.add_argument("--latency-reps", type=int, default=7,
                    help="repetitions of the set-up row (at least --reps)")
    ap.add_argument("--idle-tunnels", type=int, default=1000)
    ap.add_argument("--stalled-tunnels", type=int, default=100,
                    help="tunnels whose client stops reading in the memory section")
    ap.add_argument("--workers", type=int, default=100,
                    help="idle workers started one after another in the scale section (1000 for the full run)")
    ap.add_argument("--fairness-seconds", type=float, default=6.0, help="length of one fairness run")
    ap.add_argument("--sections", nargs="+", default=list(SECTIONS), choices=list(SECTIONS))
    ap.add_argument("--keep-temp", action="store_true", help="keep configurations and logs of the run")
    ap.add_argument("--out", default=str(ROOT / "bench/results"), help="folder for latest.json and latest.txt")
    args = ap.parse_args()

    for path in (args.binary, args.net_tool):
        if not os.access(path, os.X_OK):
            print(f"bench: {path} is missing; build it with scripts/build release", file=sys.stderr)
            return 1
    bench = Bench(args)

    def on_signal(signum, frame):  # noqa: ARG001
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    info = machine_info(bench.binary)
    try:
        bench.run(SECTIONS)
    except KeyboardInterrupt:
        log("interrupted; stopping everything")
        return 130
    except BenchError as e:
        log(f"cannot run: {e}")
        return 1
    finally:
        bench.cleanup()
    report = Report(bench, info, ROWS)
    text = report.build()
    print(text, end="")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "latest.txt").write_text(text)
    doc = {"machine": info,
           "settings": {k: v for k, v in vars(args).items() if k not in ("binary", "net_tool", "out")},
           "elapsed_seconds": round(bench.elapsed, 1),
           "results": bench.results, "medians": report.medians, "targets": report.targets}
    (out / "latest.json").write_text(json.dumps(doc, indent=1, sort_keys=False) + "\n")
    if args.keep_temp:
        log(f"temporary files kept in {bench.tmp}")
    else:
        shutil.rmtree(bench.tmp, ignore_errors=True)
    log(f"written {out / 'latest.txt'} and {out / 'latest.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
