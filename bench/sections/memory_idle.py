"""Memory: a fresh program's resident size, and its growth with many idle
tunnels open."""

from __future__ import annotations

import subprocess
import time

from harness.base import BenchError, log
from harness.processes import descendants, fd_count, memory_kib
from harness.report import OUR_WORKERS, get, na, summarize
from harness.runner import Candidate


def measure(bench) -> None:
    n = bench.args.idle_tunnels
    log(f"memory: idle and with {n} idle tunnels")
    specs = [
        ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: bench.worker("pelko_mem_http", [])),
        ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
         lambda: bench.worker("pelko_mem_socks5", ["--local-protocol", "socks5"])),
        ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: bench.start_tinyproxy("tinyproxy-mem")),
        ("squid", "squid, HTTP CONNECT", "http", lambda: bench.start_squid("squid-mem")),
        ("dante", "dante-server, SOCKS5", "socks5", lambda: bench.start_dante("dante-mem")),
        ("microsocks", "microsocks, SOCKS5", "socks5", lambda: bench.start_microsocks("microsocks-mem")),
    ]
    cands = [Candidate(key, label, scheme, None, ours=key.startswith("pelko")) for key, label, scheme, _ in specs]
    starters = {key: starter for key, _, _, starter in specs}

    # Each repetition uses a freshly started program, so its idle size is a fresh one's.
    def run(c: Candidate, params: dict) -> dict:
        p = starters[c.key]()
        try:
            via = f"{c.via.split(':')[0]}://127.0.0.1:{p.port}"
            bench.net(["latency", via, bench.target_addr(), "--count", "1", "--timeout-ms", "3000"], 15)
            time.sleep(0.3)
            (idle_rss, idle_anon), idle_fds = memory_kib(p.pid), fd_count(p.pid)
            client = subprocess.Popen([str(bench.net_tool), "idle", via, bench.target_addr(), "--count", str(n),
                                       "--timeout-ms", "2000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                line = client.stdout.readline().split(" ", 2)
                if len(line) < 2 or line[0] != "ready":
                    raise BenchError(f"idle client: {client.stderr.read().strip()[-200:]}")
                opened = int(line[1])
                stop_reason = line[2].strip() if len(line) > 2 else ""
                time.sleep(0.5)
                (busy_rss, busy_anon), busy_fds = memory_kib(p.pid), fd_count(p.pid)
            finally:
                client.stdin.close()
                try:
                    client.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    client.kill()
                    client.wait()
            time.sleep(1.0)
            after_rss = memory_kib(p.pid)[0]
            processes = len(descendants(p.pid))
        finally:
            bench.stop(p)
        if opened == 0:
            raise BenchError(f"no tunnel opened: {stop_reason}")
        return {"idle_rss_kib": idle_rss, "idle_anon_kib": idle_anon, "idle_fds": idle_fds, "tunnels": opened,
                "stopped_by": stop_reason, "busy_rss_kib": busy_rss, "busy_anon_kib": busy_anon,
                "busy_fds": busy_fds, "after_close_rss_kib": after_rss,
                "per_tunnel_kib": (busy_rss - idle_rss) / opened,
                "anon_per_tunnel_kib": (busy_anon - idle_anon) / opened,
                "fds_per_tunnel": (busy_fds - idle_fds) / opened, "processes": processes}

    res = bench.interleave(cands, [("idle", {})], run)
    bench.results["memory"] = {"candidates": {c.key: c.label for c in cands}, "tests": res, "tunnels": n}


def write(report) -> None:
    if "memory" in report.b.results:
        table(report, report.b.results["memory"])


def table(report, section: dict) -> None:
    labels = section["candidates"]
    fields = ("idle_rss_kib", "idle_anon_kib", "tunnels", "busy_rss_kib", "per_tunnel_kib",
              "anon_per_tunnel_kib", "fds_per_tunnel", "after_close_rss_kib", "processes")
    m = {f: summarize(section, f) for f in fields}
    report.medians["memory"] = m
    report.out(f"### Memory: resident size (VmRSS, summed over a program's processes), idle and with "
               f"{section['tunnels']} idle tunnels open")
    report.out()
    report.out("| program | idle RSS MiB | of it private (anon) MiB | tunnels open | RSS with tunnels MiB "
               "| RSS KiB per tunnel | private KiB per tunnel | fds per tunnel | RSS after close MiB | processes |")
    report.out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    test = "idle"
    for key in labels:
        bad = na(m["idle_rss_kib"][test][key])
        if bad:
            report.out(f"| {labels[key]} | {bad} | | | | | | | | |")
            continue
        g = {f: m[f][test][key].get("median") for f in fields}
        runs = section["tests"][test][key]["runs"]
        stopped = next((r["stopped_by"] for r in runs if r.get("stopped_by")), "")
        opened = f"{g['tunnels']:.0f}"
        if stopped:
            opened += f" (tunnel {g['tunnels'] + 1:.0f}: {stopped[:40]})"
        report.out(f"| {labels[key]} | {g['idle_rss_kib'] / 1024:.1f} | {g['idle_anon_kib'] / 1024:.1f} | {opened} "
                   f"| {g['busy_rss_kib'] / 1024:.1f} | {g['per_tunnel_kib']:.1f} | {g['anon_per_tunnel_kib']:.1f} "
                   f"| {g['fds_per_tunnel']:.1f} | {g['after_close_rss_kib'] / 1024:.1f} | {g['processes']:.0f} |")
    report.out()
    short = [labels[k] for k in labels if k.startswith("pelko")
             and (m["tunnels"][test][k].get("median") or section["tunnels"]) < section["tunnels"]]
    if short:
        report.out(f"{' and '.join(short)}: the worker serves at most 512 connections at once and leaves further "
                   "ones unanswered until one ends, so its figures are over the tunnels it opened. Tunnels are "
                   "opened one after another and held idle; per-tunnel figures are the growth over the idle size.")
        report.out()


def targets(report, add) -> None:
    mem = report.medians.get("memory")
    if mem:
        for key, label in OUR_WORKERS:
            v = get(mem, "idle_rss_kib", "idle", key, "median")
            a = get(mem, "idle_anon_kib", "idle", key, "median")
            add(f"idle worker RSS ({label})", "< 8 MiB",
                f"{v / 1024:.1f} MiB (private {a / 1024:.1f} MiB)" if v and a else "n/a")
            v = get(mem, "per_tunnel_kib", "idle", key, "median")
            add(f"user-space memory per idle tunnel ({label})", "< 16 KiB", f"{v:.1f} KiB" if v else "n/a")
