"""Plain HTTP request rate: wrk through our HTTP worker, tinyproxy and squid
to nginx on loopback, beside wrk straight to nginx."""

from __future__ import annotations

import json
import os
import subprocess

from harness.base import BenchError, log
from harness.net import free_port
from harness.processes import cpu_seconds
from harness.report import fmt_ratio, get, na, summarize
from harness.runner import Candidate


def measure(bench) -> None:
    log("plain HTTP request rate (wrk)")
    origin_port = free_port()
    www = bench.tmp / "www"
    www.mkdir(exist_ok=True)
    (www / "index.html").write_bytes(b"x" * 1024)
    nconf = bench.tmp / "nginx.conf"
    temp_lines = "".join(f"  {d} {bench.tmp}/nginx-{d.split('_')[0]};\n" for d in
                         ("client_body_temp_path", "proxy_temp_path", "fastcgi_temp_path", "uwsgi_temp_path",
                          "scgi_temp_path"))
    nconf.write_text(
        "worker_processes 2;\ndaemon off;\nuser root;\n"
        f"pid {bench.tmp}/nginx.pid;\nerror_log {bench.tmp}/nginx-error.log warn;\n"
        "events { worker_connections 4096; }\n"
        "http {\n  access_log off;\n  keepalive_requests 1000000;\n" + temp_lines +
        f"  server {{\n    listen 127.0.0.1:{origin_port};\n    root {www};\n    location / {{ }}\n  }}\n}}\n")
    cands = [Candidate("direct", "wrk to nginx directly (ceiling)", "direct", None, ceiling=True)]
    started = []
    try:
        started.append(bench.start("nginx", ["nginx", "-e", f"{bench.tmp}/nginx-error.log", "-p", str(bench.tmp),
                                             "-c", str(nconf)], origin_port))
    except BenchError as e:
        cands[0].error = f"nginx: {e}"
    for key, label, starter in (("pelko_http", "pelko-proxy", lambda: bench.worker("pelko_plain", [])),
                                ("tinyproxy", "tinyproxy", lambda: bench.start_tinyproxy("tinyproxy-plain")),
                                ("squid", "squid", lambda: bench.start_squid("squid-plain"))):
        try:
            p = starter()
            started.append(p)
            cands.append(Candidate(key, label, f"http://127.0.0.1:{p.port}", p.pid, ours=key.startswith("pelko")))
        except BenchError as e:
            c = Candidate(key, label, "", None, ours=key.startswith("pelko"))
            c.error = str(e)
            cands.append(c)
    if cands[0].error:
        for c in cands[1:]:
            c.error = c.error or cands[0].error
    url_path = f"http://127.0.0.1:{origin_port}/index.html"
    scripts = {}
    for kind, path in (("direct", "/index.html"), ("proxy", url_path)):
        s = bench.tmp / f"wrk-{kind}.lua"
        s.write_text(
            f'wrk.path = "{path}"\n'
            f'wrk.headers["Host"] = "127.0.0.1:{origin_port}"\n'
            "done = function(summary, latency, requests)\n"
            "  local e = summary.errors\n"
            '  io.write(string.format("RESULT {\\"requests\\":%d,\\"duration_us\\":%d,\\"p50_us\\":%d,'
            '\\"p99_us\\":%d,\\"errors\\":%d,\\"non2xx\\":%d}\\n", summary.requests, summary.duration,'
            " latency:percentile(50), latency:percentile(99), e.connect + e.read + e.write + e.timeout,"
            " e.status))\n"
            "end\n")
        scripts[kind] = s

    def run(c: Candidate, params: dict) -> dict:
        url = f"http://127.0.0.1:{origin_port}/" if c.ceiling else c.via + "/"
        script = scripts["direct" if c.ceiling else "proxy"]
        cpu0 = cpu_seconds(c.pid) if c.pid else None
        try:
            r = subprocess.run(["wrk", "-t", str(bench.args.wrk_threads), "-c", str(bench.args.wrk_connections),
                                "-d", f"{bench.args.wrk_seconds}s", "--timeout", "5s", "-s", str(script), url],
                               capture_output=True, text=True, timeout=bench.args.wrk_seconds + 30)
        except subprocess.TimeoutExpired:
            raise BenchError("wrk timed out") from None
        line = next((l for l in r.stdout.splitlines() if l.startswith("RESULT ")), None)
        if r.returncode != 0 or line is None:
            raise BenchError(f"wrk: {(r.stderr or r.stdout).strip()[-200:]}")
        d = json.loads(line[len("RESULT "):])
        if d["requests"] == 0:
            raise BenchError("no request answered")
        good = d["requests"] - d["non2xx"]
        if good <= 0:
            raise BenchError(f"every answer was an error status ({d['non2xx']})")
        d["rps"] = good / (d["duration_us"] / 1e6)
        if c.pid:
            d["cpu_us_per_request"] = (cpu_seconds(c.pid) - cpu0) * 1e6 / max(1, d["requests"])
        return d

    for c in cands:
        if not c.error and not c.ceiling:
            try:
                subprocess.run(["curl", "-sf", "-o", "/dev/null", "--noproxy", "", "-x", c.via, url_path],
                               timeout=10, check=True, env={**os.environ, "NO_PROXY": "", "no_proxy": ""})
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
                c.error = f"plain request through the proxy failed ({e})"
                log(f"{c.label}: n/a ({c.error})")
    res = bench.interleave(cands, [("GET 1 KiB, keep-alive", {})], run)
    for p in started:
        bench.stop(p)
    bench.results["plain_http"] = {
        "candidates": {c.key: c.label for c in cands}, "tests": res,
        "load": f"wrk -t{bench.args.wrk_threads} -c{bench.args.wrk_connections} -d{bench.args.wrk_seconds}s"}


