"""Self-test of the end-to-end test servers, driven by Python's own clients (not by pelmo)."""

import errno
import ftplib
import http.client
import io
import os
import socket
import ssl
import subprocess
import sys
import time
from datetime import datetime

import pytest

from servers.common import wait_listening
from servers.ftp_server import (CLOSE, DEFAULT, Entry, Transfer, unix_listing, vms_listing,
                                winnt_listing)
from servers.http_server import FORWARD, HTTPServer, Raw, Response, http_date
from servers.nginx import Nginx

pytest_plugins = ["servers.fixtures"]


def exchange(port, data, host="127.0.0.1"):
    """Send raw bytes, half-close, and return everything the server sends until it closes."""
    with socket.create_connection((host, port), timeout=10) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := sock.recv(65536):
            out += chunk
        return out


def get(port, path, headers=None, method="GET", conn=None):
    """One request on a new connection (or on `conn`), closed afterwards: (response, body)."""
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp, resp.read()
    finally:
        conn.close()


def https(host, port, certs, context=None):
    return http.client.HTTPSConnection(host, port, timeout=10,
                                       context=context or certs.client_context())


# Scripted HTTP server ---------------------------------------------------------------------------

def test_http_exact_answer_and_recorded_requests_on_one_connection(http_server):
    http_server.route("GET", "/a", Response(
        headers=[("Set-Cookie", "a=1"), ("set-cookie", "b=2"), ("A", "1"), "  2"], body=b"abc"))
    out = exchange(http_server.port, b"GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Case: V\r\n\r\n"
                                     b"POST /nowhere HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz")
    assert out == (b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nA: 1\r\n  2\r\n"
                   b"Content-Length: 3\r\n\r\nabc"
                   b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                   b"Content-Length: 10\r\n\r\nNot Found\n")
    first, second = http_server.requests
    assert first.request_line == "GET /a?x=1 HTTP/1.1" and first.path == "/a"
    assert first.headers == [("Host", "h"), ("X-Case", "V")]
    assert first.raw_head == b"GET /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Case: V\r\n\r\n"
    assert (second.method, second.body, second.header("content-length")) == ("POST", b"xyz", "3")
    assert http_server.connections == 1 and first.connection == second.connection == 1


def test_http_sequence_callable_and_close_policy(make_http_server):
    srv = make_http_server(keep_alive=False)
    srv.route("GET", "/s", [Response(body=b"0123456789", drop_after=4), Response(body=b"ok")])
    srv.route("*", "*", lambda req: Response(201, body=req.method.encode()))
    with pytest.raises(http.client.IncompleteRead):
        get(srv.port, "/s")
    assert get(srv.port, "/s")[1] == b"ok"
    assert get(srv.port, "/s")[1] == b"ok"  # the last answer repeats
    resp, body = get(srv.port, "/other", method="DELETE")
    assert (resp.status, body, resp.getheader("Connection")) == (201, b"DELETE", "close")
    assert srv.connections == 4 and len(srv.hits("/s", "GET")) == 3


@pytest.mark.parametrize("response, wire_body", [
    (Response(chunks=[b"hello ", b"world"]), b"6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"),
    (Response(chunks=[b"abc", Raw(b"zz\r\n")], chunk_end=None), b"3\r\nabc\r\nzz\r\n"),
    (Response(body=b"abcdefgh", piece_size=3, piece_delay=0.01, drop_after=5), b"abcde"),
    (Response(raw=b"HTTP/1.0 404\r\n\r\nno head rules"), None),
])
def test_http_body_framing(http_server, response, wire_body):
    http_server.route("GET", "/b", response)
    out = exchange(http_server.port, b"GET /b HTTP/1.1\r\n\r\n")
    if wire_body is None:
        assert out == response.raw
    else:
        head, _, body = out.partition(b"\r\n\r\n")
        assert body == wire_body
        assert (b"Transfer-Encoding: chunked" in head) == (response.chunks is not None)


def test_http_drop_with_reset(http_server):
    http_server.route("GET", "/r", Response(body=b"0123456789", drop_after=2, reset=True))
    # The reset can arrive before the client's half-close, which then fails with ENOTCONN.
    with pytest.raises(OSError) as failure:
        exchange(http_server.port, b"GET /r HTTP/1.1\r\n\r\n")
    assert failure.value.errno in (errno.ECONNRESET, errno.ENOTCONN)


