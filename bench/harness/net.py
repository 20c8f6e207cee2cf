"""Loopback sockets of a benchmark run: free ports and the few SOCKS5 steps the
memory rows take by hand."""

from __future__ import annotations

import socket

from harness.base import BenchError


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


def hold(held: list, n: int, opener) -> str:
    """Opens up to n connections with `opener` into `held`; returns why it stopped early, '' when it did not."""
    for _ in range(n):
        try:
            held.append(opener())
        except (OSError, BenchError) as e:
            return str(e)
    return ""


def close_all(held: list) -> None:
    for s in held:
        s.close()
    held.clear()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

