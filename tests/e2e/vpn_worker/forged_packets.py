"""Sends forged packets into the tunnel, from the WireGuard peer's namespace:
each argument is "<source>><destination>" for a TCP SYN, or
"<source>><destination>#<next header>:<payload hex>" for a bare IPv6 header
naming <next header> followed by the payload as given. The kernel routes the
packet (through raw sockets that carry their own IP header) to the tunnel
interface, whose peer is the worker under test. Prints "SENT <count>"."""

import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tcp_syn(src, dst, family):
    header = struct.pack("!HHIIBBHHH", 40000, 80, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
    pseudo = socket.inet_pton(family, src) + socket.inet_pton(family, dst)
    pseudo += struct.pack("!HH", 6, len(header)) if family == socket.AF_INET else struct.pack("!IxxxB", len(header), 6)
    return header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]


def bare_ipv6(src, dst, next_header, payload):
    ip = struct.pack("!IHBB", 6 << 28, len(payload), next_header, 64)
    return socket.AF_INET6, ip + socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + payload


def packet(src, dst):
    if "#" in dst:
        dst, rest = dst.split("#")
        next_header, payload = rest.split(":")
        return bare_ipv6(src, dst, int(next_header), bytes.fromhex(payload))
    if ":" in dst:
        tcp = tcp_syn(src, dst, socket.AF_INET6)
        ip = struct.pack("!IHBB", 6 << 28, len(tcp), 6, 64)
        return socket.AF_INET6, ip + socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + tcp
    tcp = tcp_syn(src, dst, socket.AF_INET)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0,
                     socket.inet_pton(socket.AF_INET, src), socket.inet_pton(socket.AF_INET, dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return socket.AF_INET, ip + tcp


sent = 0
for arg in sys.argv[1:]:
    src, dst = arg.split(">")
    family, data = packet(src, dst)
    with socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.sendto(data, (dst.split("#")[0], 0))
    sent += 1
print("SENT %d" % sent, flush=True)
