"""Servers behind the test's WireGuard peer, all on one tunnel address:
HTTP (port 8080), TCP echo (7778), UDP echo (7777; it answers the datagram
"port?" with the sender's port, in decimal), a TCP sink that answers
with the SHA-256 of everything it read once the client half-closes (7779),
a TCP server that sends what a request line asks for and then resets the
connection (7780), and DNS (53) for a few test names. With an argument "ip6=<address>" the TCP
and UDP echoes also serve on that IPv6 address. Prints "READY <http port>"
once serving."""

import fcntl
import hashlib
import http.server
import socket
import struct
import sys
import termios
import threading
import time

from dnslib import AAAA, A, DNSRecord, QTYPE, RCODE, RR

ip = sys.argv[1]
names = {"echo.test": ip, "a": ip, "ab": ip}
ip6 = None
for arg in sys.argv[2:]:
    name, _, address = arg.partition("=")
    if name == "ip6":
        ip6 = address
    else:
        names[name] = address
silent = {"silent.test"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            size = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * 65536
            left = size
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            return
        body = ("hello from behind the tunnel, host=%s\n" % self.headers.get("Host")).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def http_server():
    server = http.server.ThreadingHTTPServer((ip, 8080), Handler)
    server.daemon_threads = True
    server.serve_forever()


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def listen_tcp(port, address=ip):
    t = socket.socket(family(address))
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((address, port))
    t.listen(128)
    return t


def bind_udp(address=ip):
    u = socket.socket(family(address), socket.SOCK_DGRAM)
    u.bind((address, 7777))
    return u


def tcp_server(t, serve):
    while True:
        c, _ = t.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def echo(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d:
                c.shutdown(socket.SHUT_WR)
                return
            c.sendall(d)


def sink(c):
    with c:
        h = hashlib.sha256()
        n = 0
        while True:
            d = c.recv(65536)
            if not d:
                break
            h.update(d)
            n += len(d)
        c.sendall(("%d %s\n" % (n, h.hexdigest())).encode())


def reset_after(c):
    """Reads a line "<count> [drain]", sends <count> bytes (byte i is i mod
    251) and resets the connection: at once, or with "drain" once the client's
    side has acknowledged every byte."""
    with c:
        line = b""
        while not line.endswith(b"\n"):
            d = c.recv(1)
            if not d:
                return
            line += d
        words = line.split()
        pattern = bytes(i % 251 for i in range(251 * 64))
        left = int(words[0])
        while left > 0:
            n = min(left, len(pattern) - len(pattern) % 251)
            c.sendall(pattern[:n])
            left -= n
        if b"drain" in words[1:]:
            for _ in range(3000):
                if struct.unpack("i", fcntl.ioctl(c, termios.TIOCOUTQ, b"\0\0\0\0"))[0] == 0:
                    break
                time.sleep(0.01)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def udp_echo(u):
    while True:
        d, a = u.recvfrom(65535)
        u.sendto(str(a[1]).encode() if d == b"port?" else d, a)


def dns():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 53))
    while True:
        data, peer = s.recvfrom(4096)
        try:
            q = DNSRecord.parse(data)
        except Exception:
            continue
        name = str(q.q.qname).rstrip(".").lower()
        if name in silent:
            continue
        r = q.reply()
        if name in names:
            address = names[name]
            if q.q.qtype == QTYPE.A and ":" not in address:
                r.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(address), ttl=60))
            elif q.q.qtype == QTYPE.AAAA and ":" in address:
                r.add_answer(RR(q.q.qname, QTYPE.AAAA, rdata=AAAA(address), ttl=60))
        else:
            r.header.rcode = RCODE.NXDOMAIN
        s.sendto(r.pack(), peer)


# Every socket is bound before READY is printed.
servers = [(udp_echo, bind_udp()), (tcp_server, listen_tcp(7778), echo), (tcp_server, listen_tcp(7779), sink),
           (tcp_server, listen_tcp(7780), reset_after)]
if ip6:
    servers += [(udp_echo, bind_udp(ip6)), (tcp_server, listen_tcp(7778, ip6), echo)]
for target in (http_server, dns):
    threading.Thread(target=target, daemon=True).start()
for target, *args in servers:
    threading.Thread(target=target, args=args, daemon=True).start()
print("READY 8080", flush=True)
threading.Event().wait()
