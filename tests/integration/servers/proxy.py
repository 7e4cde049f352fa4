"""Scripted HTTP proxy: records what a client asks a proxy, and forwards or answers as scripted.

ProxyServer is an HTTPServer (see servers.http_server) whose routes are keyed by what a proxy
sees: absolute-form targets ("GET", "http://127.0.0.1:8080/a") and CONNECT authorities
("CONNECT", "127.0.0.1:8443"); "*" matches any target. Unmatched requests, and routes answered
with FORWARD, are forwarded: a CONNECT gets "200 Connection established" and a byte tunnel to the
named host, any other request is sent on to its origin (with "Connection: close") and the answer
relayed back. Only loopback destinations are forwarded; others get 502. Every request the proxy
receives is recorded in proxy.requests, with its Proxy-Authorization header as sent.

    from servers.http_server import FORWARD, Response
    from servers.proxy import ProxyServer
    with ProxyServer() as proxy:
        challenge = Response(407, headers=[("Proxy-Authenticate", 'Basic realm="proxy"')])
        proxy.route("CONNECT", "*", [challenge, FORWARD])
        ... run pelmo with https_proxy=proxy.url() on an HTTPS server's URL ...
        assert proxy.requests[1].header("Proxy-Authorization") == "Basic dXNlcjpwdw=="
"""

import select
import socket
import urllib.parse

from .http_server import FORWARD, HTTPServer, end_output

_LOOPBACK_NAMES = ("127.0.0.1", "localhost", "::1")
_DROPPED = ("proxy-authorization", "proxy-connection", "connection", "keep-alive")


class ProxyServer(HTTPServer):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.default = FORWARD

    def forward(self, conn, request):
        if request.method == "CONNECT":
            self._tunnel(conn, request)
        else:
            self._relay(conn, request)

    def _upstream(self, host, port):
        if host.strip("[]") not in _LOOPBACK_NAMES:
            return None
        try:
            return socket.create_connection((host.strip("[]"), port), timeout=10.0)
        except OSError:
            return None

    def _tunnel(self, conn, request):
        host, _, port = request.target.rpartition(":")
        upstream = self._upstream(host, int(port)) if port.isdigit() else None
        if upstream is None:
            conn.send(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            if conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n"):
                self._pump(conn, upstream, conn.buf)

    def _relay(self, conn, request):
        parts = urllib.parse.urlsplit(request.target)
        upstream = None
        if parts.scheme == "http" and parts.hostname:
            upstream = self._upstream(parts.hostname, parts.port or 80)
        if upstream is None:
            conn.send(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        head = "%s %s %s\r\n" % (request.method, target, request.version)
        for name, value in request.headers:
            if name.lower() not in _DROPPED:
                head += "%s: %s\r\n" % (name, value)
        head += "Connection: close\r\n\r\n"
        with upstream:
            upstream.sendall(head.encode("latin-1") + request.body)
            self._pump(conn, upstream, b"")
        end_output(conn.sock)

    def _pump(self, conn, upstream, pending):
        """Copy bytes both ways until either side ends or the server stops."""
        if pending:
            upstream.sendall(pending)
        client = conn.sock
        while not self.stopping.is_set():
            ready, _, _ = select.select([client, upstream], [], [], 0.2)
            for side in ready:
                try:
                    data = side.recv(65536)
                    if not data:
                        return
                    (upstream if side is client else client).sendall(data)
                except OSError:
                    return
