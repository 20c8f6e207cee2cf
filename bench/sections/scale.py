"""Scale: many idle DIRECT workers on one machine, started one after another
with `proxy start --profile-id pN` as the host application starts them. A
tenth of them (at least one, at most 100) serve three DIRECT tunnels to names
right after their start, looked up through a loopback DNS responder, and are
measured apart from the idle ones: looking names up must not cost a worker
more memory (no library it would otherwise not open).

Per worker: proportional set size (PSS, /proc/<pid>/smaps_rollup; the shared
libraries' pages divided among the workers that map them), private memory,
threads and descriptors; in total: the PSS summed over every worker. Per
start: the wall time of `proxy start` as its caller sees it, the worker's own
start-up (process start to its "listening" log line) and where the command's
time goes between the steps its log and the worker's log show.

Every worker is claimed for this process (its record's `browser_pid`), so
that none ends itself after the 300 s claim window while a long run is still
starting the others. Every worker started here is killed by its pid (after
checking that the pid runs that worker) when the section ends, fails or is
interrupted."""

from __future__ import annotations

import datetime
import fcntl
import json
import os
import signal
import statistics
import subprocess
import time
from pathlib import Path

from harness.base import BenchError, log
from harness.net import LoopbackNames
from harness.processes import CLK_TCK, alive
from harness.report import get, na

KEY = "pelko_direct"
LABEL = "pelko-proxy, DIRECT, idle"
TEST = "idle workers"


