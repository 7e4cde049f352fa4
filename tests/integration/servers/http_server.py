"""Scripted HTTP/1.1 server for end-to-end tests (standard library only, one thread per connection).

Routes map a method and a request target to scripted answers. An answer is a Response, a list of
them (the first matching request gets the first, and so on; the last one repeats), or a callable
that takes the Request and returns a Response. Unmatched targets get `server.default` (a 404).
Lookup order: the exact target, then the path without its query, then the method with the path
"*", then the same three with the method "*". A HEAD request without a HEAD route takes the
answer of the GET route (advancing its sequence), as a real server would.

Response (all fields optional):
  status, reason        status line; reason None = the standard phrase; version "HTTP/1.1"
  headers               ordered list of (name, value) pairs, duplicates allowed; a bare str/bytes
                        item is written verbatim as a whole line (e.g. a continuation line)
  body                  bytes (or str, UTF-8)
  chunks                list of pieces sent with chunked coding; a bytes piece is framed, a Raw
                        piece is written verbatim (malformed framing); `chunk_end` (default
                        b"0\\r\\n\\r\\n") ends the body, None leaves it truncated
  raw                   bytes written verbatim as the whole answer (then the connection closes)
  delay                 seconds to wait before the head
  piece_size            split the body into pieces of this size (0: one piece, or one per chunk)
  piece_delay           seconds to wait before each body piece
  drop_after            close the connection after this many body bytes (on the wire)
  reset                 drop with a connection reset (RST) instead of an orderly close
  ranges                honour "Range: bytes=..." on the body: 206 + Content-Range, or 416
  close                 True/False forces closing/keeping the connection; None decides
  auto_headers          add Content-Length (or Transfer-Encoding: chunked), Accept-Ranges for
                        `ranges`, and "Connection: close" when closing, unless already present

HEAD requests get the head only. Every request is recorded (server.requests: method, target,
version, request_line, headers in order with original case, body, raw_head, connection number)
and accepted connections are counted (server.connections). With `tls` (an ssl.SSLContext, see
servers.tls) the server speaks HTTPS; server.tls_info lists per connection the SNI name sent,
the protocol version, the client certificate and any handshake error (read it through
server.tls_results(), which first waits for handshakes in progress).

    from servers.http_server import HTTPServer, Response
    with HTTPServer() as srv:
        srv.route("GET", "/a.txt", Response(body=b"hi", headers=[("Content-Type", "text/plain")]))
        srv.route("GET", "/flaky", [Response(body=b"0123456789", drop_after=4), Response()])
        ... run pelmo on srv.url("/a.txt") ...
        assert srv.requests[0].request_line == "GET /a.txt HTTP/1.1"
        assert srv.requests[0].header("User-Agent").startswith("Pelmo/")
"""

import email.utils
import http
import re
import select
import socket
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field

from .common import LIFETIME, LOOPBACK, ThreadedServer, reset_close

MAX_HEAD = 65536
IDLE_POLL = 0.2


def http_date(timestamp):
    """The RFC 1123 form of a POSIX time stamp, as in Last-Modified."""
    return email.utils.formatdate(timestamp, usegmt=True)


class Raw(bytes):
    """A chunk piece written as it is, without chunk framing."""


class _Forward:
    def __repr__(self):
        return "FORWARD"


FORWARD = _Forward()  # answer of a proxy route: forward the request (see servers.proxy)


@dataclass
class Response:
    status: int = 200
    reason: str = None
    headers: list = field(default_factory=list)
    body: bytes = b""
    chunks: list = None
    chunk_end: bytes = b"0\r\n\r\n"
    raw: bytes = None
    delay: float = 0.0
    piece_size: int = 0
    piece_delay: float = 0.0
    drop_after: int = None
    reset: bool = False
    ranges: bool = False
    close: bool = None
    auto_headers: bool = True
    version: str = "HTTP/1.1"


