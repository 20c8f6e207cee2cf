"""Tunnel set-up latency: connect, handshake and first byte from the target,
one tunnel after another."""

from __future__ import annotations

from harness.base import log
from harness.report import fmt_ratio, get, na, summarize
from harness.runner import Candidate, start_candidates


def measure(bench) -> None:
    log("tunnel set-up latency")
    cands = [Candidate("direct", "no proxy (baseline)", "direct", None, ceiling=True)]
    specs = [
        ("pelko_http", "pelko-proxy, HTTP CONNECT", lambda: bench.worker("pelko_lat_http", [])),
        ("tinyproxy", "tinyproxy, HTTP CONNECT", lambda: bench.start_tinyproxy("tinyproxy-lat")),
        ("squid", "squid, HTTP CONNECT", lambda: bench.start_squid("squid-lat")),
        ("pelko_socks5", "pelko-proxy, SOCKS5",
         lambda: bench.worker("pelko_lat_socks5", ["--local-protocol", "socks5"])),
        ("dante", "dante-server, SOCKS5", lambda: bench.start_dante("dante-lat")),
        ("microsocks", "microsocks, SOCKS5", lambda: bench.start_microsocks("microsocks-lat")),
    ]
    started = start_candidates(specs, cands)
    for c in cands:
        bench.check(c)

    def run(c: Candidate, params: dict) -> dict:
        return bench.net(["latency", c.via, bench.target_addr(), "--count", str(bench.args.latency_count),
                          "--max-seconds", "5"], 30)

    # A run of one program takes well under a second, and its median moves
    # with where the scheduler happens to wake the client, so this row
    # takes more repetitions than the others.
    res = bench.interleave(cands, [("connect to first byte", {})], run, max(bench.args.reps, bench.args.latency_reps))
    for p in started:
        bench.stop(p)
    bench.results["setup_latency"] = {"candidates": {c.key: c.label for c in cands}, "tests": res}


def write(report) -> None:
    if "setup_latency" in report.b.results:
        table(report, report.b.results["setup_latency"])


def table(report, section: dict) -> None:
    labels = section["candidates"]
    p50, p99 = summarize(section, "p50_us"), summarize(section, "p99_us")
    report.medians["setup_latency"] = {"p50_us": p50, "p99_us": p99}
    groups = [["pelko_http", "tinyproxy", "squid"], ["pelko_socks5", "dante", "microsocks"]]
    report.out(f"### Tunnel set-up: connect, handshake and first byte from the target, one tunnel after another "
               f"(up to {report.b.args.latency_count} per run; medians of "
               f"{max(report.b.args.reps, report.b.args.latency_reps)} repetitions)")
    report.out()
    report.out("| program | p50 µs | p99 µs | p50 vs best peer | p99 vs best peer |")
    report.out("|---|---:|---:|---:|---:|")
    for test in section["tests"]:
        for key in labels:
            bad = na(p50[test][key])
            if bad:
                report.out(f"| {labels[key]} | {bad} | | | |")
                continue
            a, b = p50[test][key]["median"], p99[test][key]["median"]
            peers = report.peers_of(key, groups)
            r50 = r99 = "–"
            if key.startswith("pelko"):
                b50 = [p50[test][p]["median"] for p in peers if "median" in p50[test][p]]
                b99 = [p99[test][p]["median"] for p in peers if "median" in p99[test][p]]
                if b50:
                    r50 = f"{a / min(b50):.2f}x"
                if b99:
                    r99 = f"{b / min(b99):.2f}x"
            report.out(f"| {labels[key]} | {a:.0f} | {b:.0f} | {r50} | {r99} |")
    report.out()


def targets(report, add) -> None:
    sl = report.medians.get("setup_latency")
    if sl:
        t = "connect to first byte"
        for ours, peers, label in (("pelko_http", ("tinyproxy", "squid"), "CONNECT"),
                                   ("pelko_socks5", ("dante", "microsocks"), "SOCKS5")):
            v = get(sl, "p50_us", t, ours, "median")
            p = [x for x in (get(sl, "p50_us", t, k, "median") for k in peers) if x]
            add(f"{label} set-up p50 / best peer", "<= 0.8", fmt_ratio(v, min(p)) if v and p else "n/a")
