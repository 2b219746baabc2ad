"""A scripted HTTP(S) server for the download tests, on 127.0.0.1 at a free
port, which it prints first. Replies come from a JSON routes file, read again
on every request so a test may change it between calls:

  {"/path": {"file": "<path>", "range": true, "length": true,
             "chunked": false, "cut": <bytes>, "announce": <n>},
   "/other": {"status": 302, "location": "<target>"},
   "/raw":   {"raw": "<hex of the whole reply>"}}

"file" serves the file: "range" answers a Range request with 206 and
Content-Range, "length" sends Content-Length (else the body runs to the
close), "chunked" sends it in chunks of 1000 bytes, "cut" closes after that
many body bytes, "announce" replaces the Content-Length value. HEAD gets the
head of the same GET, always with a Content-Length. Every request
is appended to the log file as its request line and headers, then a blank line.
Usage: http_server.py ROUTES LOG [CERT KEY]"""
import http.server
import json
import os
import re
import shutil
import socketserver
import ssl
import sys

routes_path, log_path = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        with open(log_path, "a") as log:
            log.write(self.requestline + "\n" + str(self.headers) + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "raw" in route:
            self.wfile.write(bytes.fromhex(route["raw"]))
            self.close_connection = True
            return
        if "location" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        total = os.path.getsize(route["file"])
        status, start = 200, 0
        wanted = re.match(r"bytes=(\d+)-$", self.headers.get("Range", ""))
        if wanted and route.get("range", True) and int(wanted.group(1)) < total:
            status, start = 206, int(wanted.group(1))
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{total - 1}/{total}")
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        elif route.get("length", True) or head:
            self.send_header("Content-Length", str(route.get("announce", total - start)))
        self.send_header("Connection", "close")
        self.end_headers()
        if head:
            return
        with open(route["file"], "rb") as f:
            f.seek(start)
            if "cut" not in route and not route.get("chunked"):
                shutil.copyfileobj(f, self.wfile, 1 << 20)
                self.close_connection = True
                return
            body = f.read()
        if "cut" in route:
            body = body[: route["cut"]]
        if route.get("chunked"):
            for at in range(0, len(body), 1000):
                piece = body[at : at + 1000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if "cut" not in route:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