@dataclass
class Request:
    method: str
    target: str
    version: str
    request_line: str
    headers: list
    body: bytes
    raw_head: bytes
    connection: int

    def header(self, name, default=None):
        """The value of the first header called `name` (any case), or `default`."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def header_names(self):
        return [k for k, _ in self.headers]

    @property
    def path(self):
        """The path of the target, without query; also for absolute-form targets."""
        if "://" in self.target:
            return urllib.parse.urlsplit(self.target).path or "/"
        return self.target.split("?", 1)[0]


@dataclass
class TLSInfo:
    connection: int
    sni: str = None
    version: str = None
    cipher: str = None
    client_cert: dict = None
    error: str = None


def _bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("latin-1")


def _has(headers, name):
    """Whether a scripted header list (names as str or bytes) holds `name`, in any case."""
    name = name.lower().encode("latin-1")
    return any(isinstance(h, tuple) and _bytes(h[0]).lower() == name for h in headers)


def parse_head(raw_head, connection):
    """Split a raw request head into a Request (body empty). None when it is not a request."""
    text = raw_head.decode("latin-1")
    lines = re.split(r"\r?\n", text)
    request_line = lines[0]
    parts = request_line.split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if line[0] in " \t" and headers:
            name, value = headers[-1]
            headers[-1] = (name, value + " " + line.strip())
            continue
        name, sep, value = line.partition(":")
        if sep:
            headers.append((name, value.strip(" \t")))
    return Request(parts[0], parts[1], parts[2], request_line, headers, b"", raw_head, connection)


class Connection:
    """One accepted client socket with its unread bytes; helpers for the request loop."""

    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.buf = b""

    def recv_some(self):
        """Wait for bytes; returns b"" on end of connection or server stop."""
        while not self.server.stopping.is_set():
            try:
                pending = self.sock.pending() if isinstance(self.sock, ssl.SSLSocket) else 0
                if pending or select.select([self.sock], [], [], IDLE_POLL)[0]:
                    return self.sock.recv(65536)
            except (OSError, ValueError):
                return b""
        return b""

    def read_head(self):
        while True:
            match = re.search(rb"\r?\n\r?\n", self.buf)
            if match:
                head, self.buf = self.buf[:match.end()], self.buf[match.end():]
                return head
            if len(self.buf) > MAX_HEAD:
                return None
            data = self.recv_some()
            if not data:
                return None
            self.buf += data

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self.recv_some()
            if not data:
                break
            self.buf += data
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_chunked(self):
        body = b""
        while True:
            while b"\n" not in self.buf:
                data = self.recv_some()
                if not data:
                    return body
                self.buf += data
            line, self.buf = self.buf.split(b"\n", 1)
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                self.read_head_trailer()
                return body
            body += self.read_exact(size)
            self.read_exact(2)

    def read_head_trailer(self):
        while True:
            while b"\n" not in self.buf:
                data = self.recv_some()
                if not data:
                    return
                self.buf += data
            line, self.buf = self.buf.split(b"\n", 1)
            if line in (b"", b"\r"):
                return

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (OSError, ValueError):
            return False

    def pause(self, seconds):
        """Sleep, cut short by the server stopping; True when the server is still running."""
        return not (seconds > 0 and self.server.stopping.wait(seconds))


class HTTPServer(ThreadedServer):
    """Scripted HTTP/1.1 (or, with `tls`, HTTPS) server on 127.0.0.1; see the module text."""

    def __init__(self, keep_alive=True, tls=None, lifetime=LIFETIME, host=LOOPBACK):
        super().__init__(host, lifetime)
        self.keep_alive = keep_alive
        self.tls = tls
        self.default = Response(404, body=b"Not Found\n", headers=[("Content-Type", "text/plain")])
        self.requests = []
        self.tls_info = []
        self._handshakes = threading.Condition()
        self._handshaking = 0
        self._routes = {}

    @property
    def scheme(self):
        return "https" if self.tls is not None else "http"

    # Scripting -------------------------------------------------------------------------------

    def route(self, method, target, answer):
        """Script the answer to method + target: a Response, a list of them, or a callable."""
        if isinstance(answer, list):
            answer = list(answer)
        with self._lock:
            self._routes[(method.upper() if method != "*" else "*", target)] = [answer, 0]

    def hits(self, target, method=None):
        """The recorded requests for a target (exact or path), optionally of one method."""
        return [r for r in self.requests if (r.target == target or r.path == target)
                and (method is None or r.method == method)]

    def tls_results(self, timeout=5.0):
        """tls_info once no handshake is in progress: a refused handshake is recorded only
        after the alert has gone to the client, which may already have given up."""
        with self._handshakes:
            self._handshakes.wait_for(lambda: self._handshaking == 0, timeout)
        return list(self.tls_info)

    def url(self, path="/", host=None):
        return "%s://%s:%d%s" % (self.scheme, host or self.host, self.port, path)

    # Connections -----------------------------------------------------------------------------

    def serve(self, raw_sock, number):
        sock = self._handshake(raw_sock, number)
        try:
            if sock is not None:
                self.serve_connection(Connection(self, sock, number))
        finally:
            close_quietly(sock if sock is not None else raw_sock)
            with self._lock:
                self._socks.discard(raw_sock)
                self._socks.discard(sock)

    def _handshake(self, sock, number):
        if self.tls is None:
            return sock
        info = TLSInfo(number)
        with self._lock:
            self.tls_info.append(info)
        with self._handshakes:
            self._handshaking += 1
        try:
            return self._tls_accept(sock, info)
        finally:
            with self._handshakes:
                self._handshaking -= 1
                self._handshakes.notify_all()

    def _tls_accept(self, sock, info):
        sock.settimeout(10.0)
        tls_sock = None
        try:
            # wrap_socket takes the descriptor over: from here on only tls_sock owns it.
            tls_sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            tls_sock._pelmo_info = info
            with self._lock:
                self._socks.add(tls_sock)
            tls_sock.do_handshake()
        except (OSError, ValueError) as err:
            info.error = str(err)
            with self._lock:
                self._socks.discard(tls_sock)
            (tls_sock or sock).close()
            return None
        info.version = tls_sock.version()
        info.cipher = (tls_sock.cipher() or (None,))[0]
        info.client_cert = tls_sock.getpeercert() or None
        tls_sock.settimeout(None)
        return tls_sock

    # The request loop ------------------------------------------------------------------------

    def serve_connection(self, conn):
        while not self.stopping.is_set():
            head = conn.read_head()
            if head is None:
                return
            request = parse_head(head, conn.number)
            if request is None:
                conn.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                          b"Connection: close\r\n\r\n")
                return
            self.read_body(conn, request)
            with self._lock:
                self.requests.append(request)
            answer = self.choose(request)
            if answer is FORWARD:
                self.forward(conn, request)
                return
            if not self.write_response(conn, request, answer):
                return

    def read_body(self, conn, request):
        length = request.header("Content-Length")
        if length is not None and length.strip().isdigit():
            request.body = conn.read_exact(int(length))
        elif (request.header("Transfer-Encoding") or "").lower() == "chunked":
            request.body = conn.read_chunked()

    def choose(self, request):
        """The scripted answer for a request (advancing its route's sequence), else the default."""
        with self._lock:
            entry = self._lookup(request)
            if entry is None:
                return self.default
            answer = entry[0]
            if isinstance(answer, list):
                answer = answer[min(entry[1], len(answer) - 1)]
            entry[1] += 1
        return answer(request) if callable(answer) else answer

    def _lookup(self, request):
        methods = [request.method.upper(), "*"]
        if methods[0] == "HEAD":
            methods.insert(1, "GET")
        for method in methods:
            for target in (request.target, request.path, "*"):
                entry = self._routes.get((method, target))
                if entry is not None:
                    return entry
        return None

    def forward(self, conn, request):
        """Proxy servers override this; a plain server cannot forward."""
        conn.send(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def write_response(self, conn, request, resp):
        """Send one scripted answer; returns whether the connection stays open."""
        if not conn.pause(resp.delay):
            return False
        if resp.raw is not None:
            ok = self._send_pieces(conn, [resp.raw], resp)
            return ok and resp.close is False
        status, reason, headers, wire = self._prepare(request, resp)
        bodyless = request.method == "HEAD" or status in (204, 304) or 100 <= status < 200
        framed = bodyless or _has(headers, "Content-Length") or _has(headers, "Transfer-Encoding")
        closing = self._closing(request, resp, framed)
        if resp.auto_headers and closing and not _has(headers, "Connection"):
            headers.append(("Connection", "close"))
        head = b"%s %d %s\r\n" % (_bytes(resp.version), status, _bytes(reason))
        for h in headers:
            head += (_bytes(h[0]) + b": " + _bytes(h[1]) if isinstance(h, tuple) else _bytes(h))
            head += b"\r\n"
        head += b"\r\n"
        if bodyless:
            return conn.send(head) and not closing
        pieces = self._pieces(resp, wire)
        if not pieces or not (resp.piece_delay or resp.drop_after is not None):
            if not conn.send(head + b"".join(pieces)):
                return False
        elif not (conn.send(head) and self._send_pieces(conn, pieces, resp)):
            return False
        if resp.drop_after is not None:
            self._drop(conn, resp)
            return False
        return not closing

    def _closing(self, request, resp, framed):
        if resp.close is not None:
            return resp.close
        if not self.keep_alive or not framed or resp.drop_after is not None:
            return True
        tokens = [t.strip().lower() for t in (request.header("Connection") or "").split(",")]
        if request.version == "HTTP/1.0":
            return "keep-alive" not in tokens
        return "close" in tokens

    def _prepare(self, request, resp):
        status = resp.status
        headers = list(resp.headers)
        body = resp.body.encode() if isinstance(resp.body, str) else resp.body
        if resp.ranges:
            status, body, extra = self._apply_range(request, status, body)
            headers += extra
        reason = resp.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = ""
        if resp.chunks is not None:
            wire = b"".join(c if isinstance(c, Raw) else b"%x\r\n%s\r\n" % (len(c), c)
                            for c in resp.chunks) + (resp.chunk_end or b"")
            if resp.auto_headers and not _has(headers, "Transfer-Encoding"):
                headers.append(("Transfer-Encoding", "chunked"))
        else:
            wire = body
            if (resp.auto_headers and not _has(headers, "Content-Length")
                    and not _has(headers, "Transfer-Encoding")
                    and status not in (204, 304) and not 100 <= status < 200):
                headers.append(("Content-Length", str(len(body))))
        return status, reason, headers, wire

    @staticmethod
    def _apply_range(request, status, body):
        extra = [("Accept-Ranges", "bytes")]
        wanted = request.header("Range")
        match = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", wanted or "")
        if status != 200 or not match or match.groups() == ("", ""):
            return status, body, extra
        first, last = match.groups()
        size = len(body)
        if first == "":
            first, last = max(0, size - int(last)), size - 1
        else:
            first, last = int(first), min(int(last), size - 1) if last else size - 1
        if first >= size or first > last:
            return 416, b"", extra + [("Content-Range", "bytes */%d" % size)]
        extra.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
        return 206, body[first:last + 1], extra

    @staticmethod
    def _pieces(resp, wire):
        if not wire:
            return []
        if resp.piece_size > 0:
            return [wire[i:i + resp.piece_size] for i in range(0, len(wire), resp.piece_size)]
        if resp.chunks is not None and resp.piece_delay:
            pieces = [c if isinstance(c, Raw) else b"%x\r\n%s\r\n" % (len(c), c)
                      for c in resp.chunks]
            return pieces + ([resp.chunk_end] if resp.chunk_end else [])
        return [wire]

    @staticmethod
    def _send_pieces(conn, pieces, resp):
        budget = resp.drop_after
        for piece in pieces:
            if not conn.pause(resp.piece_delay):
                return False
            if budget is not None:
                piece = piece[:budget]
                budget -= len(piece)
            if piece and not conn.send(piece):
                return False
            if budget == 0:
                break
        if resp.raw is not None and resp.close is not False:
            HTTPServer._drop(conn, resp)
        return True

    @staticmethod
    def _drop(conn, resp):
        if resp.reset:
            reset_close(conn.sock)
        else:
            end_output(conn.sock)


def end_output(sock):
    """Tell the peer that nothing more comes: TLS close_notify, then the end of the stream."""
    if isinstance(sock, ssl.SSLSocket):
        try:
            sock.settimeout(0.5)
            sock.unwrap()
        except (OSError, ValueError):
            pass
    try:
        sock.shutdown(socket.SHUT_WR)
    except (OSError, ValueError):
        pass


def close_quietly(sock):
    """Close after an orderly end (see end_output) unless the socket is closed already."""
    if sock is None or sock.fileno() < 0:
        return
    end_output(sock)
    try:
        sock.close()
    except OSError:
        pass
