#!/usr/bin/env python3
"""The web site a real browser visits in the browser test, on 127.0.0.1 only.

Usage: origin.py --certs DIR --name NAME

Makes a throw-away CA and a server certificate signed by it (valid for NAME
and 127.0.0.1) in DIR, then serves the same paths over HTTP and HTTPS (the
server sends the CA after its certificate). Prints "HTTPS <port>",
"SPKI <base64 SHA-256 of the CA's public key>" and then "READY <http port>";
every request after that as "REQ <scheme> <host> <path>".

Paths:
  /page            a page that loads the sub-resources below, follows both
                   redirects and talks to the WebSocket echo over ws and wss,
                   and writes what it saw into #results (JSON: check -> "ok"
                   or what went wrong) and data-done="1" once all have reported
  /style.css /script.js /image.png?i=N    sub-resources
  /blob            1 MiB of fixed pseudo-random bytes
  /text            "redirect target"
  /redirect?to=P   302 to P
  /to-https?path=P 302 to https://<same host>:<https port>P
  /frame           a page for an iframe: loads an image, then posts
                   {protocol, image} to its parent
  /ws              a WebSocket echo (text and binary messages, ping, close)
"""
import argparse
import base64
import hashlib
import json
import os
import random
import socket
import ssl
import struct
import subprocess
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
BLOB = random.Random(7).randbytes(1 << 20)
BLOB_CRC32 = zlib.crc32(BLOB)
PRINT_LOCK = threading.Lock()


def say(line):
    with PRINT_LOCK:
        print(line, flush=True)


def png(r, g, b):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)  # 1x1, 8-bit RGB
    pixels = zlib.compress(bytes([0, r, g, b]))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>browser test</title>
<link rel="stylesheet" href="/style.css">
<script src="/script.js"></script>
<script>
// Defined before any element whose handlers report.
const CHECKS = ["stylesheet", "script", "image-1", "image-2", "image-3", "image-https", "blob",
                "redirect-302-fetch", "redirect-302-image", "redirect-https-frame", "ws", "wss"];
const results = {};
function render() {
  const out = document.getElementById("results");
  if (!out) return;
  out.textContent = JSON.stringify(results);
  if (CHECKS.every(c => c in results)) out.dataset.done = "1";
}
function record(name, value) {
  if (name in results) return;
  results[name] = value;
  render();
}
function pass(name) { record(name, "ok"); }
function fail(name, why) { record(name, String(why)); }
</script>
</head><body>
<p id="styled">styled</p>
<img src="/image.png?i=1" onload="pass('image-1')" onerror="fail('image-1', 'error')">
<img src="/image.png?i=2" onload="pass('image-2')" onerror="fail('image-2', 'error')">
<img src="/image.png?i=3" onload="pass('image-3')" onerror="fail('image-3', 'error')">
<img id="secure-image" onload="pass('image-https')" onerror="fail('image-https', 'error')">
<img src="/redirect?to=%2Fimage.png%3Fi%3D5" onload="pass('redirect-302-image')"
     onerror="fail('redirect-302-image', 'error')">
<pre id="results">{}</pre>
<script>
const HTTPS_PORT = @HTTPS_PORT@;
const BLOB_CRC32 = @BLOB_CRC32@;
const secure = "https://" + location.hostname + ":" + HTTPS_PORT;
render();
function check(name, promise) {
  promise.then(v => v === true ? pass(name) : fail(name, v), e => fail(name, e));
}
// CRC-32 (the zlib one): crypto.subtle exists only in secure contexts.
function crc32(bytes) {
  let crc = 0xFFFFFFFF;
  for (let i = 0; i < bytes.length; i++) {
    crc ^= bytes[i];
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xEDB88320 & -(crc & 1));
  }
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

document.getElementById("secure-image").src = secure + "/image.png?i=4";

window.addEventListener("load", () => {
  const color = getComputedStyle(document.getElementById("styled")).color;
  color === "rgb(1, 2, 3)" ? pass("stylesheet") : fail("stylesheet", color);
  window.scriptLoaded === "ok" ? pass("script") : fail("script", "not run");
});

check("blob", fetch("/blob").then(r => r.arrayBuffer()).then(b => {
  if (b.byteLength !== 1048576) return "length " + b.byteLength;
  const crc = crc32(new Uint8Array(b));
  return crc === BLOB_CRC32 || "crc32 " + crc;
}));

check("redirect-302-fetch", fetch("/redirect?to=%2Ftext").then(async r => {
  const body = await r.text();
  return (r.redirected && new URL(r.url).pathname === "/text" && body === "redirect target") ||
         "redirected=" + r.redirected + " url=" + r.url + " body=" + body;
}));

window.addEventListener("message", e => {
  if (e.origin !== secure) return fail("redirect-https-frame", "message from " + e.origin);
  const d = e.data || {};
  d.protocol === "https:" && d.image === "ok" ? pass("redirect-https-frame")
                                              : fail("redirect-https-frame", JSON.stringify(d));
});
const frame = document.createElement("iframe");
frame.src = "/to-https?path=%2Fframe";
document.body.appendChild(frame);

