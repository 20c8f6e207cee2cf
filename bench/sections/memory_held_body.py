"""Memory: how much of large request bodies an HTTP proxy holds when the
origin reads nothing."""

from __future__ import annotations

import socket
import time

from harness.base import log
from harness.processes import memory_kib
from harness.runner import Candidate


def measure(bench) -> None:
    """Concurrent large POSTs to a loopback origin that accepts and reads
    nothing: how much of the bodies an HTTP proxy holds. RSS of a fresh
    program before, its peak while the uploads stall, and 2 s after the
    browsers and the origin dropped their connections."""
    posts, size = 32, 10_000_000
    log(f"memory: {posts} concurrent {size // 1_000_000} MB POSTs to an origin that does not read")
    specs = [
        ("pelko_http", "pelko-proxy", lambda: bench.worker("pelko_mem_body", [])),
        ("tinyproxy", "tinyproxy", lambda: bench.start_tinyproxy("tinyproxy-body")),
        ("squid", "squid", lambda: bench.start_squid("squid-body")),
    ]
    cands = [Candidate(key, label, "http", None, ours=key.startswith("pelko")) for key, label, _ in specs]
    starters = {key: starter for key, _, starter in specs}

    def run(c: Candidate, params: dict) -> dict:
        p = starters[c.key]()
        origin = socket.socket()
        held: list[socket.socket] = []
        clients: list[socket.socket] = []
        try:
            origin.bind(("127.0.0.1", 0))
            origin.listen(256)
            origin.settimeout(0.0)
            oport = origin.getsockname()[1]

            def take_origin_connections() -> None:
                while True:
                    try:
                        held.append(origin.accept()[0])
                    except (BlockingIOError, InterruptedError):
                        return

            time.sleep(0.3)
            before = memory_kib(p.pid)[0]
            head = (f"POST http://127.0.0.1:{oport}/upload HTTP/1.1\r\nHost: 127.0.0.1:{oport}\r\n"
                    f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n").encode()
            piece = b"b" * 65536
            sent = [0] * posts
            for _ in range(posts):
                s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
                s.sendall(head)
                s.setblocking(False)
                clients.append(s)
            peak = before
            last_progress = sampled = time.monotonic()
            # Until every body is out or nothing moved for 2 s.
            while min(sent) < size and time.monotonic() - last_progress < 2.0:
                take_origin_connections()
                moved = False
                for i, s in enumerate(clients):
                    if sent[i] >= size:
                        continue
                    try:
                        sent[i] += s.send(piece[:size - sent[i]])
                        moved = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        sent[i] = size  # the proxy ended this upload
                now = time.monotonic()
                if moved:
                    last_progress = now
                else:
                    time.sleep(0.01)
                if now - sampled > 0.1:
                    peak = max(peak, memory_kib(p.pid)[0])
                    sampled = now
            peak = max(peak, memory_kib(p.pid)[0])
            for s in clients:
                s.close()
            clients.clear()
            take_origin_connections()
            for s in held:
                s.close()
            held.clear()
            time.sleep(2.0)
            after = memory_kib(p.pid)[0]
        finally:
            for s in clients + held:
                s.close()
            origin.close()
            bench.stop(p)
        return {"before_rss_kib": before, "peak_rss_kib": peak, "after_rss_kib": after,
                "uploaded_mib": sum(sent) / (1 << 20)}

    res = bench.interleave(cands, [("held body", {})], run)
    bench.results["memory_held_body"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                         "posts": posts, "size": size}


def write(report) -> None:
    if "memory_held_body" in report.b.results:
        table(report, report.b.results["memory_held_body"])


def table(report, section: dict) -> None:
    report.growth_table(
        section, "memory_held_body", "held body", ("before_rss_kib", "peak_rss_kib", "after_rss_kib", "uploaded_mib"),
        "peak_rss_kib",
        f"### Memory: held body ({section['posts']} concurrent {section['size'] // 1_000_000} MB POSTs to a "
        "loopback origin that accepts and reads nothing)",
        ["program", "RSS before MiB", "peak RSS MiB", "RSS after MiB", "body bytes the browsers got out, MiB"],
        lambda g: [f"{g['before_rss_kib'] / 1024:.1f}", f"{g['peak_rss_kib'] / 1024:.1f}",
                   f"{g['after_rss_kib'] / 1024:.1f}", f"{g['uploaded_mib']:.0f}"])
    report.out("Peak is sampled every 0.1 s while the uploads run; \"after\" is 2 s after every connection was "
               "closed. What the browsers got out and the proxy does not hold sits in kernel socket buffers.")
    report.out()


def targets(report, add) -> None:
    """Figures only: no target for this row."""