@pytest.mark.parametrize("range_header, status, content_range, body", [
    (None, 200, None, b"0123456789"),
    ("bytes=3-", 206, "bytes 3-9/10", b"3456789"),
    ("bytes=2-4", 206, "bytes 2-4/10", b"234"),
    ("bytes=-2", 206, "bytes 8-9/10", b"89"),
    ("bytes=10-", 416, "bytes */10", b""),
])
def test_http_ranges(http_server, range_header, status, content_range, body):
    stamp = http_date(1_000_000_000)
    http_server.route("GET", "/r", Response(body=b"0123456789", ranges=True,
                                            headers=[("Last-Modified", stamp)]))
    resp, got = get(http_server.port, "/r", {"Range": range_header} if range_header else {})
    assert (resp.status, resp.getheader("Content-Range"), got) == (status, content_range, body)
    assert resp.getheader("Last-Modified") == "Sun, 09 Sep 2001 01:46:40 GMT"
    resp, got = get(http_server.port, "/r", method="HEAD")  # answered by the GET route
    assert (resp.status, resp.getheader("Content-Length"), got) == (200, "10", b"")
    assert resp.getheader("Last-Modified") == stamp


# TLS ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cert, host, verified", [
    ("server", "localhost", True),
    ("server", "127.0.0.1", True),
    ("ip_only", "127.0.0.1", True),
    ("wrong_name", "localhost", False),
    ("self_signed", "localhost", False),
    ("expired", "localhost", False),
    ("not_yet_valid", "localhost", False),
])
def test_https_certificates_and_sni(make_https_server, certs, cert, host, verified):
    srv = make_https_server(cert=cert)
    srv.route("GET", "/", Response(body=b"secret"))
    if not verified:
        with pytest.raises(ssl.SSLCertVerificationError):
            get(0, "/", conn=https(host, srv.port, certs))
        return
    assert get(0, "/", conn=https(host, srv.port, certs))[1] == b"secret"
    assert srv.tls_info[0].sni == (host if host == "localhost" else None)
    assert srv.url("/x", host="localhost") == "https://localhost:%d/x" % srv.port


def test_https_client_certificate_required(make_https_server, certs):
    srv = make_https_server(require_client_cert=True)
    srv.route("GET", "/", Response(body=b"for clients"))
    anonymous = certs.client_context()
    with pytest.raises((ssl.SSLError, OSError)):
        with socket.create_connection(("127.0.0.1", srv.port)) as raw:
            with anonymous.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET / HTTP/1.1\r\n\r\n")
                assert tls.recv(100)  # TLS 1.3 reports the refusal on the first read
    with_cert = certs.client_context()
    with_cert.load_cert_chain(str(certs["client"].pem))
    assert get(0, "/", conn=https("localhost", srv.port, certs, with_cert))[1] == b"for clients"
    refused, accepted = srv.tls_results()
    assert dict(x[0] for x in accepted.client_cert["subject"]) == {"commonName": "pelmo-client"}
    assert "certificate" in refused.error and accepted.error is None


# Proxies ------------------------------------------------------------------------------------------

def test_scripted_proxy_records_forwards_and_tunnels(http_proxy, http_server, https_server, certs):
    http_server.route("GET", "/p", Response(body=b"plain"))
    https_server.route("GET", "/t", Response(body=b"tunnelled"))
    challenge = Response(407, headers=[("Proxy-Authenticate", 'Basic realm="p"')])
    http_proxy.route("CONNECT", "*", [challenge, FORWARD])
    resp, body = get(http_proxy.port, http_server.url("/p"), {"Proxy-Authorization": "Basic eA=="})
    assert body == b"plain" and http_server.requests[0].target == "/p"
    assert http_server.requests[0].header("Proxy-Authorization") is None
    conn = https("127.0.0.1", http_proxy.port, certs)
    conn.set_tunnel("localhost:%d" % https_server.port)
    with pytest.raises(OSError, match="407"):
        get(0, "/t", conn=conn)
    conn = https("127.0.0.1", http_proxy.port, certs)
    conn.set_tunnel("localhost:%d" % https_server.port,
                    headers={"Proxy-Authorization": "Basic dTpw"})
    assert get(0, "/t", conn=conn)[1] == b"tunnelled"
    first, second, third = http_proxy.requests
    assert first.target == http_server.url("/p")
    assert (second.method, second.target) == ("CONNECT", "localhost:%d" % https_server.port)
    assert third.header("Proxy-Authorization") == "Basic dTpw"


