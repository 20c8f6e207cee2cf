"""The benchmark's sections. Each row module has measure(bench), which runs its
programs and stores its results, write(report), which writes its tables, and
targets(report, add), which adds its rows to the targets table.

SECTIONS maps each --sections name to its rows, measured in this order (a
failure ends the section); the report shows every row's tables, then the
targets, in the same order. A new row is a module here and one entry below."""

from sections import (direct, fairness, latency, memory_after_peak, memory_held_body, memory_idle, memory_stalled,
                      memory_udp, plain, scale, shadowsocks)

SECTIONS = {
    "direct": [direct],
    "shadowsocks": [shadowsocks],
    "plain": [plain],
    "latency": [latency],
    "fairness": [fairness],
    "memory": [memory_idle, memory_held_body, memory_udp, memory_stalled, memory_after_peak],
    "scale": [scale],
}

ROWS = [row for rows in SECTIONS.values() for row in rows]
