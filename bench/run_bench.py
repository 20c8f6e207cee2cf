#!/usr/bin/env python3
"""Benchmarks of pelko-proxy against peer programs, on loopback only.

Run through scripts/bench, which builds the Release binaries and starts this
script inside a fresh network namespace that has only `lo`. Every program is
started here with its configuration in a temporary folder and stopped by its
process id; every measurement runs against each program in turn (A B C A B C
...) and the table shows medians of those repetitions.

Figures only: nothing here passes or fails on a number.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def log(msg: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class BenchError(Exception):
    """A measurement that could not be taken; its text goes into the table."""


# ---------------------------------------------------------------- processes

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


def fd_count(root: int) -> int:
    total = 0
    for pid in descendants(root):
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def recv_exact(s: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise BenchError("connection closed")
        data += chunk
    return data


def socks5_udp_associate(port: int, timeout: float = 3.0) -> socket.socket:
    """A SOCKS5 UDP ASSOCIATE (sender 0.0.0.0:0) on 127.0.0.1:port; the control connection is returned."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            raise BenchError("SOCKS5 greeting refused")
        s.sendall(b"\x05\x03\x00\x01" + bytes(6))
        head = recv_exact(s, 4)
        if head[1] != 0:
            raise BenchError(f"UDP ASSOCIATE refused (reply {head[1]})")
        recv_exact(s, {1: 6, 4: 18}.get(head[3]) or recv_exact(s, 1)[0] + 2)
    except BaseException:
        s.close()
        raise
    return s


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def __init__(self, bench: "Bench", name: str, args: list[str], extra_env: dict[str, str] | None = None):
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


# ---------------------------------------------------------------- candidates

class Candidate:
    """One program under test: how to reach it and which process to watch."""

    def __init__(self, key: str, label: str, via: str, pid: int | None, ours: bool = False, ceiling: bool = False,
                 target: str | None = None):
        self.key, self.label, self.via, self.pid = key, label, via, pid
        self.ours, self.ceiling = ours, ceiling
        self.target = target  # a transparent relay is reached as the target itself
        self.error: str | None = None


def median(values: list[float]) -> float | None:
    return statistics.median(values) if values else None



def start_candidates(specs, cands: list) -> list:
    """Starts each (key, label, starter) proxy; a failed start becomes a candidate with its error."""
    started = []
    for key, label, starter in specs:
        scheme = "socks5" if "SOCKS5" in label else "http"
        try:
            p = starter()
            started.append(p)
            cands.append(Candidate(key, label, f"{scheme}://127.0.0.1:{p.port}", p.pid,
                                   ours=key.startswith("pelko")))
        except BenchError as e:
            c = Candidate(key, label, "", None, ours=key.startswith("pelko"))
            c.error = str(e)
            cands.append(c)
            log(f"{label}: n/a ({e})")
    return started