def test_tinyproxy_forwards_and_tunnels(tinyproxy, http_server, https_server, certs):
    http_server.route("GET", "/p", Response(body=b"plain"))
    https_server.route("GET", "/t", Response(body=b"tunnelled"))
    assert get(tinyproxy.port, http_server.url("/p"))[1] == b"plain"
    conn = https("127.0.0.1", tinyproxy.port, certs)
    conn.set_tunnel("localhost:%d" % https_server.port)
    assert get(0, "/t", conn=conn)[1] == b"tunnelled"
    assert tinyproxy.url() == "http://127.0.0.1:%d/" % tinyproxy.port


# nginx --------------------------------------------------------------------------------------------

def test_nginx_serves_ranges_head_and_last_modified(nginx):
    (nginx.docroot / "f.txt").write_bytes(b"0123456789")
    os.utime(nginx.docroot / "f.txt", (1_000_000_000, 1_000_000_000))
    resp, body = get(nginx.port, "/f.txt", {"Range": "bytes=4-"})
    assert (resp.status, resp.getheader("Content-Range"), body) == (206, "bytes 4-9/10", b"456789")
    resp, body = get(nginx.port, "/f.txt", method="HEAD")
    assert (resp.status, body) == (200, b"")
    assert resp.getheader("Last-Modified") == "Sun, 09 Sep 2001 01:46:40 GMT"
    assert resp.getheader("Content-Type") == "text/plain"
    assert "GET /f.txt" in nginx.access_log()


def test_nginx_tls(nginx_tls, certs):
    (nginx_tls.docroot / "s.html").write_bytes(b"<p>s</p>")
    assert get(0, "/s.html", conn=https("localhost", nginx_tls.port, certs))[1] == b"<p>s</p>"
    assert nginx_tls.url("/s.html").startswith("https://127.0.0.1:")


# FTP ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("passive", [True, False])
def test_pyftpdlib_user_and_anonymous(ftpd, passive):
    (ftpd.root / "pub").mkdir()
    (ftpd.root / "pub" / "a.bin").write_bytes(b"\x00\x01data")
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", ftpd.port, timeout=10)
        ftp.login(ftpd.user, ftpd.password)
        ftp.set_pasv(passive)
        out = io.BytesIO()
        ftp.retrbinary("RETR pub/a.bin", out.write)
        assert out.getvalue() == b"\x00\x01data"
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", ftpd.port, timeout=10)
        ftp.login()
        ftp.set_pasv(passive)
        assert ftp.nlst("pub") == ["a.bin"]
        with pytest.raises(ftplib.error_perm):
            ftp.storbinary("STOR pub/new", io.BytesIO(b"x"))
    assert "USER anonymous" in ftpd.commands and "RETR pub/a.bin" in ftpd.commands
    assert ftpd.url("/pub/a.bin") == "ftp://user:secret@127.0.0.1:%d/pub/a.bin" % ftpd.port


def test_scripted_ftp_default_dialogue(make_ftp_server):
    srv = make_ftp_server(files={"/pub/a.txt": b"0123456789"}, user="u", password="p")
    with ftplib.FTP() as ftp:
        assert ftp.connect("127.0.0.1", srv.port, timeout=10).startswith("220")
        with pytest.raises(ftplib.error_perm, match="530"):
            ftp.login("u", "wrong")
        ftp.login("u", "p")
        assert ftp.sendcmd("SYST") == "215 UNIX Type: L8"
        ftp.cwd("pub")
        assert ftp.pwd() == "/pub"
        assert ftp.size("a.txt") == 10
        out = io.BytesIO()
        ftp.retrbinary("RETR a.txt", out.write, rest=4)
        ftp.set_pasv(False)
        ftp.retrbinary("RETR a.txt", out.write)
        assert out.getvalue() == b"456789" + b"0123456789"
        lines = []
        ftp.retrlines("LIST -a", lines.append)
        assert lines == ["total 1", "-rw-r--r--   1 ftp      ftp          10 Mar  4  2020 a.txt"]
        with pytest.raises(ftplib.error_perm, match="550"):
            ftp.cwd("/missing")
    assert srv.commands[:4] == ["USER u", "PASS wrong", "USER u", "PASS p"]
    assert "REST 4" in srv.commands and any(c.startswith("PORT 127,0,0,1,") for c in srv.commands)
    assert [(t.command, t.mode) for t in srv.transfers] == [
        ("RETR", "passive"), ("RETR", "active"), ("LIST", "active")]
    assert srv.sessions == 1


