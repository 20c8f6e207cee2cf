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



class LoopbackNames:
    """A DNS responder and a TCP target on 127.0.0.1, each on a thread of its
    own: every A query gets 127.0.0.1, every other query an empty answer;
    every connection to the target gets "hello" and is closed. For workers
    that must look names up without anything leaving the machine."""

    def __init__(self):
        import threading
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.bind(("127.0.0.1", 0))
        self.dns_port = self.dns.getsockname()[1]
        self.target = socket.socket()
        self.target.bind(("127.0.0.1", 0))
        self.target.listen(128)
        self.target_port = self.target.getsockname()[1]
        self.queries = 0
        for loop in (self._answer, self._serve):
            threading.Thread(target=loop, daemon=True).start()

    def _answer(self) -> None:
        while True:
            try:
                query, peer = self.dns.recvfrom(512)
            except OSError:
                return
            end = 12
            while end < len(query) and query[end] != 0:
                end += 1 + query[end]
            end += 5  # the root label, type and class
            if len(query) < 12 or end > len(query):
                continue
            self.queries += 1
            is_a = query[end - 4:end - 2] == b"\x00\x01"
            head = query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if is_a else b"\x00\x00") + b"\x00\x00\x00\x00"
            answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01" if is_a else b""
            try:
                self.dns.sendto(head + query[12:end] + answer, peer)
            except OSError:
                pass

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.target.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.sendall(b"hello")
                except OSError:
                    pass

    def connect_by_name(self, proxy_port: int, name: str, timeout: float = 5.0) -> None:
        """One HTTP CONNECT tunnel through the worker on proxy_port to name:target_port, until "hello"."""
        to = f"{name}:{self.target_port}"
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout) as s:
            s.sendall(f"CONNECT {to} HTTP/1.1\r\nHost: {to}\r\n\r\n".encode())
            got = b""
            while not got.endswith(b"hello"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if not got.startswith(b"HTTP/1.1 200") or not got.endswith(b"hello"):
                raise BenchError(f"CONNECT {to} through port {proxy_port}: {got[:80]!r}")

    def close(self) -> None:
        for s in (self.dns, self.target):
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes the thread that waits on it
            except OSError:
                pass
            s.close()
