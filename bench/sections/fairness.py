"""Fairness: new tunnels through the worker while one bulk download runs
through the same worker, or bypasses it."""

from __future__ import annotations

import json
import os
import subprocess
import time

from harness.base import BenchError, log
from harness.report import fmt_ratio, get, na, summarize
from harness.runner import Candidate


def measure(bench) -> None:
    """New-tunnel set-up through the worker while one bulk download runs through the same
    worker, beside the same bulk download bypassing the proxy (straight to the target), and
    with nothing else running."""
    secs = max(3.0, bench.args.fairness_seconds)
    log(f"fairness: new tunnels beside one bulk tunnel ({secs:g} s per run)")
    cands = [Candidate("idle", "nothing else running", "", None),
             Candidate("bypass", "beside one bulk download bypassing the proxy", "direct", None),
             Candidate("through", "beside one bulk download through the same worker", "", None)]
    try:
        w = bench.worker("pelko_fair", [])
        via = f"http://127.0.0.1:{w.port}"
        for c in cands:
            c.pid = w.pid
            if c.via == "":
                c.via = via
        bench.check(cands[0])
    except BenchError as e:
        w = None
        for c in cands:
            c.error = str(e)
    if w is not None and cands[0].error:
        for c in cands[1:]:
            c.error = cands[0].error

    def run(c: Candidate, params: dict) -> dict:
        flow = None
        if c.key != "idle":
            flow = subprocess.Popen([str(bench.net_tool), "flow", c.via, bench.target_addr(), "--streams", "1",
                                     "--seconds", f"{secs:g}", "--direction", "down"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)  # the bulk flow is under way before the first new tunnel
        try:
            res = bench.net(["latency", cands[0].via, bench.target_addr(), "--count", "100000",
                             "--max-seconds", f"{secs - 1.5:g}"], secs + 30)
        finally:
            if flow is not None:
                try:
                    out, err = flow.communicate(timeout=secs + 60)
                except subprocess.TimeoutExpired:
                    flow.kill()
                    out, err = flow.communicate()
        if flow is not None:
            if flow.returncode != 0:
                raise BenchError(f"bulk flow: {err.strip()[-200:]}")
            res["bulk_gbit_per_s"] = json.loads(out.strip().splitlines()[-1])["gbit_per_s"]
        return res

    res = bench.interleave(cands, [("new tunnels", {})], run)
    if w is not None:
        bench.stop(w)
    bench.results["fairness"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                 "seconds": secs, "workers": os.cpu_count()}


def write(report) -> None:
    if "fairness" in report.b.results:
        table(report, report.b.results["fairness"])


def table(report, section: dict) -> None:
    labels = section["candidates"]
    fields = ("p50_us", "p99_us", "max_us", "count", "bulk_gbit_per_s")
    m = {f: summarize(section, f) for f in fields}
    report.medians["fairness"] = m
    test = "new tunnels"
    report.out(f"### Fairness: new-tunnel set-up through the HTTP worker ({section.get('workers')} event-loop "
               f"threads) while one bulk download runs, {section['seconds']:g} s per run")
    report.out()
    report.out("Tunnels as in the set-up row, one after another through the worker; the bulk download is one "
               "bench_net stream, either through the same worker or straight to the target (bypassing the "
               "proxy). Two of the worker's threads accept, and a connection stays on the one that accepted it "
               "unless that thread serves more connections than the least busy one, so a new connection may "
               "land on the bulk tunnel's thread: the p99 shows those.")
    report.out()
    report.out("| new tunnels | tunnels | p50 µs | p99 µs | max µs | bulk Gbit/s | p99 vs bypassing |")
    report.out("|---|---:|---:|---:|---:|---:|---:|")
    base = m["p99_us"][test].get("bypass", {}).get("median")
    for key in labels:
        bad = na(m["p50_us"][test][key])
        if bad:
            report.out(f"| {labels[key]} | {bad} | | | | | |")
            continue
        g = {f: m[f][test][key].get("median") for f in fields}
        bulk = "–" if g["bulk_gbit_per_s"] is None else f"{g['bulk_gbit_per_s']:.2f}"
        ratio = f"{g['p99_us'] / base:.2f}x" if base and key == "through" else "–"
        report.out(f"| {labels[key]} | {g['count']:.0f} | {g['p50_us']:.0f} | {g['p99_us']:.0f} | "
                   f"{g['max_us']:.0f} | {bulk} | {ratio} |")
    report.out()


def targets(report, add) -> None:
    fa = report.medians.get("fairness")
    if fa:
        t = "new tunnels"
        v, b = get(fa, "p99_us", t, "through", "median"), get(fa, "p99_us", t, "bypass", "median")
        add("new-tunnel p99 beside one bulk tunnel (same worker) / bulk bypassing the proxy", "<= 1.5",
            f"{fmt_ratio(v, b)} ({v / 1000:.1f} ms vs {b / 1000:.1f} ms)" if v and b else "n/a")