def test_scripted_ftp_scripts_and_sequences(make_ftp_server):
    srv = make_ftp_server(files={"/f": b"abcdef"}, greeting="220-Welcome\n220 Ready")
    srv.script("LIST", "500 LIST -a unknown", DEFAULT)
    srv.script("RETR", Transfer(data=b"cut here", drop_after=3, final="426 Aborted."))
    srv.script("EPSV", "229 Entering Extended Passive Mode (|||6446)")
    with ftplib.FTP() as ftp:
        assert ftp.connect("127.0.0.1", srv.port, timeout=10) == "220-Welcome\n220 Ready"
        ftp.login()
        srv.sequence("211 first", lambda session, arg: "211 second " + arg, CLOSE)
        assert ftp.sendcmd("STAT") == "211 first"
        assert ftp.sendcmd("HELP me") == "211 second me"
        with pytest.raises(EOFError):
            ftp.sendcmd("NOOP")
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", srv.port, timeout=10)
        ftp.login()
        with pytest.raises(ftplib.error_perm, match="500"):
            ftp.retrlines("LIST -a")
        lines = []
        ftp.retrlines("LIST", lines.append)
        assert lines == ["total 1", "-rw-r--r--   1 ftp      ftp           6 Mar  4  2020 f"]
        out = io.BytesIO()
        with pytest.raises(ftplib.error_temp, match="426"):
            ftp.retrbinary("RETR f", out.write)
        assert out.getvalue() == b"cut"
        assert ftp.sendcmd("EPSV") == "229 Entering Extended Passive Mode (|||6446)"
    assert srv.sessions == 2 and srv.transfers[-1].sent == 3


def test_listing_formats():
    entries = [Entry("Docs", kind="dir", mtime=datetime(2005, 12, 25, 21, 30)),
               Entry("my file.txt", 1234, datetime(2003, 12, 24, 9, 5)),
               Entry("cur", 7, kind="link", target="release")]
    unix = unix_listing(entries).decode().splitlines()
    assert unix[1] == "drwxr-xr-x   1 ftp      ftp           0 Dec 25  2005 Docs"
    assert unix[3].endswith("Mar  4  2020 cur -> release") and unix[3].startswith("lrwx")
    assert unix_listing(entries[:1], with_year=False).decode().splitlines()[1].endswith(
        "Dec 25 21:30 Docs")
    winnt = winnt_listing(entries[:2]).decode().splitlines()
    assert winnt[0] == "12-25-05  09:30PM       <DIR>          Docs"
    assert winnt[1].index("my file.txt") == 39 and "12-24-03  09:05AM" in winnt[1]
    assert winnt_listing(entries[:1], four_digit_year=True).decode().index("Docs") == 41
    vms = vms_listing(entries[:2]).decode().split("\r\n")
    assert vms[1] == "Directory DISK$USER:[PELMO]"
    assert vms[3].split() == ["DOCS.DIR;1", "1/1", "25-DEC-2005", "21:30:00", "[PELMO]",
                              "(RWED,RWED,RE,)"]
    assert vms[4].split()[:3] == ["MY", "FILE.TXT;1", "3/3"]


# Stopping by themselves ---------------------------------------------------------------------------

def test_servers_stop_after_their_lifetime(tmp_path):
    srv = HTTPServer(lifetime=0.2).start()
    web = Nginx(tmp_path / "nginx", lifetime=0.2).start()
    assert srv.stopped.wait(10)
    web.proc.wait(10)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", srv.port), timeout=2)
    assert not wait_listening(web.port, timeout=0.5)


def test_child_processes_die_with_the_test_process():
    script = ("import sys; from servers.common import start_child;"
              "print(start_child(['sleep', '60']).pid, flush=True)")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=30, cwd=os.path.dirname(__file__))
    pid = int(done.stdout)

    def alive():
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    for _ in range(500):
        if not alive():
            break
        time.sleep(0.02)
    assert not alive()
