"""Memory: idle SOCKS5 UDP associations."""

from __future__ import annotations

import socket
import time

from harness.base import BenchError, log
from harness.net import close_all, hold, socks5_udp_associate
from harness.processes import close_and_measure, fd_count, memory_kib
from harness.report import get
from harness.runner import Candidate


def measure(bench) -> None:
    """SOCKS5 UDP associations held idle: growth of RSS and descriptors per
    association over a fresh program's size (after one association opened
    and closed), and RSS 1 s after all were closed."""
    n = min(bench.args.idle_tunnels, 500)
    log(f"memory: {n} idle SOCKS5 UDP associations")
    specs = [
        ("pelko_socks5", "pelko-proxy, SOCKS5",
         # The namespace has only `lo`: DIRECT UDP is pinned to it.
         lambda: bench.worker("pelko_mem_udp", ["--local-protocol", "socks5"], {"PELKO_PROXY_ADAPTER": "lo"})),
        ("dante", "dante-server, SOCKS5", lambda: bench.start_dante("dante-udp", udp=True)),
        ("microsocks", "microsocks, SOCKS5", lambda: bench.start_microsocks("microsocks-udp")),
    ]
    cands = [Candidate(key, label, "socks5", None, ours=key.startswith("pelko")) for key, label, _ in specs]
    starters = {key: starter for key, _, starter in specs}

    def run(c: Candidate, params: dict) -> dict:
        p = starters[c.key]()
        held: list[socket.socket] = []
        try:
            socks5_udp_associate(p.port).close()
            time.sleep(0.3)
            (idle_rss, idle_anon), idle_fds = memory_kib(p.pid), fd_count(p.pid)
            stopped = hold(held, n, lambda: socks5_udp_associate(p.port))
            time.sleep(0.5)
            (busy_rss, busy_anon), busy_fds = memory_kib(p.pid), fd_count(p.pid)
            opened, after_rss = close_and_measure(held, p.pid)
        finally:
            close_all(held)
            bench.stop(p)
        if opened == 0:
            raise BenchError(f"no UDP association: {stopped}")
        return {"idle_rss_kib": idle_rss, "associations": opened, "stopped_by": stopped,
                "per_association_kib": (busy_rss - idle_rss) / opened,
                "anon_per_association_kib": (busy_anon - idle_anon) / opened,
                "fds_per_association": (busy_fds - idle_fds) / opened, "after_close_rss_kib": after_rss}

    res = bench.interleave(cands, [("udp idle", {})], run)
    bench.results["memory_udp"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                   "associations": n}


def write(report) -> None:
    if "memory_udp" in report.b.results:
        table(report, report.b.results["memory_udp"])


def table(report, section: dict) -> None:
    report.growth_table(
        section, "memory_udp", "udp idle",
        ("idle_rss_kib", "associations", "per_association_kib", "anon_per_association_kib",
         "fds_per_association", "after_close_rss_kib"), "per_association_kib",
        f"### Memory: {section['associations']} idle SOCKS5 UDP associations (growth over a fresh "
        "program's RSS)",
        ["program", "idle RSS MiB", "associations open", "RSS KiB per association", "private KiB per association",
         "fds per association", "RSS 1 s after close MiB"],
        lambda g: [f"{g['idle_rss_kib'] / 1024:.1f}", f"{g['associations']:.0f}", f"{g['per_association_kib']:.1f}",
                   f"{g['anon_per_association_kib']:.1f}", f"{g['fds_per_association']:.1f}",
                   f"{g['after_close_rss_kib'] / 1024:.1f}"])


def targets(report, add) -> None:
    mu = report.medians.get("memory_udp")
    if mu:
        v = get(mu, "per_association_kib", "udp idle", "pelko_socks5", "median")
        f = get(mu, "fds_per_association", "udp idle", "pelko_socks5", "median")
        add("RSS per idle SOCKS5 UDP association", "<= 32 KiB",
            f"{v:.1f} KiB, {f:.1f} fds" if v is not None and f is not None else "n/a")
