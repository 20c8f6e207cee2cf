"""Bulk throughput runs through a proxy and their table, shared by the DIRECT
and the Shadowsocks sections."""

from __future__ import annotations

from harness.base import BenchError
from harness.processes import GIB, alive, cpu_seconds
from harness.report import fmt_ratio, na, summarize
from harness.runner import Candidate

FLOW_TESTS = [
    ("1 stream, download", {"streams": 1, "direction": "down"}),
    ("1 stream, upload", {"streams": 1, "direction": "up"}),
    ("8 streams, download", {"streams": 8, "direction": "down"}),
]


def flow_run(bench, c: Candidate, params: dict) -> dict:
    secs = bench.args.seconds
    cpu0 = cpu_seconds(c.pid) if c.pid else None
    res = bench.net(["flow", c.via, bench.target_addr(c), "--streams", str(params["streams"]),
                     "--seconds", str(secs), "--direction", params["direction"]], secs + 60)
    if c.pid:
        if not alive(c.pid):
            raise BenchError("proxy process ended during the run")
        cpu = cpu_seconds(c.pid) - cpu0
        res["cpu_seconds"] = cpu
        res["cpu_s_per_gib"] = cpu / (res["bytes"] / GIB)
    return res


def flow_table(report, title: str, section: dict, groups: list[list[str]], server_cpu: bool = False) -> None:
    labels = section["candidates"]
    gbps = summarize(section, "gbit_per_s")
    cpu = summarize(section, "cpu_s_per_gib")
    scpu = summarize(section, "server_cpu_s_per_gib") if server_cpu else None
    report.medians[title] = {"gbit_per_s": gbps, "cpu_s_per_gib": cpu}
    report.out(f"### {title}")
    report.out()
    head = "| test | program | Gbit/s | CPU s/GiB (proxy) |"
    sep = "|---|---|---:|---:|"
    if server_cpu:
        head += " CPU s/GiB (ss-server) |"
        sep += "---:|"
    head += " vs best peer | vs ceiling |"
    sep += "---:|---:|"
    report.out("Gbit/s moved end to end by bench_net (its own sender and receiver); \"vs best peer\" is "
               "pelko-proxy over the fastest peer speaking the same protocol to the client (its CPU per GiB over "
               "the lowest peer's in brackets); \"vs ceiling\" is over the same tool without a proxy.")
    report.out()
    report.out(head)
    report.out(sep)
    for test in section["tests"]:
        ceiling = gbps[test].get("ceiling", {}).get("median")
        first = True
        for key in labels:
            slot = gbps[test][key]
            name = test if first else ""
            first = False
            bad = na(slot)
            if bad:
                row = f"| {name} | {labels[key]} | {bad} | |"
                if server_cpu:
                    row += " |"
                report.out(row + " | |")
                continue
            v = slot["median"]
            c = cpu[test][key].get("median")
            peers = [gbps[test][p]["median"] for p in report.peers_of(key, groups) if "median" in gbps[test][p]]
            peer_cpu = [cpu[test][p]["median"] for p in report.peers_of(key, groups) if "median" in cpu[test][p]]
            vs_peer = "–"
            if key.startswith("pelko") and peers:
                vs_peer = f"{v / max(peers):.2f}x"
                if c is not None and peer_cpu:
                    vs_peer += f" (CPU {c / min(peer_cpu):.2f}x)"
            row = f"| {name} | {labels[key]} | {v:.2f} | {'–' if c is None else f'{c:.2f}'} |"
            if server_cpu:
                s = scpu[test][key].get("median")
                row += f" {'–' if s is None else f'{s:.2f}'} |"
            row += f" {vs_peer} | {fmt_ratio(v, ceiling) if ceiling else '–'} |"
            report.out(row)
    report.out()
