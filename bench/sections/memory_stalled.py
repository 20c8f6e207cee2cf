"""Memory: tunnels from a fast source to clients that stop reading."""

from __future__ import annotations

import socket
import time

from harness.base import BenchError, log
from harness.net import close_all, hold, recv_exact
from harness.processes import close_and_measure, memory_kib
from harness.report import OUR_WORKERS, get
from harness.runner import Candidate


def measure(bench) -> None:
    """DIRECT tunnels from a fast loopback source to clients that stop
    reading: growth of RSS per tunnel over a fresh program's size once the
    tunnels are stalled (the source still has data and the client reads
    nothing), and RSS 1 s after all were closed."""
    n = bench.args.stalled_tunnels
    log(f"memory: {n} stalled tunnels (fast source, client stops reading)")
    specs = [
        ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: bench.worker("pelko_mem_stall", [])),
        ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
         lambda: bench.worker("pelko_mem_stall_s5", ["--local-protocol", "socks5"])),
        ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: bench.start_tinyproxy("tinyproxy-stall")),
        ("squid", "squid, HTTP CONNECT", "http", lambda: bench.start_squid("squid-stall")),
        ("dante", "dante-server, SOCKS5", "socks5", lambda: bench.start_dante("dante-stall")),
        ("microsocks", "microsocks, SOCKS5", "socks5", lambda: bench.start_microsocks("microsocks-stall")),
    ]
    cands = [Candidate(key, label, scheme, None, ours=key.startswith("pelko")) for key, label, scheme, _ in specs]
    starters = {key: starter for key, _, _, starter in specs}
    host, port = bench.target_addr().rsplit(":", 1)
    ip, tport = socket.inet_aton(host), int(port)

    def open_stalled(scheme: str, proxy_port: int) -> socket.socket:
        """One tunnel to the target, checked with 'P', then a download of up to 120 s the client never reads."""
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)
        try:
            if scheme == "http":
                s.sendall(f"CONNECT {host}:{tport} HTTP/1.1\r\nHost: {host}:{tport}\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(1)
                    if not chunk:
                        raise BenchError("CONNECT answer: connection closed")
                    head += chunk
                if head[9:12] != b"200":
                    raise BenchError(f"CONNECT refused: {head[:40]!r}")
            else:
                s.sendall(b"\x05\x01\x00")
                if recv_exact(s, 2) != b"\x05\x00":
                    raise BenchError("SOCKS5 greeting refused")
                s.sendall(b"\x05\x01\x00\x01" + ip + tport.to_bytes(2, "big"))
                rep = recv_exact(s, 4)
                if rep[1] != 0:
                    raise BenchError(f"SOCKS5 CONNECT refused (reply {rep[1]})")
                recv_exact(s, {1: 6, 4: 18}.get(rep[3]) or recv_exact(s, 1)[0] + 2)
            s.sendall(b"P")
            if recv_exact(s, 1) != b"B":
                raise BenchError("wrong answer byte from the target")
            s.sendall(b"D" + (120_000).to_bytes(4, "little"))
        except BaseException:
            s.close()
            raise
        return s

    def run(c: Candidate, params: dict) -> dict:
        p = starters[c.key]()
        held: list[socket.socket] = []
        try:
            # Warm-up: 16 stalled tunnels for a second, so that buffers a
            # program keeps per thread (ours: one free relay buffer per
            # event-loop thread) count in its idle size, not per tunnel.
            warm = [open_stalled(c.via, p.port) for _ in range(16)]
            time.sleep(1.0)
            for s in warm:
                s.close()
            time.sleep(0.5)
            idle_rss, idle_anon = memory_kib(p.pid)
            stopped = hold(held, n, lambda: open_stalled(c.via, p.port))
            # Stalled once the RSS stops growing: two samples 0.5 s apart within 1%, at most 15 s.
            busy = memory_kib(p.pid)
            end = time.monotonic() + 15
            while time.monotonic() < end:
                time.sleep(0.5)
                now = memory_kib(p.pid)
                settled = abs(now[0] - busy[0]) <= busy[0] / 100
                busy = now
                if settled:
                    break
            busy_rss, busy_anon = busy
            opened, after_rss = close_and_measure(held, p.pid)
        finally:
            close_all(held)
            bench.stop(p)
        if opened == 0:
            raise BenchError(f"no tunnel opened: {stopped}")
        return {"idle_rss_kib": idle_rss, "tunnels": opened, "stopped_by": stopped, "busy_rss_kib": busy_rss,
                "per_tunnel_kib": (busy_rss - idle_rss) / opened,
                "anon_per_tunnel_kib": (busy_anon - idle_anon) / opened, "after_close_rss_kib": after_rss}

    res = bench.interleave(cands, [("stalled", {})], run)
    bench.results["memory_stalled"] = {"candidates": {c.key: c.label for c in cands}, "tests": res, "tunnels": n}


def write(report) -> None:
    if "memory_stalled" in report.b.results:
        table(report, report.b.results["memory_stalled"])


def table(report, section: dict) -> None:
    report.growth_table(
        section, "memory_stalled", "stalled",
        ("idle_rss_kib", "tunnels", "busy_rss_kib", "per_tunnel_kib", "anon_per_tunnel_kib", "after_close_rss_kib"),
        "per_tunnel_kib",
        f"### Memory: {section['tunnels']} stalled tunnels (a fast loopback source, a client that stops "
        "reading; growth over a fresh program's RSS)",
        ["program", "idle RSS MiB", "tunnels open", "RSS stalled MiB", "RSS KiB per tunnel", "private KiB per tunnel",
         "RSS 1 s after close MiB"],
        lambda g: [f"{g['idle_rss_kib'] / 1024:.1f}", f"{g['tunnels']:.0f}", f"{g['busy_rss_kib'] / 1024:.1f}",
                   f"{g['per_tunnel_kib']:.1f}", f"{g['anon_per_tunnel_kib']:.1f}",
                   f"{g['after_close_rss_kib'] / 1024:.1f}"])
    report.out("Each client opens its tunnel, asks the target for a 120 s download and reads nothing; the figures "
               "are taken once the program's RSS stops growing. What the target sent and the proxy does not hold "
               "sits in kernel socket buffers.")
    report.out()


def targets(report, add) -> None:
    ms = report.medians.get("memory_stalled")
    if ms:
        for key, label in OUR_WORKERS:
            v = get(ms, "per_tunnel_kib", "stalled", key, "median")
            add(f"RSS per stalled tunnel, client not reading ({label})", "<= 64 KiB",
                f"{v:.1f} KiB" if v is not None else "n/a")
