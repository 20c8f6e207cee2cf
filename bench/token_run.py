#!/usr/bin/env python3
"""One section of scripts/bench for a token amount of work, as the tests run it.

Runs bench/run_bench.py for the given sections with one short repetition and
small counts, then checks that it ran: no section failed, and every row of our
own programs (and of the ceilings, which need only the load tool) has figures.
A peer program that could not take part is only reported. Nothing here judges
a figure.

  token_run.py --binary PELKO_PROXY --net-tool BENCH_NET --out DIR SECTION...
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

# One repetition, short runs, few tunnels: enough to pass every step once.
TOKEN = ["--reps", "1", "--seconds", "0.3", "--wrk-seconds", "1", "--wrk-connections", "8", "--latency-count", "20",
         "--latency-reps", "1", "--idle-tunnels", "20", "--stalled-tunnels", "5", "--fairness-seconds", "3", "--workers", "3"]

# Rows of other programs; they may be missing or refuse a step (microsocks has
# no UDP ASSOCIATE) without failing the run.
PEERS = ("tinyproxy", "squid", "dante-server", "microsocks", "ss-local", "socat")


def is_peer(label: str) -> bool:
    return label.split(",")[0].split(" ")[0] in PEERS


def problems(doc: dict) -> list[str]:
    out = [f"section {name} failed: {err}" for name, err in doc["results"].get("failed_sections", {}).items()]
    for name, section in doc["results"].items():
        if not isinstance(section, dict) or "tests" not in section:
            continue
        labels = section["candidates"]
        for test, by_cand in section["tests"].items():
            for key, slot in by_cand.items():
                if is_peer(labels.get(key, key)):
                    if "error" in slot:
                        print(f"note: {name} / {test} / {labels[key]}: {slot['error']}")
                    continue
                if "error" in slot or not slot.get("runs"):
                    out.append(f"{name} / {test} / {labels.get(key, key)}: {slot.get('error', 'no figures')}")
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--net-tool", required=True)
    ap.add_argument("--out", required=True, help="folder for this run's latest.json and latest.txt")
    ap.add_argument("sections", nargs="+")
    args = ap.parse_args()
    out = Path(args.out)
    (out / "latest.json").unlink(missing_ok=True)
    run = subprocess.run([sys.executable, str(HERE / "run_bench.py"), "--binary", args.binary,
                          "--net-tool", args.net_tool, "--out", str(out), "--sections", *args.sections, *TOKEN])
    if run.returncode != 0:
        print(f"token_run: run_bench.py exited with {run.returncode}", file=sys.stderr)
        return 1
    try:
        doc = json.loads((out / "latest.json").read_text())
    except (OSError, ValueError) as e:
        print(f"token_run: no readable results: {e}", file=sys.stderr)
        return 1
    found = problems(doc)
    for p in found:
        print(f"token_run: {p}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