class Bench:
    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.binary = Path(args.binary).resolve()
        self.net_tool = Path(args.net_tool).resolve()
        self.tmp = Path(tempfile.mkdtemp(prefix="pelko-bench-"))
        self.cache = self.tmp / "cache"
        self.programs: list[Program] = []
        self.workers: list[Worker] = []
        self.results: dict = {}
        self.target_port = 0
        self.target: Program | None = None
        self.elapsed = 0.0

    # -- lifecycle

    def worker_env(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k.lower() not in
               ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({
            "VIVEZIVIVAZI_CACHE_DIR": str(self.cache),
            "TMPDIR": str(self.tmp),
            "PELKO_PROXY_LOG_STYLE": "never",
            # Targets are IP literals; should a name ever be resolved, it stays on loopback.
            "PELKO_PROXY_DNS_SERVERS": "127.0.0.1:9",
            "PELKO_PROXY_DOH_SERVERS": "",
            "PELKO_PROXY_SYSTEM_RESOLVER": "off",
        })
        return env

    def start(self, name: str, argv: list[str], port: int | None = None) -> Program:
        p = Program(name, argv, self.tmp, port)
        self.programs.append(p)
        return p

    def stop(self, thing) -> None:
        thing.stop()
        if thing in self.programs:
            self.programs.remove(thing)
        if thing in self.workers:
            self.workers.remove(thing)

    def worker(self, name: str, args: list[str], extra_env: dict[str, str] | None = None) -> Worker:
        w = Worker(self, name, args, extra_env)
        self.workers.append(w)
        return w

    def cleanup(self) -> None:
        for w in list(self.workers):
            try:
                self.stop(w)
            except Exception as e:  # noqa: BLE001 - cleanup goes on
                log(f"stopping {w.name}: {e}")
        for p in list(self.programs):
            try:
                self.stop(p)
            except Exception as e:  # noqa: BLE001
                log(f"stopping {p.name}: {e}")

    # -- peers

    def start_target(self) -> None:
        self.target_port = free_port()
        self.target = self.start("target", [str(self.net_tool), "target", "--port", str(self.target_port)],
                                 self.target_port)

    def start_tinyproxy(self, name: str = "tinyproxy") -> Program:
        port = free_port()
        conf = self.tmp / f"{name}.conf"
        conf.write_text(
            f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 4096\nAllow 127.0.0.1\n"
            f"LogLevel Error\nLogFile \"{self.tmp}/{name}.file.log\"\nDisableViaHeader Yes\n")
        return self.start(name, ["tinyproxy", "-d", "-c", str(conf)], port)

    def start_squid(self, name: str = "squid") -> Program:
        """squid with its own configuration and folder, in the foreground (-N), no disk cache and no
        caching at all: a forward proxy for CONNECT and plain requests on loopback."""
        port = free_port()
        folder = self.tmp / name
        folder.mkdir(exist_ok=True)
        user = "proxy"
        try:
            import pwd
            pw = pwd.getpwnam(user)
            # squid started as root runs as its effective user, which needs to reach its folder.
            os.chmod(self.tmp, 0o711)
            os.chown(folder, pw.pw_uid, pw.pw_gid)
        except (KeyError, PermissionError):
            user = ""
        conf = self.tmp / f"{name}.conf"
        conf.write_text(
            f"http_port 127.0.0.1:{port}\n"
            f"pid_filename {folder}/squid.pid\ncache_log {folder}/cache.log\ncoredump_dir {folder}\n"
            "access_log none\ncache_store_log none\ncache deny all\ncache_mem 8 MB\n"
            "netdb_filename none\npinger_enable off\nhttp_access allow all\n"
            # Targets are IP literals; should a name ever be resolved, it stays on loopback.
            "dns_nameservers 127.0.0.1\nvia off\nforwarded_for delete\n"
            "shutdown_lifetime 0 seconds\nmax_filedescriptors 16384\nworkers 1\n"
            + (f"cache_effective_user {user}\n" if user else ""))
        return self.start(name, ["squid", "-N", "-f", str(conf)], port)

    def start_dante(self, name: str = "dante", udp: bool = False) -> Program:
        port = free_port()
        conf = self.tmp / f"{name}.conf"
        conf.write_text(
            f"logoutput: {self.tmp}/{name}.file.log\n"
            f"internal: 127.0.0.1 port = {port}\n"
            "external: 127.0.0.1\n"
            "clientmethod: none\nsocksmethod: none\n"
            "user.privileged: root\nuser.unprivileged: root\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n"
            + ("socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate udpreply }\n" if udp else ""))
        return self.start(name, ["danted", "-f", str(conf), "-p", str(self.tmp / f"{name}.pid")], port)

    def start_microsocks(self, name: str = "microsocks") -> Program:
        port = free_port()
        return self.start(name, ["microsocks", "-i", "127.0.0.1", "-p", str(port)], port)

    def ss_config(self, name: str, extra: dict) -> Path:
        conf = self.tmp / f"{name}.json"
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(extra, f)
        return conf

    # -- tools

    def net(self, args: list[str], timeout: float) -> dict:
        try:
            r = subprocess.run([str(self.net_tool), *args], capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"{args[0]} timed out after {timeout:.0f} s") from None
        if r.returncode != 0:
            raise BenchError(r.stderr.strip().splitlines()[-1] if r.stderr.strip() else f"exit {r.returncode}")
        try:
            return json.loads(r.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise BenchError(f"unreadable output of bench_net {args[0]}: {r.stdout.strip()[:100]}") from None

    def target_addr(self, cand: Candidate | None = None) -> str:
        if cand is not None and cand.target:
            return cand.target
        return f"127.0.0.1:{self.target_port}"

    def check(self, cand: Candidate) -> None:
        """One tunnel through the candidate; a failure marks it n/a for the section."""
        if cand.error:
            return
        try:
            self.net(["latency", cand.via, self.target_addr(cand), "--count", "3", "--timeout-ms", "3000"], 15)
        except BenchError as e:
            cand.error = str(e)
            log(f"{cand.label}: n/a ({e})")

    # ------------------------------------------------------------ sections

    def interleave(self, cands: list[Candidate], tests: list[tuple[str, dict]], run, reps: int | None = None) -> dict:
        """Runs run(cand, params) for every test, candidate and repetition
        (--reps unless given), candidates in turn within each repetition.
        Returns {test: {cand.key: {"runs": [...]} or {"error": text}}}."""
        reps = reps or self.args.reps
        out = {name: {c.key: {"runs": []} for c in cands} for name, _ in tests}
        for rep in range(reps):
            for name, params in tests:
                for c in cands:
                    slot = out[name][c.key]
                    if c.error:
                        slot["error"] = c.error
                        continue
                    if "error" in slot:
                        continue
                    try:
                        slot["runs"].append(run(c, params))
                    except BenchError as e:
                        slot["error"] = str(e)
                        log(f"{name} / {c.label}: {e}")
                    except (OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                        slot["error"] = f"{type(e).__name__}: {e}"
                        log(f"{name} / {c.label}: {slot['error']}")
            log(f"  repetition {rep + 1}/{reps} done")
        return out

    def flow_run(self, c: Candidate, params: dict) -> dict:
        secs = self.args.seconds
        cpu0 = cpu_seconds(c.pid) if c.pid else None
        res = self.net(["flow", c.via, self.target_addr(c), "--streams", str(params["streams"]),
                        "--seconds", str(secs), "--direction", params["direction"]], secs + 60)
        if c.pid:
            if not alive(c.pid):
                raise BenchError("proxy process ended during the run")
            cpu = cpu_seconds(c.pid) - cpu0
            res["cpu_seconds"] = cpu
            res["cpu_s_per_gib"] = cpu / (res["bytes"] / GIB)
        return res

    FLOW_TESTS = [
        ("1 stream, download", {"streams": 1, "direction": "down"}),
        ("1 stream, upload", {"streams": 1, "direction": "up"}),
        ("8 streams, download", {"streams": 8, "direction": "down"}),
    ]

    def section_direct_tunnels(self) -> None:
        log("tunnel throughput, DIRECT")
        cands = [Candidate("ceiling", "plain loopback (ceiling)", "direct", None, ceiling=True)]
        specs = [
            ("pelko_http", "pelko-proxy, HTTP CONNECT", lambda: self.worker("pelko_http", [])),
            ("tinyproxy", "tinyproxy, HTTP CONNECT", self.start_tinyproxy),
            ("squid", "squid, HTTP CONNECT", self.start_squid),
            ("pelko_socks5", "pelko-proxy, SOCKS5",
             lambda: self.worker("pelko_socks5", ["--local-protocol", "socks5"])),
            ("dante", "dante-server, SOCKS5", self.start_dante),
            ("microsocks", "microsocks, SOCKS5", self.start_microsocks),
        ]
        started = start_candidates(specs, cands)
        # Reference: a transparent copy relay with large buffers and no proxy protocol at all,
        # what a user-space relay reaches on this machine.
        try:
            port = free_port()
            p = self.start("socat", ["socat", "-b1048576", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                     f"TCP:127.0.0.1:{self.target_port}"], port)
            started.append(p)
            cands.append(Candidate("socat", "socat relay, 1 MiB buffer (reference: copy relay, no proxy protocol)",
                                   "direct", p.pid, target=f"127.0.0.1:{port}"))
        except BenchError as e:
            log(f"socat: n/a ({e})")
        for c in cands:
            self.check(c)
        res = self.interleave(cands, self.FLOW_TESTS, self.flow_run)
        for p in started:
            self.stop(p)
        self.results["direct_tunnels"] = {"candidates": {c.key: c.label for c in cands}, "tests": res}

    def section_shadowsocks(self) -> None:
        log(f"tunnel throughput through Shadowsocks ({self.args.cipher})")
        password = secrets.token_urlsafe(18)
        cands = []
        started = []
        try:
            ss_port = free_port()
            conf = self.ss_config("ss-server", {"server": "127.0.0.1", "server_port": ss_port, "password": password,
                                                "method": self.args.cipher, "mode": "tcp_only"})
            server = self.start("ss-server", ["ss-server", "-c", str(conf)], ss_port)
            started.append(server)
        except BenchError as e:
            for key, label in (("pelko_ss", "pelko-proxy (SOCKS5) + ss-server"), ("ss_local", "ss-local + ss-server")):
                c = Candidate(key, label, "", None, ours=key == "pelko_ss")
                c.error = f"ss-server: {e}"
                cands.append(c)
            self.results["shadowsocks"] = {"cipher": self.args.cipher, "candidates": {c.key: c.label for c in cands},
                                           "tests": self.interleave(cands, self.FLOW_TESTS, self.flow_run)}
            return
        try:
            w = self.worker("pelko_ss", ["--host", "127.0.0.1", "--proxy-port", str(ss_port), "--type", "ss",
                                         "--local-protocol", "socks5"],
                            {"PELKO_PROXY_USERNAME": self.args.cipher, "PELKO_PROXY_PASSWORD": password})
            started.append(w)
            cands.append(Candidate("pelko_ss", "pelko-proxy (SOCKS5) + ss-server", f"socks5://127.0.0.1:{w.port}",
                                   w.pid, ours=True))
        except BenchError as e:
            c = Candidate("pelko_ss", "pelko-proxy (SOCKS5) + ss-server", "", None, ours=True)
            c.error = str(e)
            cands.append(c)
        try:
            lp = free_port()
            conf = self.ss_config("ss-local", {"server": "127.0.0.1", "server_port": ss_port, "password": password,
                                               "method": self.args.cipher, "local_address": "127.0.0.1",
                                               "local_port": lp, "mode": "tcp_only"})
            p = self.start("ss-local", ["ss-local", "-c", str(conf)], lp)
            started.append(p)
            cands.append(Candidate("ss_local", "ss-local + ss-server", f"socks5://127.0.0.1:{lp}", p.pid))
        except BenchError as e:
            c = Candidate("ss_local", "ss-local + ss-server", "", None)
            c.error = str(e)
            cands.append(c)
        for c in cands:
            self.check(c)

        # The server's CPU is shared by both; it is reported beside the client side.
        def run(c: Candidate, params: dict) -> dict:
            s0 = cpu_seconds(server.pid)
            r = self.flow_run(c, params)
            r["server_cpu_s_per_gib"] = (cpu_seconds(server.pid) - s0) / (r["bytes"] / GIB)
            return r

        res = self.interleave(cands, self.FLOW_TESTS, run)
        for p in started:
            self.stop(p)
        self.results["shadowsocks"] = {"cipher": self.args.cipher, "candidates": {c.key: c.label for c in cands},
                                       "tests": res}

    def section_plain_http(self) -> None:
        log("plain HTTP request rate (wrk)")
        origin_port = free_port()
        www = self.tmp / "www"
        www.mkdir(exist_ok=True)
        (www / "index.html").write_bytes(b"x" * 1024)
        nconf = self.tmp / "nginx.conf"
        temp_lines = "".join(f"  {d} {self.tmp}/nginx-{d.split('_')[0]};\n" for d in
                             ("client_body_temp_path", "proxy_temp_path", "fastcgi_temp_path", "uwsgi_temp_path",
                              "scgi_temp_path"))
        nconf.write_text(
            "worker_processes 2;\ndaemon off;\nuser root;\n"
            f"pid {self.tmp}/nginx.pid;\nerror_log {self.tmp}/nginx-error.log warn;\n"
            "events { worker_connections 4096; }\n"
            "http {\n  access_log off;\n  keepalive_requests 1000000;\n" + temp_lines +
            f"  server {{\n    listen 127.0.0.1:{origin_port};\n    root {www};\n    location / {{ }}\n  }}\n}}\n")
        cands = [Candidate("direct", "wrk to nginx directly (ceiling)", "direct", None, ceiling=True)]
        started = []
        try:
            started.append(self.start("nginx", ["nginx", "-e", f"{self.tmp}/nginx-error.log", "-p", str(self.tmp),
                                                "-c", str(nconf)], origin_port))
        except BenchError as e:
            cands[0].error = f"nginx: {e}"
        for key, label, starter in (("pelko_http", "pelko-proxy", lambda: self.worker("pelko_plain", [])),
                                    ("tinyproxy", "tinyproxy", lambda: self.start_tinyproxy("tinyproxy-plain")),
                                    ("squid", "squid", lambda: self.start_squid("squid-plain"))):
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
            s = self.tmp / f"wrk-{kind}.lua"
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
                r = subprocess.run(["wrk", "-t", str(self.args.wrk_threads), "-c", str(self.args.wrk_connections),
                                    "-d", f"{self.args.wrk_seconds}s", "--timeout", "5s", "-s", str(script), url],
                                   capture_output=True, text=True, timeout=self.args.wrk_seconds + 30)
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
        res = self.interleave(cands, [("GET 1 KiB, keep-alive", {})], run)
        for p in started:
            self.stop(p)
        self.results["plain_http"] = {
            "candidates": {c.key: c.label for c in cands}, "tests": res,
            "load": f"wrk -t{self.args.wrk_threads} -c{self.args.wrk_connections} -d{self.args.wrk_seconds}s"}

    def section_setup_latency(self) -> None:
        log("tunnel set-up latency")
        cands = [Candidate("direct", "no proxy (baseline)", "direct", None, ceiling=True)]
        specs = [
            ("pelko_http", "pelko-proxy, HTTP CONNECT", lambda: self.worker("pelko_lat_http", [])),
            ("tinyproxy", "tinyproxy, HTTP CONNECT", lambda: self.start_tinyproxy("tinyproxy-lat")),
            ("squid", "squid, HTTP CONNECT", lambda: self.start_squid("squid-lat")),
            ("pelko_socks5", "pelko-proxy, SOCKS5",
             lambda: self.worker("pelko_lat_socks5", ["--local-protocol", "socks5"])),
            ("dante", "dante-server, SOCKS5", lambda: self.start_dante("dante-lat")),
            ("microsocks", "microsocks, SOCKS5", lambda: self.start_microsocks("microsocks-lat")),
        ]
        started = start_candidates(specs, cands)
        for c in cands:
            self.check(c)

        def run(c: Candidate, params: dict) -> dict:
            return self.net(["latency", c.via, self.target_addr(), "--count", str(self.args.latency_count),
                             "--max-seconds", "5"], 30)

        # A run of one program takes well under a second, and its median moves
        # with where the scheduler happens to wake the client, so this row
        # takes more repetitions than the others.
        res = self.interleave(cands, [("connect to first byte", {})], run, max(self.args.reps, self.args.latency_reps))
        for p in started:
            self.stop(p)
        self.results["setup_latency"] = {"candidates": {c.key: c.label for c in cands}, "tests": res}

    def section_fairness(self) -> None:
        """New-tunnel set-up through the worker while one bulk download runs through the same
        worker, beside the same bulk download bypassing the proxy (straight to the target), and
        with nothing else running."""
        secs = max(3.0, self.args.fairness_seconds)
        log(f"fairness: new tunnels beside one bulk tunnel ({secs:g} s per run)")
        cands = [Candidate("idle", "nothing else running", "", None),
                 Candidate("bypass", "beside one bulk download bypassing the proxy", "direct", None),
                 Candidate("through", "beside one bulk download through the same worker", "", None)]
        try:
            w = self.worker("pelko_fair", [])
            via = f"http://127.0.0.1:{w.port}"
            for c in cands:
                c.pid = w.pid
                if c.via == "":
                    c.via = via
            self.check(cands[0])
        except BenchError as e:
            w = None
            for c in cands:
                c.error = str(e)
        if w is not None and cands[0].error:
            for c in cands[1:]:
                c.error = cands[0].error

        def run(c: Candidate, params: dict) -> dict:
            flow = None
            if c.key != "idle":
                flow = subprocess.Popen([str(self.net_tool), "flow", c.via, self.target_addr(), "--streams", "1",
                                         "--seconds", f"{secs:g}", "--direction", "down"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(0.5)  # the bulk flow is under way before the first new tunnel
            try:
                res = self.net(["latency", cands[0].via, self.target_addr(), "--count", "100000",
                                "--max-seconds", f"{secs - 1.5:g}"], secs + 30)
            finally:
                if flow is not None:
                    try:
                        out, err = flow.communicate(timeout=secs + 60)
                    except subprocess.TimeoutExpired:
                        flow.kill()
                        out, err = flow.communicate()
            if flow is not None:
                if flow.returncode != 0:
                    raise BenchError(f"bulk flow: {err.strip()[-200:]}")
                res["bulk_gbit_per_s"] = json.loads(out.strip().splitlines()[-1])["gbit_per_s"]
            return res

        res = self.interleave(cands, [("new tunnels", {})], run)
        if w is not None:
            self.stop(w)
        self.results["fairness"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                    "seconds": secs, "workers": os.cpu_count()}

    def section_memory(self) -> None:
        n = self.args.idle_tunnels
        log(f"memory: idle and with {n} idle tunnels")
        specs = [
            ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: self.worker("pelko_mem_http", [])),
            ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
             lambda: self.worker("pelko_mem_socks5", ["--local-protocol", "socks5"])),
            ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: self.start_tinyproxy("tinyproxy-mem")),
            ("squid", "squid, HTTP CONNECT", "http", lambda: self.start_squid("squid-mem")),
            ("dante", "dante-server, SOCKS5", "socks5", lambda: self.start_dante("dante-mem")),
            ("microsocks", "microsocks, SOCKS5", "socks5", lambda: self.start_microsocks("microsocks-mem")),
        ]
        cands = [Candidate(key, label, scheme, None, ours=key.startswith("pelko")) for key, label, scheme, _ in specs]
        starters = {key: starter for key, _, _, starter in specs}

        # Each repetition uses a freshly started program, so its idle size is a fresh one's.
        def run(c: Candidate, params: dict) -> dict:
            p = starters[c.key]()
            try:
                via = f"{c.via.split(':')[0]}://127.0.0.1:{p.port}"
                self.net(["latency", via, self.target_addr(), "--count", "1", "--timeout-ms", "3000"], 15)
                time.sleep(0.3)
                (idle_rss, idle_anon), idle_fds = memory_kib(p.pid), fd_count(p.pid)
                client = subprocess.Popen([str(self.net_tool), "idle", via, self.target_addr(), "--count", str(n),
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
                self.stop(p)
            if opened == 0:
                raise BenchError(f"no tunnel opened: {stop_reason}")
            return {"idle_rss_kib": idle_rss, "idle_anon_kib": idle_anon, "idle_fds": idle_fds, "tunnels": opened,
                    "stopped_by": stop_reason, "busy_rss_kib": busy_rss, "busy_anon_kib": busy_anon,
                    "busy_fds": busy_fds, "after_close_rss_kib": after_rss,
                    "per_tunnel_kib": (busy_rss - idle_rss) / opened,
                    "anon_per_tunnel_kib": (busy_anon - idle_anon) / opened,
                    "fds_per_tunnel": (busy_fds - idle_fds) / opened, "processes": processes}

        res = self.interleave(cands, [("idle", {})], run)
        self.results["memory"] = {"candidates": {c.key: c.label for c in cands}, "tests": res, "tunnels": n}
        self.held_body_memory()
        self.udp_association_memory()
        self.stalled_tunnel_memory()
        self.after_peak_memory()

    def held_body_memory(self) -> None:
        """Concurrent large POSTs to a loopback origin that accepts and reads
        nothing: how much of the bodies an HTTP proxy holds. RSS of a fresh
        program before, its peak while the uploads stall, and 2 s after the
        browsers and the origin dropped their connections."""
        posts, size = 32, 10_000_000
        log(f"memory: {posts} concurrent {size // 1_000_000} MB POSTs to an origin that does not read")
        specs = [
            ("pelko_http", "pelko-proxy", lambda: self.worker("pelko_mem_body", [])),
            ("tinyproxy", "tinyproxy", lambda: self.start_tinyproxy("tinyproxy-body")),
            ("squid", "squid", lambda: self.start_squid("squid-body")),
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
                self.stop(p)
            return {"before_rss_kib": before, "peak_rss_kib": peak, "after_rss_kib": after,
                    "uploaded_mib": sum(sent) / (1 << 20)}

        res = self.interleave(cands, [("held body", {})], run)
        self.results["memory_held_body"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                            "posts": posts, "size": size}

    def udp_association_memory(self) -> None:
        """SOCKS5 UDP associations held idle: growth of RSS and descriptors per
        association over a fresh program's size (after one association opened
        and closed), and RSS 1 s after all were closed."""
        n = min(self.args.idle_tunnels, 500)
        log(f"memory: {n} idle SOCKS5 UDP associations")
        specs = [
            ("pelko_socks5", "pelko-proxy, SOCKS5",
             # The namespace has only `lo`: DIRECT UDP is pinned to it.
             lambda: self.worker("pelko_mem_udp", ["--local-protocol", "socks5"], {"PELKO_PROXY_ADAPTER": "lo"})),
            ("dante", "dante-server, SOCKS5", lambda: self.start_dante("dante-udp", udp=True)),
            ("microsocks", "microsocks, SOCKS5", lambda: self.start_microsocks("microsocks-udp")),
        ]
        cands = [Candidate(key, label, "socks5", None, ours=key.startswith("pelko")) for key, label, _ in specs]
        starters = {key: starter for key, _, starter in specs}

        def run(c: Candidate, params: dict) -> dict:
            p = starters[c.key]()
            held: list[socket.socket] = []
            stopped = ""
            try:
                socks5_udp_associate(p.port).close()
                time.sleep(0.3)
                (idle_rss, idle_anon), idle_fds = memory_kib(p.pid), fd_count(p.pid)
                for _ in range(n):
                    try:
                        held.append(socks5_udp_associate(p.port))
                    except (OSError, BenchError) as e:
                        stopped = str(e)
                        break
                time.sleep(0.5)
                (busy_rss, busy_anon), busy_fds = memory_kib(p.pid), fd_count(p.pid)
                opened = len(held)
                for s in held:
                    s.close()
                held.clear()
                time.sleep(1.0)
                after_rss = memory_kib(p.pid)[0]
            finally:
                for s in held:
                    s.close()
                self.stop(p)
            if opened == 0:
                raise BenchError(f"no UDP association: {stopped}")
            return {"idle_rss_kib": idle_rss, "associations": opened, "stopped_by": stopped,
                    "per_association_kib": (busy_rss - idle_rss) / opened,
                    "anon_per_association_kib": (busy_anon - idle_anon) / opened,
                    "fds_per_association": (busy_fds - idle_fds) / opened, "after_close_rss_kib": after_rss}

        res = self.interleave(cands, [("udp idle", {})], run)
        self.results["memory_udp"] = {"candidates": {c.key: c.label for c in cands}, "tests": res,
                                      "associations": n}

    def stalled_tunnel_memory(self) -> None:
        """DIRECT tunnels from a fast loopback source to clients that stop
        reading: growth of RSS per tunnel over a fresh program's size once the
        tunnels are stalled (the source still has data and the client reads
        nothing), and RSS 1 s after all were closed."""
        n = self.args.stalled_tunnels
        log(f"memory: {n} stalled tunnels (fast source, client stops reading)")
        specs = [
            ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: self.worker("pelko_mem_stall", [])),
            ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
             lambda: self.worker("pelko_mem_stall_s5", ["--local-protocol", "socks5"])),
            ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: self.start_tinyproxy("tinyproxy-stall")),
            ("squid", "squid, HTTP CONNECT", "http", lambda: self.start_squid("squid-stall")),
            ("dante", "dante-server, SOCKS5", "socks5", lambda: self.start_dante("dante-stall")),
            ("microsocks", "microsocks, SOCKS5", "socks5", lambda: self.start_microsocks("microsocks-stall")),
        ]
        cands = [Candidate(key, label, scheme, None, ours=key.startswith("pelko")) for key, label, scheme, _ in specs]
        starters = {key: starter for key, _, _, starter in specs}
        host, port = self.target_addr().rsplit(":", 1)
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
            stopped = ""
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
                for _ in range(n):
                    try:
                        held.append(open_stalled(c.via, p.port))
                    except (OSError, BenchError) as e:
                        stopped = str(e)
                        break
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
                opened = len(held)
                for s in held:
                    s.close()
                held.clear()
                time.sleep(1.0)
                after_rss = memory_kib(p.pid)[0]
            finally:
                for s in held:
                    s.close()
                self.stop(p)
            if opened == 0:
                raise BenchError(f"no tunnel opened: {stopped}")
            return {"idle_rss_kib": idle_rss, "tunnels": opened, "stopped_by": stopped, "busy_rss_kib": busy_rss,
                    "per_tunnel_kib": (busy_rss - idle_rss) / opened,
                    "anon_per_tunnel_kib": (busy_anon - idle_anon) / opened, "after_close_rss_kib": after_rss}

        res = self.interleave(cands, [("stalled", {})], run)
        self.results["memory_stalled"] = {"candidates": {c.key: c.label for c in cands}, "tests": res, "tunnels": n}

    def after_peak_memory(self) -> None:
        """RSS a minute after a peak. Per repetition every program starts
        fresh (its idle size taken after one tunnel), then each in turn takes
        a mixed load: 8 bulk streams for 2 s, 300 short tunnels, N idle
        tunnels held and closed, and for SOCKS5 as many UDP associations;
        60 s after its load ended its RSS is taken again."""
        quiet = 60.0
        n = min(self.args.idle_tunnels, 500)
        log(f"memory: RSS {quiet:.0f} s after a mixed load")
        specs = [
            ("pelko_http", "pelko-proxy, HTTP CONNECT", "http", lambda: self.worker("pelko_peak_http", [])),
            ("pelko_socks5", "pelko-proxy, SOCKS5", "socks5",
             lambda: self.worker("pelko_peak_socks5", ["--local-protocol", "socks5"], {"PELKO_PROXY_ADAPTER": "lo"})),
            ("tinyproxy", "tinyproxy, HTTP CONNECT", "http", lambda: self.start_tinyproxy("tinyproxy-peak")),
            ("squid", "squid, HTTP CONNECT", "http", lambda: self.start_squid("squid-peak")),
            ("dante", "dante-server, SOCKS5", "socks5", lambda: self.start_dante("dante-peak", udp=True)),
            ("microsocks", "microsocks, SOCKS5", "socks5", lambda: self.start_microsocks("microsocks-peak")),
        ]
        test = "after peak"
        res = {test: {key: {"runs": []} for key, _, _, _ in specs}}

        def load(scheme: str, p) -> int:
            via = f"{scheme}://127.0.0.1:{p.port}"
            self.net(["flow", via, self.target_addr(), "--streams", "8", "--seconds", "2", "--direction", "down"], 60)
            peak = memory_kib(p.pid)[0]
            self.net(["latency", via, self.target_addr(), "--count", "300", "--timeout-ms", "3000"], 60)
            peak = max(peak, memory_kib(p.pid)[0])
            client = subprocess.Popen([str(self.net_tool), "idle", via, self.target_addr(), "--count", str(n),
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

        for rep in range(self.args.reps):
            started = {}
            for key, label, scheme, starter in specs:
                if "error" in res[test][key]:
                    continue
                try:
                    p = starter()
                    self.net(["latency", f"{scheme}://127.0.0.1:{p.port}", self.target_addr(), "--count", "1",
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
                self.stop(p)
            log(f"  repetition {rep + 1}/{self.args.reps} done")
        self.results["memory_after_peak"] = {"candidates": {key: label for key, label, _, _ in specs}, "tests": res,
                                             "quiet_seconds": quiet, "tunnels": n}

    # ------------------------------------------------------------ run

    def run(self) -> None:
        began = time.monotonic()
        self.start_target()
        sections = {
            "direct": self.section_direct_tunnels,
            "shadowsocks": self.section_shadowsocks,
            "plain": self.section_plain_http,
            "latency": self.section_setup_latency,
            "fairness": self.section_fairness,
            "memory": self.section_memory,
        }
        timings = self.results.setdefault("section_seconds", {})
        for name in self.args.sections:
            t0 = time.monotonic()
            try:
                sections[name]()
            except (BenchError, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
                log(f"section {name} failed: {type(e).__name__}: {e}")
                self.results.setdefault("failed_sections", {})[name] = f"{type(e).__name__}: {e}"
            finally:
                # Whatever a failed section left running goes before the next one starts.
                for thing in [w for w in self.workers] + [p for p in self.programs if p is not self.target]:
                    try:
                        self.stop(thing)
                    except (OSError, subprocess.SubprocessError) as e:
                        log(f"stopping {thing.name}: {e}")
            timings[name] = round(time.monotonic() - t0, 1)
        self.elapsed = time.monotonic() - began


# ---------------------------------------------------------------- report

def machine_info(binary: Path) -> dict:
    info = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "kernel": platform.release(), "logical_cpus": os.cpu_count()}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                info["memory_gib"] = round(int(line.split()[1]) / (1 << 20), 1)
        info["load_average_at_start"] = Path("/proc/loadavg").read_text().split()[:3]
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, timeout=5).stdout.strip()
        changed = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src", "cmake",
                                  "CMakeLists.txt"], capture_output=True, text=True, timeout=5).stdout.strip()
        info["git_commit"] = commit + (" with uncommitted changes" if changed else "")
    except (OSError, subprocess.TimeoutExpired):
        pass
    versions = {}
    for prog, argv in (("pelko-proxy", [str(binary), "--version"]), ("tinyproxy", ["tinyproxy", "-v"]), ("squid", ["squid", "-v"]),
                       ("dante-server", ["danted", "-v"]), ("ss-server", ["ss-server", "-h"]),
                       ("wrk", ["wrk", "-v"]), ("nginx", ["nginx", "-v"])):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=5)
            text = (r.stdout + r.stderr).strip().splitlines()
            first = next((l.strip() for l in text if l.strip()), "")
            versions[prog] = first.split("  Copyright")[0].split(" Copyright")[0].rstrip(".")[:60]
        except (OSError, subprocess.TimeoutExpired):
            versions[prog] = "not found"
    info["versions"] = versions
    return info


def summarize(section: dict, field: str) -> dict:
    """{test: {cand: median of field or error text}}."""
    out = {}
    for test, by_cand in section["tests"].items():
        out[test] = {}
        for key, slot in by_cand.items():
            vals = [r[field] for r in slot.get("runs", []) if r.get(field) is not None]
            if slot.get("error") and not vals:
                out[test][key] = {"error": slot["error"]}
            elif vals:
                out[test][key] = {"median": median(vals), "runs": len(vals)}
            else:
                out[test][key] = {"error": "no result"}
    return out


def na(slot: dict) -> str | None:
    if "error" in slot:
        text = slot["error"].replace("|", "/").replace("\n", " ")
        return f"n/a (error: {text[:90]})"
    return None


def fmt_ratio(a, b, digits: int = 2) -> str:
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.{digits}f}"


class Report:
    def __init__(self, bench: Bench, info: dict):
        self.b = bench
        self.info = info
        self.lines: list[str] = []
        self.targets: list[dict] = []
        self.medians: dict = {}

    def out(self, s: str = "") -> None:
        self.lines.append(s)

    def build(self) -> str:
        a = self.b.args
        i = self.info
        self.out(f"Machine: {i.get('cpu', '?')}, {i.get('logical_cpus')} logical CPUs, "
                 f"{i.get('memory_gib', '?')} GiB, Linux {i.get('kernel')}; load average at start "
                 f"{' '.join(i.get('load_average_at_start', []))}")
        self.out(f"Run: {i['date']}, commit {i.get('git_commit', '?')}, Release build; "
                 f"medians of {a.reps} interleaved repetitions, {a.seconds:g} s per throughput run; "
                 f"loopback only, own network namespace; total {self.b.elapsed:.0f} s")
        self.out()
        r = self.b.results
        if "direct_tunnels" in r:
            self.flow_table("Tunnel throughput, DIRECT", r["direct_tunnels"],
                            groups=[["pelko_http", "tinyproxy", "squid"], ["pelko_socks5", "dante", "microsocks"]])
        if "shadowsocks" in r:
            self.flow_table(f"Tunnel throughput through a Shadowsocks upstream ({r['shadowsocks']['cipher']}, "
                            "ss-server on loopback)", r["shadowsocks"], groups=[["pelko_ss", "ss_local"]],
                            server_cpu=True)
        if "plain_http" in r:
            self.plain_table(r["plain_http"])
        if "setup_latency" in r:
            self.latency_table(r["setup_latency"])
        if "fairness" in r:
            self.fairness_table(r["fairness"])
        if "memory" in r:
            self.memory_table(r["memory"])
        if "memory_held_body" in r:
            self.held_body_table(r["memory_held_body"])
        if "memory_udp" in r:
            self.udp_memory_table(r["memory_udp"])
        if "memory_stalled" in r:
            self.stalled_memory_table(r["memory_stalled"])
        if "memory_after_peak" in r:
            self.after_peak_table(r["memory_after_peak"])
        for name, err in r.get("failed_sections", {}).items():
            self.out(f"Section {name}: n/a (error: {err})")
            self.out()
        self.targets_table()
        return "\n".join(self.lines) + "\n"

    def peers_of(self, key: str, groups: list[list[str]]) -> list[str]:
        for g in groups:
            if key in g:
                return [k for k in g if not k.startswith("pelko")]
        return []

    def flow_table(self, title: str, section: dict, groups: list[list[str]], server_cpu: bool = False) -> None:
        labels = section["candidates"]
        gbps = summarize(section, "gbit_per_s")
        cpu = summarize(section, "cpu_s_per_gib")
        scpu = summarize(section, "server_cpu_s_per_gib") if server_cpu else None
        self.medians[title] = {"gbit_per_s": gbps, "cpu_s_per_gib": cpu}
        self.out(f"### {title}")
        self.out()
        head = "| test | program | Gbit/s | CPU s/GiB (proxy) |"
        sep = "|---|---|---:|---:|"
        if server_cpu:
            head += " CPU s/GiB (ss-server) |"
            sep += "---:|"
        head += " vs best peer | vs ceiling |"
        sep += "---:|---:|"
        self.out("Gbit/s moved end to end by bench_net (its own sender and receiver); \"vs best peer\" is "
                 "pelko-proxy over the fastest peer speaking the same protocol to the client (its CPU per GiB over "
                 "the lowest peer's in brackets); \"vs ceiling\" is over the same tool without a proxy.")
        self.out()
        self.out(head)
        self.out(sep)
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
                    self.out(row + " | |")
                    continue
                v = slot["median"]
                c = cpu[test][key].get("median")
                peers = [gbps[test][p]["median"] for p in self.peers_of(key, groups) if "median" in gbps[test][p]]
                peer_cpu = [cpu[test][p]["median"] for p in self.peers_of(key, groups) if "median" in cpu[test][p]]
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
                self.out(row)
        self.out()

    def plain_table(self, section: dict) -> None:
        labels = section["candidates"]
        rps, p50, p99 = (summarize(section, f) for f in ("rps", "p50_us", "p99_us"))
        cpu = summarize(section, "cpu_us_per_request")
        self.medians["plain_http"] = {"rps": rps, "p50_us": p50, "p99_us": p99, "cpu_us_per_request": cpu}
        self.out(f"### Plain HTTP requests through the proxy ({section['load']}, absolute-form, "
                 "keep-alive, 1 KiB from nginx on loopback)")
        self.out()
        peer_keys = [k for k in labels if k not in ("direct", "pelko_http")]
        self.out("Peers: " + ", ".join(labels[k] for k in peer_keys) + ". \"vs best peer\" is over the highest "
                 "peer request rate and the lowest peer p99.")
        self.out()
        self.out("| program | requests/s | p50 ms | p99 ms | CPU µs/request (proxy) | requests/s vs best peer "
                 "| p99 vs best peer | requests/s vs direct |")
        self.out("|---|---:|---:|---:|---:|---:|---:|---:|")
        for test in section["tests"]:
            direct = rps[test].get("direct", {}).get("median")
            peer_rps = [rps[test][k]["median"] for k in peer_keys if "median" in rps[test].get(k, {})]
            peer_p99 = [p99[test][k]["median"] for k in peer_keys if "median" in p99[test].get(k, {})]
            for key in labels:
                bad = na(rps[test][key])
                if bad:
                    self.out(f"| {labels[key]} | {bad} | | | | | | |")
                    continue
                v, a50, a99 = rps[test][key]["median"], p50[test][key]["median"], p99[test][key]["median"]
                c = cpu[test][key].get("median")
                vs_tp = vs_tp99 = "–"
                if key == "pelko_http" and peer_rps:
                    vs_tp = f"{v / max(peer_rps):.2f}x"
                    vs_tp99 = f"{a99 / min(peer_p99):.2f}x"
                self.out(f"| {labels[key]} | {v:,.0f} | {a50 / 1000:.2f} | {a99 / 1000:.2f} | "
                         f"{'–' if c is None else f'{c:.1f}'} | {vs_tp} | {vs_tp99} | "
                         f"{fmt_ratio(v, direct) if direct and key != 'direct' else '–'} |")
        self.out()
        for test, by_cand in section["tests"].items():
            for key, slot in by_cand.items():
                runs = slot.get("runs", [])
                req = sum(r["requests"] for r in runs)
                err = sum(r["errors"] for r in runs)
                if req and err > req / 2:
                    self.out(f"{labels[key]} closed the connection after each answer: wrk saw {err:,} ends of "
                             f"connection for {req:,} requests and reconnected each time.")
                    self.out()

    def latency_table(self, section: dict) -> None:
        labels = section["candidates"]
        p50, p99 = summarize(section, "p50_us"), summarize(section, "p99_us")
        self.medians["setup_latency"] = {"p50_us": p50, "p99_us": p99}
        groups = [["pelko_http", "tinyproxy", "squid"], ["pelko_socks5", "dante", "microsocks"]]
        self.out(f"### Tunnel set-up: connect, handshake and first byte from the target, one tunnel after another "
                 f"(up to {self.b.args.latency_count} per run; medians of "
                 f"{max(self.b.args.reps, self.b.args.latency_reps)} repetitions)")
        self.out()
        self.out("| program | p50 µs | p99 µs | p50 vs best peer | p99 vs best peer |")
        self.out("|---|---:|---:|---:|---:|")
        for test in section["tests"]:
            for key in labels:
                bad = na(p50[test][key])
                if bad:
                    self.out(f"| {labels[key]} | {bad} | | | |")
                    continue
                a, b = p50[test][key]["median"], p99[test][key]["median"]
                peers = self.peers_of(key, groups)
                r50 = r99 = "–"
                if key.startswith("pelko"):
                    b50 = [p50[test][p]["median"] for p in peers if "median" in p50[test][p]]
                    b99 = [p99[test][p]["median"] for p in peers if "median" in p99[test][p]]
                    if b50:
                        r50 = f"{a / min(b50):.2f}x"
                    if b99:
                        r99 = f"{b / min(b99):.2f}x"
                self.out(f"| {labels[key]} | {a:.0f} | {b:.0f} | {r50} | {r99} |")
        self.out()

    def fairness_table(self, section: dict) -> None:
        labels = section["candidates"]
        fields = ("p50_us", "p99_us", "max_us", "count", "bulk_gbit_per_s")
        m = {f: summarize(section, f) for f in fields}
        self.medians["fairness"] = m
        test = "new tunnels"
        self.out(f"### Fairness: new-tunnel set-up through the HTTP worker ({section.get('workers')} event-loop "
                 f"threads) while one bulk download runs, {section['seconds']:g} s per run")
        self.out()
        self.out("Tunnels as in the set-up row, one after another through the worker; the bulk download is one "
                 "bench_net stream, either through the same worker or straight to the target (bypassing the "
                 "proxy). Two of the worker's threads accept, and a connection stays on the one that accepted it "
                 "unless that thread serves more connections than the least busy one, so a new connection may "
                 "land on the bulk tunnel's thread: the p99 shows those.")
        self.out()
        self.out("| new tunnels | tunnels | p50 µs | p99 µs | max µs | bulk Gbit/s | p99 vs bypassing |")
        self.out("|---|---:|---:|---:|---:|---:|---:|")
        base = m["p99_us"][test].get("bypass", {}).get("median")
        for key in labels:
            bad = na(m["p50_us"][test][key])
            if bad:
                self.out(f"| {labels[key]} | {bad} | | | | | |")
                continue
            g = {f: m[f][test][key].get("median") for f in fields}
            bulk = "–" if g["bulk_gbit_per_s"] is None else f"{g['bulk_gbit_per_s']:.2f}"
            ratio = f"{g['p99_us'] / base:.2f}x" if base and key == "through" else "–"
            self.out(f"| {labels[key]} | {g['count']:.0f} | {g['p50_us']:.0f} | {g['p99_us']:.0f} | "
                     f"{g['max_us']:.0f} | {bulk} | {ratio} |")
        self.out()

    def memory_table(self, section: dict) -> None:
        labels = section["candidates"]
        fields = ("idle_rss_kib", "idle_anon_kib", "tunnels", "busy_rss_kib", "per_tunnel_kib",
                  "anon_per_tunnel_kib", "fds_per_tunnel", "after_close_rss_kib", "processes")
        m = {f: summarize(section, f) for f in fields}
        self.medians["memory"] = m
        self.out(f"### Memory: resident size (VmRSS, summed over a program's processes), idle and with "
                 f"{section['tunnels']} idle tunnels open")
        self.out()
        self.out("| program | idle RSS MiB | of it private (anon) MiB | tunnels open | RSS with tunnels MiB "
                 "| RSS KiB per tunnel | private KiB per tunnel | fds per tunnel | RSS after close MiB | processes |")
        self.out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        test = "idle"
        for key in labels:
            bad = na(m["idle_rss_kib"][test][key])
            if bad:
                self.out(f"| {labels[key]} | {bad} | | | | | | | | |")
                continue
            g = {f: m[f][test][key].get("median") for f in fields}
            runs = section["tests"][test][key]["runs"]
            stopped = next((r["stopped_by"] for r in runs if r.get("stopped_by")), "")
            opened = f"{g['tunnels']:.0f}"
            if stopped:
                opened += f" (tunnel {g['tunnels'] + 1:.0f}: {stopped[:40]})"
            self.out(f"| {labels[key]} | {g['idle_rss_kib'] / 1024:.1f} | {g['idle_anon_kib'] / 1024:.1f} | {opened} "
                     f"| {g['busy_rss_kib'] / 1024:.1f} | {g['per_tunnel_kib']:.1f} | {g['anon_per_tunnel_kib']:.1f} "
                     f"| {g['fds_per_tunnel']:.1f} | {g['after_close_rss_kib'] / 1024:.1f} | {g['processes']:.0f} |")
        self.out()
        short = [labels[k] for k in labels if k.startswith("pelko")
                 and (m["tunnels"][test][k].get("median") or section["tunnels"]) < section["tunnels"]]
        if short:
            self.out(f"{' and '.join(short)}: the worker serves at most 512 connections at once and leaves further "
                     "ones unanswered until one ends, so its figures are over the tunnels it opened. Tunnels are "
                     "opened one after another and held idle; per-tunnel figures are the growth over the idle size.")
            self.out()

    def held_body_table(self, section: dict) -> None:
        labels = section["candidates"]
        fields = ("before_rss_kib", "peak_rss_kib", "after_rss_kib", "uploaded_mib")
        m = {f: summarize(section, f) for f in fields}
        test = "held body"
        self.out(f"### Memory: held body ({section['posts']} concurrent {section['size'] // 1_000_000} MB POSTs to a "
                 "loopback origin that accepts and reads nothing)")
        self.out()
        self.out("| program | RSS before MiB | peak RSS MiB | RSS after MiB | body bytes the browsers got out, MiB |")
        self.out("|---|---:|---:|---:|---:|")
        for key in labels:
            bad = na(m["peak_rss_kib"][test][key])
            if bad:
                self.out(f"| {labels[key]} | {bad} | | | |")
                continue
            g = {f: m[f][test][key].get("median") for f in fields}
            self.out(f"| {labels[key]} | {g['before_rss_kib'] / 1024:.1f} | {g['peak_rss_kib'] / 1024:.1f} "
                     f"| {g['after_rss_kib'] / 1024:.1f} | {g['uploaded_mib']:.0f} |")
        self.out()
        self.out("Peak is sampled every 0.1 s while the uploads run; \"after\" is 2 s after every connection was "
                 "closed. What the browsers got out and the proxy does not hold sits in kernel socket buffers.")
        self.out()

    def growth_table(self, section: dict, medians_key: str, test: str, fields: tuple, per_item: str, title: str,
                     columns: list[str], row) -> None:
        """One row per program of a memory-growth section; `row` formats the medians of `fields`."""
        labels = section["candidates"]
        m = {f: summarize(section, f) for f in fields}
        self.medians[medians_key] = m
        self.out(title)
        self.out()
        self.out("| " + " | ".join(columns) + " |")
        self.out("|---|" + "---:|" * (len(columns) - 1))
        for key in labels:
            bad = na(m[per_item][test][key])
            if bad:
                self.out(f"| {labels[key]} | {bad} |" + " |" * (len(columns) - 2))
                continue
            g = {f: m[f][test][key].get("median") for f in fields}
            self.out(f"| {labels[key]} | " + " | ".join(row(g)) + " |")
        self.out()

    def udp_memory_table(self, section: dict) -> None:
        self.growth_table(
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

    def stalled_memory_table(self, section: dict) -> None:
        self.growth_table(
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
        self.out("Each client opens its tunnel, asks the target for a 120 s download and reads nothing; the figures "
                 "are taken once the program's RSS stops growing. What the target sent and the proxy does not hold "
                 "sits in kernel socket buffers.")
        self.out()

    def after_peak_table(self, section: dict) -> None:
        labels = section["candidates"]
        fields = ("idle_rss_kib", "peak_rss_kib", "after_rss_kib", "after_to_idle")
        m = {f: summarize(section, f) for f in fields}
        self.medians["memory_after_peak"] = m
        test = "after peak"
        self.out(f"### Memory: RSS {section['quiet_seconds']:.0f} s after a peak (8 bulk streams for 2 s, 300 short "
                 f"tunnels, {section['tunnels']} idle tunnels held and closed, for SOCKS5 as many UDP associations)")
        self.out()
        self.out("| program | idle RSS MiB | peak RSS MiB | RSS a minute later MiB | later / idle |")
        self.out("|---|---:|---:|---:|---:|")
        for key in labels:
            bad = na(m["after_rss_kib"][test][key])
            if bad:
                self.out(f"| {labels[key]} | {bad} | | | |")
                continue
            g = {f: m[f][test][key].get("median") for f in fields}
            self.out(f"| {labels[key]} | {g['idle_rss_kib'] / 1024:.1f} | {g['peak_rss_kib'] / 1024:.1f} "
                     f"| {g['after_rss_kib'] / 1024:.1f} | {g['after_to_idle']:.2f}x |")
        self.out()

    def targets_table(self) -> None:
        r = self.b.results
        rows = []

        def get(d, *keys):
            for k in keys:
                if not isinstance(d, dict) or k not in d:
                    return None
                d = d[k]
            return d

        def add(what: str, goal: str, value: str) -> None:
            rows.append((what, goal, value))
            self.targets.append({"target": what, "goal": goal, "measured": value})

        dt = self.medians.get("Tunnel throughput, DIRECT")
        if dt:
            g, c = dt["gbit_per_s"], dt["cpu_s_per_gib"]
            for test in ("1 stream, download", "1 stream, upload"):
                for ours, peers in (("pelko_http", ["tinyproxy"]), ("pelko_socks5", ["dante", "microsocks"])):
                    v = get(g, test, ours, "median")
                    ceil = get(g, test, "ceiling", "median")
                    pv = [get(g, test, p, "median") for p in peers if get(g, test, p, "median")]
                    pc = [get(c, test, p, "median") for p in peers if get(c, test, p, "median")]
                    oc = get(c, test, ours, "median")
                    label = "HTTP CONNECT" if ours == "pelko_http" else "SOCKS5"
                    add(f"{label} {test}: throughput / ceiling", ">= 0.7",
                        fmt_ratio(v, ceil) if v and ceil else "n/a")
                    add(f"{label} {test}: throughput / best peer", ">= 1.5",
                        fmt_ratio(v, max(pv)) if v and pv else "n/a")
                    add(f"{label} {test}: CPU per GiB / best peer", "<= 1.0",
                        fmt_ratio(oc, min(pc)) if oc and pc else "n/a")
        ss_title = next((k for k in self.medians if k.startswith("Tunnel throughput through a Shadowsocks")), None)
        if ss_title:
            g = self.medians[ss_title]["gbit_per_s"]
            for test in ("1 stream, download", "1 stream, upload", "8 streams, download"):
                v, p = get(g, test, "pelko_ss", "median"), get(g, test, "ss_local", "median")
                add(f"Shadowsocks {test}: throughput / ss-local", ">= 1.0", fmt_ratio(v, p) if v and p else "n/a")
        ph = self.medians.get("plain_http")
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
        sl = self.medians.get("setup_latency")
        if sl:
            t = "connect to first byte"
            for ours, peers, label in (("pelko_http", ("tinyproxy", "squid"), "CONNECT"),
                                       ("pelko_socks5", ("dante", "microsocks"), "SOCKS5")):
                v = get(sl, "p50_us", t, ours, "median")
                p = [x for x in (get(sl, "p50_us", t, k, "median") for k in peers) if x]
                add(f"{label} set-up p50 / best peer", "<= 0.8", fmt_ratio(v, min(p)) if v and p else "n/a")
        fa = self.medians.get("fairness")
        if fa:
            t = "new tunnels"
            v, b = get(fa, "p99_us", t, "through", "median"), get(fa, "p99_us", t, "bypass", "median")
            add("new-tunnel p99 beside one bulk tunnel (same worker) / bulk bypassing the proxy", "<= 1.5",
                f"{fmt_ratio(v, b)} ({v / 1000:.1f} ms vs {b / 1000:.1f} ms)" if v and b else "n/a")
        mem = self.medians.get("memory")
        if mem:
            for key, label in (("pelko_http", "HTTP"), ("pelko_socks5", "SOCKS5")):
                v = get(mem, "idle_rss_kib", "idle", key, "median")
                a = get(mem, "idle_anon_kib", "idle", key, "median")
                add(f"idle worker RSS ({label})", "< 8 MiB",
                    f"{v / 1024:.1f} MiB (private {a / 1024:.1f} MiB)" if v and a else "n/a")
                v = get(mem, "per_tunnel_kib", "idle", key, "median")
                add(f"user-space memory per idle tunnel ({label})", "< 16 KiB", f"{v:.1f} KiB" if v else "n/a")
        mu = self.medians.get("memory_udp")
        if mu:
            v = get(mu, "per_association_kib", "udp idle", "pelko_socks5", "median")
            f = get(mu, "fds_per_association", "udp idle", "pelko_socks5", "median")
            add("RSS per idle SOCKS5 UDP association", "<= 32 KiB",
                f"{v:.1f} KiB, {f:.1f} fds" if v is not None and f is not None else "n/a")
        ms = self.medians.get("memory_stalled")
        if ms:
            for key, label in (("pelko_http", "HTTP"), ("pelko_socks5", "SOCKS5")):
                v = get(ms, "per_tunnel_kib", "stalled", key, "median")
                add(f"RSS per stalled tunnel, client not reading ({label})", "<= 64 KiB",
                    f"{v:.1f} KiB" if v is not None else "n/a")
        mp = self.medians.get("memory_after_peak")
        if mp:
            for key, label in (("pelko_http", "HTTP"), ("pelko_socks5", "SOCKS5")):
                v = get(mp, "after_to_idle", "after peak", key, "median")
                a = get(mp, "after_rss_kib", "after peak", key, "median")
                add(f"RSS a minute after a peak / idle RSS ({label})", "<= 2x",
                    f"{v:.2f}x ({a / 1024:.1f} MiB)" if v and a else "n/a")
        if not rows:
            return
        self.out("### Targets against this run's medians")
        self.out()
        self.out("| figure | target | this run |")
        self.out("|---|---|---:|")
        for what, goal, value in rows:
            self.out(f"| {what} | {goal} | {value} |")
        self.out()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(ROOT / "build/release/bin/pelko-proxy"))
    ap.add_argument("--net-tool", default=str(ROOT / "build/release/bench/bench_net"))
    ap.add_argument("--reps", type=int, default=3, help="interleaved repetitions per measurement")
    ap.add_argument("--seconds", type=float, default=2.0, help="length of one throughput run")
    ap.add_argument("--cipher", default="aes-256-gcm", help="Shadowsocks cipher for both sides")
    ap.add_argument("--wrk-seconds", type=int, default=3)
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--wrk-connections", type=int, default=64)
    ap.add_argument("--latency-count", type=int, default=1000)
    ap.add_argument("--latency-reps", type=int, default=7,
                    help="repetitions of the set-up row (at least --reps)")
    ap.add_argument("--idle-tunnels", type=int, default=1000)
    ap.add_argument("--stalled-tunnels", type=int, default=100,
                    help="tunnels whose client stops reading in the memory section")
    ap.add_argument("--fairness-seconds", type=float, default=6.0, help="length of one fairness run")
    ap.add_argument("--sections", nargs="+", default=["direct", "shadowsocks", "plain", "latency", "fairness", "memory"],
                    choices=["direct", "shadowsocks", "plain", "latency", "fairness", "memory"])
    ap.add_argument("--keep-temp", action="store_true", help="keep configurations and logs of the run")
    ap.add_argument("--out", default=str(ROOT / "bench/results"), help="folder for latest.json and latest.txt")
    args = ap.parse_args()

    for path in (args.binary, args.net_tool):
        if not os.access(path, os.X_OK):
            print(f"bench: {path} is missing; build it with scripts/build release", file=sys.stderr)
            return 1
    bench = Bench(args)

    def on_signal(signum, frame):  # noqa: ARG001
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    info = machine_info(bench.binary)
    try:
        bench.run()
    except KeyboardInterrupt:
        log("interrupted; stopping everything")
        return 130
    except BenchError as e:
        log(f"cannot run: {e}")
        return 1
    finally:
        bench.cleanup()
    report = Report(bench, info)
    text = report.build()
    print(text, end="")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "latest.txt").write_text(text)
    doc = {"machine": info,
           "settings": {k: v for k, v in vars(args).items() if k not in ("binary", "net_tool", "out")},
           "elapsed_seconds": round(bench.elapsed, 1),
           "results": bench.results, "medians": report.medians, "targets": report.targets}
    (out / "latest.json").write_text(json.dumps(doc, indent=1, sort_keys=False) + "\n")
    if args.keep_temp:
        log(f"temporary files kept in {bench.tmp}")
    else:
        shutil.rmtree(bench.tmp, ignore_errors=True)
    log(f"written {out / 'latest.txt'} and {out / 'latest.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
