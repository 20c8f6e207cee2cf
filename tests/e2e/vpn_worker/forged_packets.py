"""Sends forged packets into the tunnel, from the WireGuard peer's namespace:
each argument is "<source>><destination>" for a TCP SYN,
"<source>><destination>#<next header>:<payload hex>" for a bare IPv6 header
naming <next header> followed by the payload as given, or
"<source>><destination>%<length>[d][r]" for an IPv6 UDP datagram to port 9
whose reassembled payload is <length> bytes, in fragments of 1,280 bytes
(with "d" an 8-byte Destination Options header stands in front of each
Fragment header; with "r" the last fragment goes first), or
"<source>><destination>^<port>/<length>/<size>" for an IPv4 UDP datagram from
port 7777 to <port> whose IP payload holds <size> bytes and whose Length
says <length>, without a checksum. The kernel routes
the packets (through raw sockets that carry their own IP header) to the
tunnel interface, whose peer is the worker under test. Prints
"SENT <count>", the number of arguments sent."""

import os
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


def udp_fragments(src, dst, spec):
    length = int(spec.rstrip("dr"))
    options = bytes([44, 0, 1, 4, 0, 0, 0, 0]) if "d" in spec else b""
    udp_length = length - len(options)
    udp = struct.pack("!HHHH", 40000, 9, udp_length & 0xFFFF, 0) + bytes(i % 251 for i in range(udp_length - 8))
    pseudo = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
    pseudo += struct.pack("!IxxxB", len(udp), 17)
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    identification = int.from_bytes(os.urandom(4), "big")
    unit = 1280 - 40 - len(options) - 8
    fragments = []
    for at in range(0, len(udp), unit):
        more = 1 if at + unit < len(udp) else 0
        header = struct.pack("!BBHI", 17, 0, at | more, identification)
        fragments.append(bare_ipv6(src, dst, 60 if options else 44, options + header + udp[at:at + unit])[1])
    if "r" in spec:
        fragments.reverse()
    return socket.AF_INET6, fragments


def ipv4(src, dst, protocol, payload):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, protocol, 0,
                     socket.inet_pton(socket.AF_INET, src), socket.inet_pton(socket.AF_INET, dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return socket.AF_INET, ip + payload


def udp_datagram(src, dst, spec):
    port, length, size = (int(x) for x in spec.split("/"))
    udp = struct.pack("!HHHH", 7777, port, length, 0) + bytes(i % 251 for i in range(size - 8))
    return ipv4(src, dst, 17, udp)


def packet(src, dst):
    if "^" in dst:
        dst, spec = dst.split("^")
        return udp_datagram(src, dst, spec)
    if "%" in dst:
        dst, spec = dst.split("%")
        return udp_fragments(src, dst, spec)
    if "#" in dst:
        dst, rest = dst.split("#")
        next_header, payload = rest.split(":")
        return bare_ipv6(src, dst, int(next_header), bytes.fromhex(payload))
    if ":" in dst:
        tcp = tcp_syn(src, dst, socket.AF_INET6)
        ip = struct.pack("!IHBB", 6 << 28, len(tcp), 6, 64)
        return socket.AF_INET6, ip + socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + tcp
    return ipv4(src, dst, 6, tcp_syn(src, dst, socket.AF_INET))


sent = 0
for arg in sys.argv[1:]:
    src, dst = arg.split(">")
    family, data = packet(src, dst)
    with socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        for one in data if isinstance(data, list) else [data]:
            s.sendto(one, (dst.split("#")[0].split("%")[0].split("^")[0], 0))
    sent += 1
print("SENT %d" % sent, flush=True)
