"""Tunnel throughput, DIRECT: our HTTP CONNECT and SOCKS5 workers against
tinyproxy, squid, dante and microsocks, beside plain loopback and a socat relay."""

from __future__ import annotations

from functools import partial

from harness.base import BenchError, log
from harness.net import free_port
from harness.report import fmt_ratio, get
from harness.runner import Candidate, start_candidates
from sections.flow import FLOW_TESTS, flow_run, flow_table


def measure(bench) -> None:
    log("tunnel throughput, DIRECT")
    cands = [Candidate("ceiling", "plain loopback (ceiling)", "direct", None, ceiling=True)]
    specs = [
        ("pelko_http", "pelko-proxy, HTTP CONNECT", lambda: bench.worker("pelko_http", [])),
        ("tinyproxy", "tinyproxy, HTTP CONNECT", bench.start_tinyproxy),
        ("squid", "squid, HTTP CONNECT", bench.start_squid),
        ("pelko_socks5", "pelko-proxy, SOCKS5",
         lambda: bench.worker("pelko_socks5", ["--local-protocol", "socks5"])),
        ("dante", "dante-server, SOCKS5", bench.start_dante),
        ("microsocks", "microsocks, SOCKS5", bench.start_microsocks),
    ]
    started = start_candidates(specs, cands)
    # Reference: a transparent copy relay with large buffers and no proxy protocol at all,
    # what a user-space relay reaches on this machine.
    try:
        port = free_port()
        p = bench.start("socat", ["socat", "-b1048576", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                  f"TCP:127.0.0.1:{bench.target_port}"], port)
        started.append(p)
        cands.append(Candidate("socat", "socat relay, 1 MiB buffer (reference: copy relay, no proxy protocol)",
                               "direct", p.pid, target=f"127.0.0.1:{port}"))
    except BenchError as e:
        log(f"socat: n/a ({e})")
    for c in cands:
        bench.check(c)
    res = bench.interleave(cands, FLOW_TESTS, partial(flow_run, bench))
    for p in started:
        bench.stop(p)
    bench.results["direct_tunnels"] = {"candidates": {c.key: c.label for c in cands}, "tests": res}


def write(report) -> None:
    r = report.b.results
    if "direct_tunnels" in r:
        flow_table(report, "Tunnel throughput, DIRECT", r["direct_tunnels"],
                   groups=[["pelko_http", "tinyproxy", "squid"], ["pelko_socks5", "dante", "microsocks"]])


def targets(report, add) -> None:
    dt = report.medians.get("Tunnel throughput, DIRECT")
    if dt:
        g, c = dt["gbit_per_s"], dt["cpu_s_per_gib"]
        for test in ("1 stream, download", "1 stream, upload"):
            for ours, peers in (("pelko_http", ["tinyproxy"]), ("pelko_socks5", ["dante", "microsocks"])):
                v = get(g, test, ours, "median")
                ceil = get(g, test, "ceiling", "median")
                pv = [get(g, test, p, "median") for p in peers if get(g, test, p, "median")]
                pc = [get(c, test, p, "median") for p in peers if get(c, test, p, "median")]
                oc = get(c, test, ours, "median")
                label = "HTTP CONNECT" if ours == "pelko_http" else "SOCKS5"
                add(f"{label} {test}: throughput / ceiling", ">= 0.7",
                    fmt_ratio(v, ceil) if v and ceil else "n/a")
                add(f"{label} {test}: throughput / best peer", ">= 1.5",
                    fmt_ratio(v, max(pv)) if v and pv else "n/a")
                add(f"{label} {test}: CPU per GiB / best peer", "<= 1.0",
                    fmt_ratio(oc, min(pc)) if oc and pc else "n/a")