// Messages out, the same back in order: a text, a 70000-byte binary (a
// 64-bit length on the wire) and a short binary.
function echo(url) {
  return new Promise((resolve) => {
    const bytes = new Uint8Array(70000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255;
    const sent = ["hello " + url, bytes, new Uint8Array([0, 1, 2, 255])];
    const got = [];
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => sent.forEach(m => ws.send(m));
    ws.onerror = () => resolve("error");
    ws.onclose = e => resolve("closed early: " + e.code);
    ws.onmessage = e => {
      got.push(e.data);
      if (got.length < sent.length) return;
      ws.onclose = null;
      ws.close(1000);
      for (let i = 0; i < sent.length; i++) {
        const want = sent[i], have = got[i];
        if (typeof want === "string") {
          if (have !== want) return resolve("message " + i + " differs");
        } else {
          const h = new Uint8Array(have);
          if (h.length !== want.length || h.some((v, j) => v !== want[j]))
            return resolve("message " + i + " differs (" + h.length + " bytes)");
        }
      }
      resolve(true);
    };
  });
}
check("ws", echo("ws://" + location.host + "/ws"));
check("wss", echo("wss://" + location.hostname + ":" + HTTPS_PORT + "/ws"));
</script>
</body></html>
"""

FRAME = """<!doctype html>
<html><head><script>
const tell = image => parent.postMessage({protocol: location.protocol, image: image}, "*");
</script></head>
<body><img src="/image.png?i=6" onload="tell('ok')" onerror="tell('error')"></body></html>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"
    https_port = 0

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", content_type="text/plain", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def host_name(self):
        host = self.headers.get("Host", "")
        if host.startswith("["):
            return host[: host.index("]") + 1]
        return host.rsplit(":", 1)[0] if ":" in host else host

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        say("REQ %s %s %s" % (self.scheme, self.headers.get("Host", "-"), self.path))
        if url.path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            return self.websocket()
        if url.path == "/page":
            page = PAGE.replace("@HTTPS_PORT@", str(self.https_port)).replace("@BLOB_CRC32@", str(BLOB_CRC32))
            self.answer(200, page.encode(), "text/html; charset=utf-8")
        elif url.path == "/frame":
            self.answer(200, FRAME.encode(), "text/html; charset=utf-8")
        elif url.path == "/style.css":
            self.answer(200, b"#styled { color: rgb(1, 2, 3); }\n", "text/css")
        elif url.path == "/script.js":
            self.answer(200, b"window.scriptLoaded = 'ok';\n", "text/javascript")
        elif url.path == "/image.png":
            i = int(query.get("i", ["0"])[0]) % 256
            self.answer(200, png(i, 255 - i, 128), "image/png")
        elif url.path == "/blob":
            self.answer(200, BLOB, "application/octet-stream")
        elif url.path == "/text":
            self.answer(200, b"redirect target")
        elif url.path == "/redirect":
            self.answer(302, headers=[("Location", query.get("to", ["/"])[0])])
        elif url.path == "/to-https":
            target = "https://%s:%d%s" % (self.host_name(), self.https_port, query.get("path", ["/"])[0])
            self.answer(302, headers=[("Location", target)])
        elif url.path == "/favicon.ico":
            self.answer(204)
        else:
            self.answer(404, b"not found")

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        message = bytearray()
        message_opcode = 0
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            fin, opcode = head[0] & 0x80, head[0] & 0x0F
            masked, length = head[1] & 0x80, head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if masked else b"\0\0\0\0"
            data = bytearray(self.rfile.read(length))
            if len(data) < length:
                return
            for i in range(length):
                data[i] ^= mask[i % 4]
            if opcode == 0x8:  # close: answered with the same code
                self.send_frame(0x8, bytes(data[:2]))
                return
            if opcode == 0x9:
                self.send_frame(0xA, bytes(data))
                continue
            if opcode == 0xA:
                continue
            if opcode in (0x1, 0x2):
                message_opcode = opcode
                message = bytearray()
            message += data
            if fin:
                self.send_frame(message_opcode, bytes(message))

    def send_frame(self, opcode, data):
        n = len(data)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        self.wfile.write(head + data)


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            say("TLS handshake failed: %s" % e)
            return
        super().finish_request(request, client_address)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder, name):
    os.makedirs(folder, exist_ok=True)
    p = lambda f: os.path.join(folder, f)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
            "-subj", "/CN=browser test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + name)
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" % name)
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"))
    with open(p("chain.pem"), "w") as out:
        for f in ("server.pem", "ca.pem"):
            with open(p(f)) as part:
                out.write(part.read())
    public_der = subprocess.run(["openssl", "x509", "-in", p("ca.pem"), "-noout", "-pubkey"], check=True,
                                capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public_der, check=True,
                         capture_output=True).stdout
    return p("chain.pem"), p("server.key"), base64.b64encode(hashlib.sha256(der).digest()).decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", required=True)
    parser.add_argument("--name", required=True)
    args = parser.parse_args()
    chain, key, spki = make_certs(args.certs, args.name)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    TlsServer.context = context

    class Plain(Handler):
        scheme = "http"

    class Secure(Handler):
        scheme = "https"

    plain = ThreadingHTTPServer(("127.0.0.1", 0), Plain)
    plain.daemon_threads = True
    secure = TlsServer(("127.0.0.1", 0), Secure)
    Plain.https_port = Secure.https_port = secure.server_address[1]
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    say("HTTPS %d" % secure.server_address[1])
    say("SPKI %s" % spki)
    say("READY %d" % plain.server_address[1])
    plain.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
