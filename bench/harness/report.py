"""The shared table writer: the run's header, each section's tables in turn,
and the targets against this run's medians."""

from __future__ import annotations

import datetime
import os
import platform
import statistics
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent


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


# Our two workers' keys in the memory sections, with the label a target row gives them.
OUR_WORKERS = (("pelko_http", "HTTP"), ("pelko_socks5", "SOCKS5"))


def median(values: list[float]) -> float | None:
    return statistics.median(values) if values else None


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


def get(d, *keys):
    """d[k1][k2]... or None where a level is missing."""
    for k in keys:
        if not isinstance(d, dict) or k not in d:
            return None
        d = d[k]
    return d


class Report:
    """Text of the run. `rows` are the section modules in table order; each
    writes its tables with write(report) and its target rows with
    targets(report, add)."""

    def __init__(self, bench, info: dict, rows: list):
        self.b = bench
        self.info = info
        self.rows = rows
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
        for row in self.rows:
            row.write(self)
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

    def targets_table(self) -> None:
        rows = []

        def add(what: str, goal: str, value: str) -> None:
            rows.append((what, goal, value))
            self.targets.append({"target": what, "goal": goal, "measured": value})

        for row in self.rows:
            row.targets(self, add)
        if not rows:
            return
        self.out("### Targets against this run's medians")
        self.out()
        self.out("| figure | target | this run |")
        self.out("|---|---|---:|")
        for what, goal, value in rows:
            self.out(f"| {what} | {goal} | {value} |")
        self.out()