def write(report) -> None:
    if "plain_http" in report.b.results:
        table(report, report.b.results["plain_http"])


def table(report, section: dict) -> None:
    labels = section["candidates"]
    rps, p50, p99 = (summarize(section, f) for f in ("rps", "p50_us", "p99_us"))
    cpu = summarize(section, "cpu_us_per_request")
    report.medians["plain_http"] = {"rps": rps, "p50_us": p50, "p99_us": p99, "cpu_us_per_request": cpu}
    report.out(f"### Plain HTTP requests through the proxy ({section['load']}, absolute-form, "
               "keep-alive, 1 KiB from nginx on loopback)")
    report.out()
    peer_keys = [k for k in labels if k not in ("direct", "pelko_http")]
    report.out("Peers: " + ", ".join(labels[k] for k in peer_keys) + ". \"vs best peer\" is over the highest "
               "peer request rate and the lowest peer p99.")
    report.out()
    report.out("| program | requests/s | p50 ms | p99 ms | CPU µs/request (proxy) | requests/s vs best peer "
               "| p99 vs best peer | requests/s vs direct |")
    report.out("|---|---:|---:|---:|---:|---:|---:|---:|")
    for test in section["tests"]:
        direct = rps[test].get("direct", {}).get("median")
        peer_rps = [rps[test][k]["median"] for k in peer_keys if "median" in rps[test].get(k, {})]
        peer_p99 = [p99[test][k]["median"] for k in peer_keys if "median" in p99[test].get(k, {})]
        for key in labels:
            bad = na(rps[test][key])
            if bad:
                report.out(f"| {labels[key]} | {bad} | | | | | | |")
                continue
            v, a50, a99 = rps[test][key]["median"], p50[test][key]["median"], p99[test][key]["median"]
            c = cpu[test][key].get("median")
            vs_tp = vs_tp99 = "–"
            if key == "pelko_http" and peer_rps:
                vs_tp = f"{v / max(peer_rps):.2f}x"
                vs_tp99 = f"{a99 / min(peer_p99):.2f}x"
            report.out(f"| {labels[key]} | {v:,.0f} | {a50 / 1000:.2f} | {a99 / 1000:.2f} | "
                       f"{'–' if c is None else f'{c:.1f}'} | {vs_tp} | {vs_tp99} | "
                       f"{fmt_ratio(v, direct) if direct and key != 'direct' else '–'} |")
    report.out()
    for test, by_cand in section["tests"].items():
        for key, slot in by_cand.items():
            runs = slot.get("runs", [])
            req = sum(r["requests"] for r in runs)
            err = sum(r["errors"] for r in runs)
            if req and err > req / 2:
                report.out(f"{labels[key]} closed the connection after each answer: wrk saw {err:,} ends of "
                           f"connection for {req:,} requests and reconnected each time.")
                report.out()


def targets(report, add) -> None:
    ph = report.medians.get("plain_http")
    if ph:
        t = "GET 1 KiB, keep-alive"
        peers = ("tinyproxy", "squid")
        v = get(ph, "rps", t, "pelko_http", "median")
        p = [x for x in (get(ph, "rps", t, k, "median") for k in peers) if x]
        add("plain requests/s / best peer (tinyproxy, squid)", ">= 1.5", fmt_ratio(v, max(p)) if v and p else "n/a")
        v = get(ph, "p99_us", t, "pelko_http", "median")
        p = [x for x in (get(ph, "p99_us", t, k, "median") for k in peers) if x]
        add("plain p99 latency / every peer (lowest peer p99)", "< 1.0",
            fmt_ratio(v, min(p)) if v and p else "n/a")
