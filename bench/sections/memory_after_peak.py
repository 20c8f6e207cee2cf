"""Memory: resident size a minute after a mixed peak load."""

from __future__ import annotations

import socket
import subprocess
import time

from harness.base import BenchError, log
from harness.net import socks5_udp_associate
from harness.processes import alive, memory_kib
from harness.report import OUR_WORKERS, get


def measure(bench) -> None:
    """RSS a minute after a peak. Per repetition every program starts
    fresh (its idle size taken after one tunnel), then each in turn takes
    a mixed load: 8 bulk streams for 2 s, 300 short tunnels, N idle
    tunnels held and closed, and for SOCKS5 as many UDP associations;
    60 s after its load ended its RSS is taken again."""
    quiet = 60.0
    n = min(bench.args.idle_tunnels, 500)
    log(f"memory: RSS {quiet:.0f} s after a mixed load")
    specs = [
        ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: bench.worker("pelko_peak_http", [])),
        ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
         lambda: bench.worker("pelko_peak_socks5", ["--local-protocol", "socks5"], {"PELKO_PROXY_ADAPTER": "lo"})),
        ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: bench.start_tinyproxy("tinyproxy-peak")),
        ("squid", "squid, HTTP CONNECT", "http", lambda: bench.start_squid("squid-peak")),
        ("dante", "dante-server, SOCKS5", "socks5", lambda: bench.start_dante("dante-peak", udp=True)),
        ("microsocks", "microsocks, SOCKS5", "socks5", lambda: bench.start_microsocks("microsocks-peak")),
    ]
    test = "after peak"
    res = {test: {key: {"runs": []} for key, _, _, _ in specs}}

    def load(scheme: str, p) -> int:
        via = f"{scheme}://127.0.0.1:{p.port}"
        bench.net(["flow", via, bench.target_addr(), "--streams", "8", "--seconds", "2", "--direction", "down"], 60)
        peak = memory_kib(p.pid)[0]
        bench.net(["latency", via, bench.target_addr(), "--count", "300", "--timeout-ms", "3000"], 60)
        peak = max(peak, memory_kib(p.pid)[0])
        client = subprocess.Popen([str(bench.net_tool), "idle", via, bench.target_addr(), "--count", str(n),
                                   "--timeout-ms", "2000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            client.stdout.readline()
            time.sleep(0.3)
            peak = max(peak, memory_kib(p.pid)[0])
        finally:
            client.stdin.close()
            try:
                client.wait(timeout=10)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        if scheme == "socks5":
            held: list[socket.socket] = []
            try:
                for _ in range(n):
                    held.append(socks5_udp_associate(p.port))
            except (OSError, BenchError):
                pass  # a program without UDP ASSOCIATE, or at its limit
            time.sleep(0.3)
            peak = max(peak, memory_kib(p.pid)[0])
            for s in held:
                s.close()
        return peak

    for rep in range(bench.args.reps):
        started = {}
        for key, label, scheme, starter in specs:
            if "error" in res[test][key]:
                continue
            try:
                p = starter()
                bench.net(["latency", f"{scheme}://127.0.0.1:{p.port}", bench.target_addr(), "--count", "1",
                           "--timeout-ms", "3000"], 15)
                started[key] = (p, scheme)
            except BenchError as e:
                res[test][key]["error"] = str(e)
                log(f"{test} / {label}: {e}")
        time.sleep(0.3)
        runs = {key: {"idle_rss_kib": memory_kib(p.pid)[0]} for key, (p, _) in started.items()}
        ended = {}
        for key, (p, scheme) in started.items():
            try:
                runs[key]["peak_rss_kib"] = load(scheme, p)
                ended[key] = time.monotonic()
            except (BenchError, OSError, subprocess.SubprocessError) as e:
                res[test][key]["error"] = str(e)
                log(f"{test} / {key}: {e}")
        for key, end in sorted(ended.items(), key=lambda kv: kv[1]):
            time.sleep(max(0.0, end + quiet - time.monotonic()))
            p = started[key][0]
            if not alive(p.pid):
                res[test][key]["error"] = "program ended"
                continue
            r = runs[key]
            r["after_rss_kib"] = memory_kib(p.pid)[0]
            r["after_to_idle"] = r["after_rss_kib"] / r["idle_rss_kib"]
            res[test][key]["runs"].append(r)
        for p, _ in started.values():
            bench.stop(p)
        log(f"  repetition {rep + 1}/{bench.args.reps} done")
    bench.results["memory_after_peak"] = {"candidates": {key: label for key, label, _, _ in specs}, "tests": res,
                                          "quiet_seconds": quiet, "tunnels": n}


def write(report) -> None:
    if "memory_after_peak" in report.b.results:
        table(report, report.b.results["memory_after_peak"])


def table(report, section: dict) -> None:
    report.growth_table(
        section, "memory_after_peak", "after peak", ("idle_rss_kib", "peak_rss_kib", "after_rss_kib", "after_to_idle"),
        "after_rss_kib",
        f"### Memory: RSS {section['quiet_seconds']:.0f} s after a peak (8 bulk streams for 2 s, 300 short "
        f"tunnels, {section['tunnels']} idle tunnels held and closed, for SOCKS5 as many UDP associations)",
        ["program", "idle RSS MiB", "peak RSS MiB", "RSS a minute later MiB", "later / idle"],
        lambda g: [f"{g['idle_rss_kib'] / 1024:.1f}", f"{g['peak_rss_kib'] / 1024:.1f}",
                   f"{g['after_rss_kib'] / 1024:.1f}", f"{g['after_to_idle']:.2f}x"])


def targets(report, add) -> None:
    mp = report.medians.get("memory_after_peak")
    if mp:
        for key, label in OUR_WORKERS:
            v = get(mp, "after_to_idle", "after peak", key, "median")
            a = get(mp, "after_rss_kib", "after peak", key, "median")
            add(f"RSS a minute after a peak / idle RSS ({label})", "<= 2x",
                f"{v:.2f}x ({a / 1024:.1f} MiB)" if v and a else "n/a")
