"""The run itself: the programs under test, the peers started for them, the
load tool, and the interleaved repetitions every section measures with."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import time
from pathlib import Path

from harness.base import BenchError, log
from harness.net import free_port
from harness.processes import Program, Worker
from harness.workspace import Workspace


class Candidate:
    """One program under test: how to reach it and which process to watch."""

    def __init__(self, key: str, label: str, via: str, pid: int | None, ours: bool = False, ceiling: bool = False,
                 target: str | None = None):
        self.key, self.label, self.via, self.pid = key, label, via, pid
        self.ours, self.ceiling = ours, ceiling
        self.target = target  # a transparent relay is reached as the target itself
        self.error: str | None = None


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


class Bench(Workspace):
    def __init__(self, args: argparse.Namespace):
        super().__init__(Path(args.binary).resolve())
        self.args = args
        self.net_tool = Path(args.net_tool).resolve()
        self.programs: list[Program] = []
        self.workers: list[Worker] = []
        self.results: dict = {}
        self.target_port = 0
        self.target: Program | None = None
        self.elapsed = 0.0

    # -- lifecycle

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

    # -- run

    def run(self, sections: dict) -> None:
        """Measures each section named by --sections; `sections` maps a name to
        its row modules, measured in order (a failure ends the section)."""
        began = time.monotonic()
        self.start_target()
        timings = self.results.setdefault("section_seconds", {})
        for name in self.args.sections:
            t0 = time.monotonic()
            try:
                for row in sections[name]:
                    row.measure(self)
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