def percentile(values: list[float], p: float) -> float | None:
    """Nearest-rank percentile (p in 0..100)."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, min(len(ordered), -(-len(ordered) * p // 100)))
    return ordered[int(rank) - 1]


def log_time(line: str) -> float | None:
    """Wall-clock seconds of a log record "[2026-01-31T08:05:09.042Z LEVEL target] ..."."""
    if not line.startswith("[") or len(line) < 25:
        return None
    try:
        stamp = datetime.datetime.strptime(line[1:24], "%Y-%m-%dT%H:%M:%S.%f")
    except ValueError:
        return None
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def first_time(text: str, needle: str) -> float | None:
    for line in text.splitlines():
        if needle in line:
            return log_time(line)
    return None


def boot_to_wall() -> float:
    """Seconds to add to a time since boot to get wall-clock time."""
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)


def process_start_wall(pid: int) -> float | None:
    """Wall-clock start of a process (the kernel keeps it in clock ticks since boot)."""
    try:
        raw = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = raw[raw.rindex(")") + 2:].split()
    return int(fields[19]) / CLK_TCK + boot_to_wall()


def process_figures(pid: int) -> dict | None:
    """PSS, private memory (KiB), threads and descriptors of one process."""
    out = {}
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:", "Private_Clean:", "Private_Dirty:"):
                out[parts[0][:-1]] = int(parts[1])
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    if "Pss" not in out or "threads" not in out:
        return None
    return {"rss_kib": out.get("Rss", 0), "pss_kib": out["Pss"],
            "private_kib": out.get("Private_Clean", 0) + out.get("Private_Dirty", 0),
            "threads": out["threads"], "fds": out["fds"]}


def mem_available_kib() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1])
    return 0


class ScaleWorkers:
    """The workers this section started, ended together by their pids."""

    name = "scale workers"

    def __init__(self, bench):
        self.bench = bench
        self.records = bench.cache / "proxy_workers"
        self.started: dict[str, int] = {}  # id -> pid (0 while not known yet)

    def claim(self, wid: str) -> int:
        """Writes this process as the worker's browser (as the host does) under the records lock;
        returns the worker's pid."""
        lock = os.open(self.records / ".records.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = self.records / f"{wid}.json"
            record = json.loads(path.read_text())
            record["browser_pid"] = os.getpid()
            tmp = self.records / f".{wid}.claim.tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump(record, f, indent=2)
            os.replace(tmp, path)
        finally:
            os.close(lock)
        return int(record.get("pid") or 0)

    def ours(self, pid: int, wid: str) -> bool:
        try:
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            return False
        return b"proxy-worker" in argv and wid.encode() in argv

    def stop(self) -> None:
        # Records of starts that were interrupted before their pid was known count too.
        for path in self.records.glob("proxy_*.json"):
            wid = path.stem
            if wid in self.started and not self.started[wid]:
                try:
                    self.started[wid] = int(json.loads(path.read_text()).get("pid") or 0)
                except (OSError, ValueError):
                    pass
        for wid, pid in self.started.items():
            if pid and alive(pid) and self.ours(pid, wid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for wid, pid in self.started.items():
            end = time.monotonic() + 3
            while pid and alive(pid) and self.ours(pid, wid) and time.monotonic() < end:
                time.sleep(0.01)
            (self.records / f"{wid}.json").unlink(missing_ok=True)
            (self.bench.tmp / f"pelko-proxy-{wid}.log").unlink(missing_ok=True)
        self.started.clear()


def start_one(bench, workers: ScaleWorkers, env: dict, i: int) -> dict:
    """`proxy start` for profile pN; its timings and the worker's."""
    called = time.time()
    t0 = time.monotonic()
    r = subprocess.run([str(bench.binary), "proxy", "start", "--profile-id", f"p{i}"], env=env,
                       capture_output=True, text=True, timeout=30)
    wall_ms = (time.monotonic() - t0) * 1000
    answered = called + wall_ms / 1000
    if r.returncode != 0:
        raise BenchError(f"proxy start p{i} exit {r.returncode}: {r.stderr.strip()[-200:]}")
    try:
        wid = json.loads(r.stdout)["id"]
    except (ValueError, KeyError):
        raise BenchError(f"proxy start p{i}: answer unreadable: {r.stdout.strip()[:200]}") from None
    workers.started[wid] = 0
    try:
        port = int(json.loads(r.stdout)["localPort"])
    except (ValueError, KeyError):
        raise BenchError(f"proxy start p{i}: no port in the answer: {r.stdout.strip()[:200]}") from None
    pid = workers.claim(wid)
    workers.started[wid] = pid
    if not pid or not alive(pid):
        raise BenchError(f"proxy start p{i}: worker process not found")
    # The worker logs that it listens just after it published its address.
    log_path = bench.tmp / f"pelko-proxy-{wid}.log"
    listening = first_line = None
    end = time.monotonic() + 2
    while listening is None and time.monotonic() < end:
        try:
            text = log_path.read_text(errors="replace")
        except OSError:
            text = ""
        first_line = log_time(text.splitlines()[0]) if text else None
        listening = first_time(text, "Proxy server listening on")
        if listening is None:
            time.sleep(0.01)
    began = process_start_wall(pid)
    saved = first_time(r.stderr, "Saved proxy config")
    spawned = first_time(r.stderr, "Proxy worker stderr will be logged to")
    ms = lambda a, b: (b - a) * 1000 if a is not None and b is not None else None  # noqa: E731
    return {"id": wid, "port": port, "start_ms": wall_ms, "worker_startup_ms": ms(began, listening),
            "worker_first_log_to_listening_ms": ms(first_line, listening),
            "command_to_record_ms": ms(called, saved), "record_to_spawn_ms": ms(saved, spawned),
            "spawn_to_listening_ms": ms(spawned, listening), "listening_to_answer_ms": ms(listening, answered)}


def measure(bench) -> None:
    n = bench.args.workers
    log(f"scale: {n} idle DIRECT workers, one after another")
    names = LoopbackNames()
    resolving = max(1, min(100, n // 10)) if n > 1 else 0
    env = bench.worker_env()
    env["PELKO_PROXY_DNS_SERVERS"] = f"127.0.0.1:{names.dns_port}"
    workers = ScaleWorkers(bench)
    bench.workers.append(workers)  # the harness ends them on any failure
    load_before = Path("/proc/loadavg").read_text().split()[:3]
    available_before = mem_available_kib()
    starts = []
    try:
        began = time.monotonic()
        resolved_ids = set()
        for i in range(1, n + 1):
            started = start_one(bench, workers, env, i)
            starts.append(started)
            if i <= resolving:
                for j in range(3):
                    names.connect_by_name(started["port"], f"site{i}-{j}.test")
                resolved_ids.add(started["id"])
            if i % 100 == 0 or i == n:
                log(f"  {i}/{n} started ({time.monotonic() - began:.0f} s)")
        # Let every worker finish what it does after it listens (the adapter
        # snapshot, the first statistics ticks) before it is measured idle.
        time.sleep(12)
        figures = []
        resolved_figures = []
        for wid, pid in workers.started.items():
            f = process_figures(pid)
            if f is None:
                raise BenchError(f"worker {wid} (pid {pid}) is gone")
            (resolved_figures if wid in resolved_ids else figures).append(f)
        if resolving and names.queries == 0:
            raise BenchError("the workers that served names asked the loopback DNS responder nothing")
        available_after = mem_available_kib()
        load_after = Path("/proc/loadavg").read_text().split()[:3]
    finally:
        bench.stop(workers)
        names.close()

    def col(rows, field):
        return [r[field] for r in rows if r.get(field) is not None]

    run = {"workers": n, "load_before": " ".join(load_before), "load_after": " ".join(load_after),
           "pss_total_kib": sum(col(figures + resolved_figures, "pss_kib")),
           "idle_workers": len(figures), "resolved_workers": len(resolved_figures),
           "mem_available_drop_kib": available_before - available_after}
    for field in ("pss_kib", "private_kib", "rss_kib", "threads", "fds"):
        vals = col(figures, field)
        run[field] = statistics.median(vals)
        run[field + "_max"] = max(vals)
    for field in ("pss_kib", "private_kib", "rss_kib"):
        vals = col(resolved_figures, field)
        if vals:
            run["resolved_" + field] = statistics.median(vals)
            run["resolved_" + field + "_max"] = max(vals)
    for field in ("start_ms", "worker_startup_ms", "worker_first_log_to_listening_ms", "command_to_record_ms",
                  "record_to_spawn_ms", "spawn_to_listening_ms", "listening_to_answer_ms"):
        vals = col(starts, field)
        for p in (50, 90, 99):
            run[f"{field}_p{p}"] = percentile(vals, p)
    bench.results["scale"] = {"candidates": {KEY: LABEL}, "tests": {TEST: {KEY: {"runs": [run]}}}}


def write(report) -> None:
    section = report.b.results.get("scale")
    if not section:
        return
    slot = section["tests"][TEST][KEY]
    report.out(f"### Scale: idle DIRECT workers started one after another with `proxy start --profile-id pN`")
    report.out()
    bad = na(slot) if "error" in slot else None
    if bad or not slot.get("runs"):
        report.out(f"{LABEL}: {bad or 'no figures'}")
        report.out()
        return
    r = slot["runs"][0]
    report.medians["scale"] = r
    report.out(f"{r['workers']} workers; load average {r['load_before']} before the starts, "
               f"{r['load_after']} when measured.")
    report.out()
    idle = r.get("idle_workers", r["workers"])
    resolved = r.get("resolved_workers", 0)
    report.out(f"{idle} workers stay idle; {resolved} served three DIRECT tunnels to names "
               f"(looked up through a loopback DNS responder) right after their start.")
    report.out()
    report.out("| figure | median | largest |")
    report.out("|---|---:|---:|")
    report.out(f"| PSS per idle worker, KiB | {r['pss_kib']:.0f} | {r['pss_kib_max']:.0f} |")
    if "resolved_pss_kib" in r:
        report.out(f"| PSS per worker that resolved names, KiB | {r['resolved_pss_kib']:.0f} | "
                   f"{r['resolved_pss_kib_max']:.0f} |")
        report.out(f"| private memory per worker that resolved names, KiB | {r['resolved_private_kib']:.0f} | "
                   f"{r['resolved_private_kib_max']:.0f} |")
    report.out(f"| private memory per idle worker, KiB | {r['private_kib']:.0f} | {r['private_kib_max']:.0f} |")
    report.out(f"| resident (RSS) per idle worker, KiB | {r['rss_kib']:.0f} | {r['rss_kib_max']:.0f} |")
    report.out(f"| threads per idle worker | {r['threads']:.0f} | {r['threads_max']:.0f} |")
    report.out(f"| descriptors per idle worker | {r['fds']:.0f} | {r['fds_max']:.0f} |")
    report.out()
    report.out(f"PSS summed over all {r['workers']} workers: {r['pss_total_kib'] / 1024:.1f} MiB "
               f"(the machine's available memory fell by {r['mem_available_drop_kib'] / 1024:.1f} MiB).")
    report.out()
    report.out("| time, ms | p50 | p90 | p99 |")
    report.out("|---|---:|---:|---:|")
    rows = (("`proxy start` wall time", "start_ms"),
            ("worker: process start to listening", "worker_startup_ms"),
            ("worker: first log line to listening", "worker_first_log_to_listening_ms"),
            ("command: call to record saved", "command_to_record_ms"),
            ("command: record saved to spawn", "record_to_spawn_ms"),
            ("spawn to worker listening", "spawn_to_listening_ms"),
            ("worker listening to answer", "listening_to_answer_ms"))
    for label, field in rows:
        vals = [r.get(f"{field}_p{p}") for p in (50, 90, 99)]
        report.out(f"| {label} | " + " | ".join("–" if v is None else f"{v:.0f}" for v in vals) + " |")
    report.out()
    report.out("The command pauses 100 ms after the spawn and 100 ms before each readiness check, so "
               "listening to answer holds the rest of those pauses. Process start has the kernel's "
               "10 ms resolution.")
    report.out()


def targets(report, add) -> None:
    r = report.medians.get("scale")
    if not r:
        return
    add("PSS per idle worker", "<= 1.0 MiB", f"{r['pss_kib'] / 1024:.2f} MiB (private {r['private_kib'] / 1024:.2f} MiB)")
    if "resolved_pss_kib" in r:
        add("PSS per worker that resolved names", "<= 1.0 MiB",
            f"{r['resolved_pss_kib'] / 1024:.2f} MiB (private {r['resolved_private_kib'] / 1024:.2f} MiB)")
    per_1000 = r["pss_total_kib"] / r["workers"] * 1000 / (1 << 20)
    add(f"PSS of 1,000 idle workers ({r['workers']} measured)", "<= 1 GiB", f"{per_1000:.2f} GiB")
    p50 = get(r, "start_ms_p50")
    add("`proxy start` p50", "<= 250 ms", f"{p50:.0f} ms" if p50 is not None else "n/a")
