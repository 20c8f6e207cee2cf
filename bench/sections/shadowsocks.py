"""Tunnel throughput through a Shadowsocks upstream: our SOCKS5 worker and
ss-local, both in front of the same ss-server."""

from __future__ import annotations

import secrets
from functools import partial

from harness.base import BenchError, log
from harness.net import free_port
from harness.processes import GIB, cpu_seconds
from harness.report import fmt_ratio, get
from harness.runner import Candidate
from sections.flow import FLOW_TESTS, flow_run, flow_table


def measure(bench) -> None:
    log(f"tunnel throughput through Shadowsocks ({bench.args.cipher})")
    password = secrets.token_urlsafe(18)
    cands = []
    started = []
    try:
        ss_port = free_port()
        conf = bench.ss_config("ss-server", {"server": "127.0.0.1", "server_port": ss_port, "password": password,
                                             "method": bench.args.cipher, "mode": "tcp_only"})
        server = bench.start("ss-server", ["ss-server", "-c", str(conf)], ss_port)
        started.append(server)
    except BenchError as e:
        for key, label in (("pelko_ss", "pelko-proxy (SOCKS5) + ss-server"), ("ss_local", "ss-local + ss-server")):
            c = Candidate(key, label, "", None, ours=key == "pelko_ss")
            c.error = f"ss-server: {e}"
            cands.append(c)
        bench.results["shadowsocks"] = {"cipher": bench.args.cipher, "candidates": {c.key: c.label for c in cands},
                                        "tests": bench.interleave(cands, FLOW_TESTS, partial(flow_run, bench))}
        return
    try:
        w = bench.worker("pelko_ss", ["--host", "127.0.0.1", "--proxy-port", str(ss_port), "--type", "ss",
                                      "--local-protocol", "socks5"],
                         {"PELKO_PROXY_USERNAME": bench.args.cipher, "PELKO_PROXY_PASSWORD": password})
        started.append(w)
        cands.append(Candidate("pelko_ss", "pelko-proxy (SOCKS5) + ss-server", f"socks5://127.0.0.1:{w.port}",
                               w.pid, ours=True))
    except BenchError as e:
        c = Candidate("pelko_ss", "pelko-proxy (SOCKS5) + ss-server", "", None, ours=True)
        c.error = str(e)
        cands.append(c)
    try:
        lp = free_port()
        conf = bench.ss_config("ss-local", {"server": "127.0.0.1", "server_port": ss_port, "password": password,
                                            "method": bench.args.cipher, "local_address": "127.0.0.1",
                                            "local_port": lp, "mode": "tcp_only"})
        p = bench.start("ss-local", ["ss-local", "-c", str(conf)], lp)
        started.append(p)
        cands.append(Candidate("ss_local", "ss-local + ss-server", f"socks5://127.0.0.1:{lp}", p.pid))
    except BenchError as e:
        c = Candidate("ss_local", "ss-local + ss-server", "", None)
        c.error = str(e)
        cands.append(c)
    for c in cands:
        bench.check(c)

    # The server's CPU is shared by both; it is reported beside the client side.
    def run(c: Candidate, params: dict) -> dict:
        s0 = cpu_seconds(server.pid)
        r = flow_run(bench, c, params)
        r["server_cpu_s_per_gib"] = (cpu_seconds(server.pid) - s0) / (r["bytes"] / GIB)
        return r

    res = bench.interleave(cands, FLOW_TESTS, run)
    for p in started:
        bench.stop(p)
    bench.results["shadowsocks"] = {"cipher": bench.args.cipher, "candidates": {c.key: c.label for c in cands},
                                    "tests": res}


def write(report) -> None:
    r = report.b.results
    if "shadowsocks" in r:
        flow_table(report, f"Tunnel throughput through a Shadowsocks upstream ({r['shadowsocks']['cipher']}, "
                   "ss-server on loopback)", r["shadowsocks"], groups=[["pelko_ss", "ss_local"]],
                   server_cpu=True)


def targets(report, add) -> None:
    ss_title = next((k for k in report.medians if k.startswith("Tunnel throughput through a Shadowsocks")), None)
    if ss_title:
        g = report.medians[ss_title]["gbit_per_s"]
        for test in ("1 stream, download", "1 stream, upload", "8 streams, download"):
            v, p = get(g, test, "pelko_ss", "median"), get(g, test, "ss_local", "median")
            add(f"Shadowsocks {test}: throughput / ss-local", ">= 1.0", fmt_ratio(v, p) if v and p else "n/a")
