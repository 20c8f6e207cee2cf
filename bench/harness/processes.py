"""Processes of a benchmark run: their figures read from /proc, and the peer
programs and our own workers started here and stopped by process id."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

from harness.base import BenchError
from harness.net import close_all
from harness.workspace import Workspace

CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def _proc_stat(pid: int) -> list[str] | None:
    try:
        raw = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: split after the last ')'.
    return raw[raw.rindex(")") + 2:].split()


def descendants(root: int) -> list[int]:
    """root and every process below it (by parent links in /proc)."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        st = _proc_stat(int(entry))
        if st is None:
            continue
        children.setdefault(int(st[1]), []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def alive(pid: int) -> bool:
    st = _proc_stat(pid)
    return st is not None and st[0] != "Z"


def cpu_seconds(root: int) -> float:
    """User+system CPU of a process tree, reaped children included."""
    total = 0
    for i, pid in enumerate(descendants(root)):
        st = _proc_stat(pid)
        if st is None:
            continue
        # Fields after the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
        total += int(st[11]) + int(st[12])
        if i == 0:
            total += int(st[13]) + int(st[14])
    return total / CLK_TCK


def memory_kib(root: int) -> tuple[int, int]:
    """(VmRSS, RssAnon) of a process tree in KiB. RssAnon is the private part
    (heap, stacks); the rest of VmRSS is mapped files, shared libraries above all."""
    rss = anon = 0
    for pid in descendants(root):
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
                elif line.startswith("RssAnon:"):
                    anon += int(line.split()[1])
        except OSError:
            pass
    return rss, anon


def close_and_measure(held: list, pid: int) -> tuple[int, int]:
    """Closes the held connections; how many there were, and the program's RSS (KiB) a second later."""
    opened = len(held)
    close_all(held)
    time.sleep(1.0)
    return opened, memory_kib(pid)[0]


def fd_count(root: int) -> int:
    total = 0
    for pid in descendants(root):
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def wait_port(port: int, timeout: float = 5.0, pid: int | None = None) -> None:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pid is not None and not alive(pid):
            raise BenchError("exited during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"port {port} not listening after {timeout:.0f} s")


class Program:
    """A peer program started here; stopped by its pid (and its children's)."""

    def __init__(self, name: str, argv: list[str], tmp: Path, port: int | None = None):
        self.name = name
        self.port = port
        self.log_path = tmp / f"{name}.log"
        self._log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        except OSError as e:
            self._log.close()
            raise BenchError(f"{argv[0]}: {e.strerror}") from None
        self.pid = self.proc.pid
        if port is not None:
            try:
                wait_port(port, pid=self.pid)
            except BenchError as e:
                self.stop()
                raise BenchError(f"{name} {e}: {self.log_tail()}") from None

    def log_tail(self) -> str:
        try:
            lines = self.log_path.read_text(errors="replace").strip().splitlines()
        except OSError:
            return ""
        return " / ".join(lines[-2:])[-200:]

    def stop(self) -> None:
        if self.proc.poll() is None:
            tree = descendants(self.pid)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            for pid in tree[1:]:
                if alive(pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        self._log.close()


class Worker:
    """Our proxy worker, started through `proxy start` and stopped by `proxy stop --id`."""

    def __init__(self, bench: Workspace, name: str, args: list[str], extra_env: dict[str, str] | None = None):
        self.name = name
        self.bench = bench
        env = bench.worker_env()
        env.update(extra_env or {})
        r = subprocess.run([str(bench.binary), "proxy", "start", *args], env=env, capture_output=True, text=True,
                           timeout=20)
        if r.returncode != 0:
            raise BenchError(f"proxy start exit {r.returncode}: {r.stderr.strip()[-200:]}")
        try:
            answer = json.loads(r.stdout)
            self.id = answer["id"]
            self.port = int(answer["localPort"])
        except (ValueError, KeyError) as e:
            raise BenchError(f"proxy start answer unreadable: {r.stdout.strip()[:200]}") from e
        record = bench.cache / "proxy_workers" / f"{self.id}.json"
        self.pid = 0
        end = time.monotonic() + 5
        while time.monotonic() < end and not self.pid:
            try:
                self.pid = int(json.loads(record.read_text()).get("pid") or 0)
            except (OSError, ValueError):
                pass
            if not self.pid:
                time.sleep(0.05)
        try:
            if not self.pid or not alive(self.pid):
                raise BenchError("worker process not found")
            wait_port(self.port, pid=self.pid)
        except BenchError:
            self.stop()
            raise

    def stop(self) -> None:
        subprocess.run([str(self.bench.binary), "proxy", "stop", "--id", self.id], env=self.bench.worker_env(),
                       capture_output=True, timeout=20)
        end = time.monotonic() + 3
        while self.pid and alive(self.pid) and time.monotonic() < end:
            time.sleep(0.05)
        if self.pid and alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)

