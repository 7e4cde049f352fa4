"""HTTPS end to end: certificate checks and their messages, trust files, SNI, protocol choice,
client certificates, handshake failures, CONNECT tunnels and kept-alive TLS connections."""

import socket
import ssl
import threading

import pytest

from servers.common import listen_socket
from servers.http_server import Response

BODY = b"secret payload\n" * 64


def fetch(pelmo, url, *options, env=None):
    return pelmo.run("--no-config", "--tries=1", *map(str, options), url, env=env)


def serve_file(server, path="/f", body=BODY, **response):
    server.route("GET", path, Response(body=body, headers=[("Content-Type", "text/plain")],
                                       **response))
    return server


def saved(pelmo, name="f"):
    path = pelmo.cwd / name
    return path.read_bytes() if path.exists() else None


def refusal(lines, host, check=True):
    """The lines of a refused certificate check, with the closing advice when checking."""
    text = "".join(lines)
    if check:
        text += "To connect to %s insecurely, use `--no-check-certificate'.\n" % host
    return text


# Trust -------------------------------------------------------------------------------------------

def test_download_trusting_a_ca_file(pelmo, https_server, certs):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert)
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY
    info = https_server.tls_results()
    assert info[0].sni == "localhost"
    assert info[0].version in ("TLSv1.2", "TLSv1.3")  # auto: the highest both sides have
    assert "ERROR" not in result.stderr and "WARNING" not in result.stderr


def test_download_trusting_a_ca_directory(pelmo, https_server, certs):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-directory=%s" % certs.ca_dir)
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY


@pytest.mark.parametrize("cert, host", [
    ("ip_only", "127.0.0.1"),   # an IP entry matches the address
    ("server", "127.0.0.1"),
    ("cn_only", "localhost"),   # no alternative names: the common name decides
])
def test_accepted_names(pelmo, make_https_server, certs, cert, host):
    server = serve_file(make_https_server(cert=cert))
    result = fetch(pelmo, server.url("/f", host=host), "--ca-certificate=%s" % certs.ca_cert)
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY


REFUSALS = [
    ("wrong_name", "localhost", True, [
        "ERROR: no certificate subject alternative name matches\n",
        "\trequested host name 'localhost'.\n"]),
    ("ip_only", "localhost", True, [
        "    ERROR: certificate common name 'IP only' doesn't match requested host name "
        "'localhost'.\n"]),
    ("cn_only", "127.0.0.1", True, [
        "    ERROR: certificate common name 'localhost' doesn't match requested host name "
        "'127.0.0.1'.\n"]),
    ("self_signed", "localhost", True, [
        "ERROR: cannot verify localhost's certificate, issued by '/CN=localhost':\n",
        "  Self-signed certificate encountered.\n"]),
    ("expired", "localhost", True, [
        "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n",
        "  Issued certificate has expired.\n"]),
    ("not_yet_valid", "localhost", True, [
        "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n",
        "  Issued certificate not yet valid.\n"]),
    ("server", "localhost", False, [
        "ERROR: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n",
        "  Unable to locally verify the issuer's authority.\n"]),
]


@pytest.mark.parametrize("cert, host, trust_ca, lines", REFUSALS,
                         ids=[r[0] + "-" + r[1] for r in REFUSALS])
def test_refused_certificates(pelmo, make_https_server, certs, cert, host, trust_ca, lines):
    server = serve_file(make_https_server(cert=cert))
    options = ["--ca-certificate=%s" % certs.ca_cert] if trust_ca else []
    result = fetch(pelmo, server.url("/f", host=host), *options)
    assert result.status == 5, result.stderr
    assert refusal(lines, host) in result.stderr
    assert saved(pelmo) is None
    assert server.requests == []  # nothing was sent over the refused connection


def test_no_check_certificate_warns_and_proceeds(pelmo, make_https_server):
    server = serve_file(make_https_server(cert="self_signed"))
    result = fetch(pelmo, server.url("/f", host="localhost"), "--no-check-certificate")
    assert result.status == 0, result.stderr
    assert ("WARNING: cannot verify localhost's certificate, issued by '/CN=localhost':\n"
            "  Self-signed certificate encountered.\n") in result.stderr
    assert "--no-check-certificate'" not in result.stderr
    assert saved(pelmo) == BODY


def test_no_check_certificate_reports_every_problem(pelmo, make_https_server):
    server = serve_file(make_https_server(cert="wrong_name"))
    result = fetch(pelmo, server.url("/f", host="localhost"), "--no-check-certificate")
    assert result.status == 0, result.stderr
    assert ("WARNING: cannot verify localhost's certificate, issued by '/CN=Pelmo Test CA':\n"
            "  Unable to locally verify the issuer's authority.\n"
            "WARNING: no certificate subject alternative name matches\n"
            "\trequested host name 'localhost'.\n") in result.stderr


# Handshake ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("host, sni", [("localhost", "localhost"), ("127.0.0.1", None)])
def test_server_name_sent_for_names_only(pelmo, https_server, certs, host, sni):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host=host), "--ca-certificate=%s" % certs.ca_cert)
    assert result.status == 0, result.stderr
    assert https_server.tls_results()[0].sni == sni


@pytest.mark.parametrize("choice, version", [
    ("auto", "TLSv1.3"), ("pfs", "TLSv1.3"), ("TLSv1_2", "TLSv1.2"), ("TLSv1_3", "TLSv1.3")])
def test_secure_protocol_choice(pelmo, https_server, certs, choice, version):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, "--secure-protocol=%s" % choice)
    assert result.status == 0, result.stderr
    assert https_server.tls_results()[0].version == version


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # the server's TLS 1.0 opening
def test_pinned_version_refused_by_policy(pelmo, make_https_server, certs):
    server = serve_file(make_https_server(min_version=ssl.TLSVersion.TLSv1,
                                          ciphers="DEFAULT:@SECLEVEL=0"))
    result = fetch(pelmo, server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, "--secure-protocol=tlsv1")
    assert result.status == 4, result.stderr
    assert "OpenSSL: error:" in result.stderr
    assert "Unable to establish SSL connection.\n" in result.stderr


@pytest.mark.parametrize("choice", ["SSLv2", "SSLv3"])
def test_protocols_the_library_lacks(pelmo, https_server, certs, choice):
    serve_file(https_server)
    url = https_server.url("/f", host="localhost")
    result = fetch(pelmo, url, "--secure-protocol=%s" % choice, url)
    assert result.status == 1, result.stderr
    assert ("%s is not supported by the TLS library; choose another secure protocol.\n"
            "Disabling SSL due to encountered errors.\n" % choice) in result.stderr
    assert https_server.connections == 0
    # HTTPS is disabled for the rest of the run: the second URL no longer parses.
    assert "%s: HTTPS support not compiled in.\n" % url in result.stderr


def test_client_certificate_accepted(pelmo, make_https_server, certs):
    server = serve_file(make_https_server(require_client_cert=True))
    client = certs["client"]
    variants = [
        ["--certificate=%s" % client.cert, "--private-key=%s" % client.key],
        ["--certificate=%s" % client.pem],  # the key comes from the certificate file
        ["--certificate=%s" % (certs.directory / "client.der"), "--certificate-type=DER",
         "--private-key=%s" % (certs.directory / "client.key.der"), "--private-key-type=DER"],
    ]
    for options in variants:
        result = fetch(pelmo, server.url("/f", host="localhost"),
                       "--ca-certificate=%s" % certs.ca_cert, "-O", "-", *options)
        assert result.status == 0, (options, result.stderr)
        assert result.stdout.encode() == BODY
    for info in server.tls_results():
        subject = dict(pair[0] for pair in info.client_cert["subject"])
        assert subject["commonName"] == "pelmo-client"


def test_missing_client_certificate_fails_the_handshake(pelmo, make_https_server, certs):
    # Up to TLS 1.2 the server's refusal arrives inside the handshake.
    server = serve_file(make_https_server(require_client_cert=True,
                                          max_version=ssl.TLSVersion.TLSv1_2))
    result = fetch(pelmo, server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert)
    assert result.status == 4, result.stderr
    assert "OpenSSL: error:" in result.stderr
    assert "Unable to establish SSL connection.\n" in result.stderr
    assert saved(pelmo) is None


def test_missing_client_certificate_under_tls13(pelmo, make_https_server, certs):
    # TLS 1.3 ends the client's handshake before the server judges the certificate: the refusal
    # (an alert, then the closed connection) meets the request or the response head instead.
    server = serve_file(make_https_server(require_client_cert=True))
    result = fetch(pelmo, server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert)
    assert result.status == 4, result.stderr
    assert saved(pelmo) is None
    assert server.requests == []


def test_random_and_egd_files_are_accepted(pelmo, https_server, certs, tmp_path):
    # The system seeds the generator, so neither file is needed or read.
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert,
                   "--random-file=%s" % (tmp_path / "no-such-seed"),
                   "--egd-file=%s" % (tmp_path / "no-such-socket"))
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY
    assert "PRNG" not in result.stderr and "EGD" not in result.stderr


def test_unreadable_client_key_disables_https(pelmo, https_server, certs, tmp_path):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--certificate=%s" % certs["client"].cert,
                   "--private-key=%s" % (tmp_path / "missing.key"))
    assert result.status == 1, result.stderr
    assert "OpenSSL: error:" in result.stderr
    assert "Disabling SSL due to encountered errors.\n" in result.stderr
    assert https_server.connections == 0


class SilentServer:
    """Accepts connections and never says anything; stops by itself after `lifetime`."""

    def __init__(self, lifetime=30.0):
        self.sock = listen_socket()
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(lifetime,), daemon=True)

    def _run(self, lifetime):
        self.sock.settimeout(0.2)
        deadline = threading.Event()
        threading.Timer(lifetime, deadline.set).start()
        while not (self.stopping.is_set() or deadline.is_set()):
            try:
                conn, _ = self.sock.accept()
                self.accepted.append(conn)
            except socket.timeout:
                continue
        for conn in self.accepted:
            conn.close()
        self.sock.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)


def test_handshake_time_out(pelmo):
    with SilentServer() as server:
        result = fetch(pelmo, "https://localhost:%d/f" % server.port, "--read-timeout=1",
                       "--debug")
    assert result.status == 4, result.stderr
    assert "SSL handshake timed out.\n" in result.stderr
    assert "OpenSSL:" not in result.stderr
    assert "Unable to establish SSL connection.\n" in result.stderr


# Connections -------------------------------------------------------------------------------------

def test_kept_alive_tls_connection_is_reused(pelmo, https_server, certs):
    serve_file(https_server, "/a", b"first\n")
    serve_file(https_server, "/b", b"second\n")
    result = pelmo.run("--no-config", "--ca-certificate=%s" % certs.ca_cert,
                       https_server.url("/a", host="localhost"),
                       https_server.url("/b", host="localhost"))
    assert result.status == 0, result.stderr
    assert (saved(pelmo, "a"), saved(pelmo, "b")) == (b"first\n", b"second\n")
    assert https_server.connections == 1
    assert "Reusing existing connection to localhost:%d.\n" % https_server.port in result.stderr


def test_cut_transfer_resumes_over_a_new_tls_connection(pelmo, https_server, certs):
    body = bytes(range(256)) * 400
    https_server.route("GET", "/big", [Response(body=body, drop_after=30000, ranges=True),
                                       Response(body=body, ranges=True)])
    result = pelmo.run("--no-config", "--tries=3", "--waitretry=0",
                       "--ca-certificate=%s" % certs.ca_cert,
                       https_server.url("/big", host="localhost"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "big") == body
    assert https_server.requests[1].header("Range") == "bytes=30000-"


def test_large_file_from_nginx_with_resume_and_time_stamps(pelmo, nginx_tls, certs):
    import os

    body = os.urandom(3 * 1024 * 1024 + 17)
    (nginx_tls.docroot / "big.bin").write_bytes(body)
    os.utime(nginx_tls.docroot / "big.bin", (1_000_000_000, 1_000_000_000))
    url = nginx_tls.url("/big.bin", host="localhost")
    ca = "--ca-certificate=%s" % certs.ca_cert
    (pelmo.cwd / "big.bin").write_bytes(body[:1000000])
    result = pelmo.run("--no-config", ca, "-c", url)
    assert result.status == 0, result.stderr
    assert saved(pelmo, "big.bin") == body
    result = pelmo.run("--no-config", ca, "-N", url)
    assert result.status == 0, result.stderr
    assert "not retrieving" in result.stderr
    assert os.stat(pelmo.cwd / "big.bin").st_mtime == 1_000_000_000


def test_redirects_between_http_and_https(pelmo, http_server, https_server, certs):
    serve_file(https_server, "/secure", b"over tls\n")
    https_server.route("GET", "/back", Response(
        302, headers=[("Location", http_server.url("/plain", host="localhost"))]))
    http_server.route("GET", "/go", Response(
        301, headers=[("Location", https_server.url("/secure", host="localhost"))]))
    serve_file(http_server, "/plain", b"in the clear\n")
    ca = "--ca-certificate=%s" % certs.ca_cert
    result = pelmo.run("--no-config", ca, http_server.url("/go", host="localhost"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "go") == b"over tls\n"  # named after the URL asked for
    result = pelmo.run("--no-config", ca, https_server.url("/back", host="localhost"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "back") == b"in the clear\n"


# Proxies -----------------------------------------------------------------------------------------

def test_connect_tunnel(pelmo, https_server, http_proxy, certs):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, env={"https_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY
    authority = "localhost:%d" % https_server.port
    assert [r.request_line for r in http_proxy.requests] == ["CONNECT %s HTTP/1.1" % authority]
    assert http_proxy.requests[0].header("Host") == authority
    # Inside the tunnel the request is for the origin, checked against the origin's name.
    assert https_server.requests[0].request_line == "GET /f HTTP/1.1"
    assert https_server.tls_results()[0].sni == "localhost"


def test_connect_tunnel_with_proxy_credentials(pelmo, https_server, http_proxy, certs):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, "--proxy-user=user",
                   "--proxy-password=pw", env={"https_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert saved(pelmo) == BODY
    connect = http_proxy.requests[0]
    authority = "localhost:%d" % https_server.port
    assert connect.request_line == "CONNECT %s HTTP/1.1" % authority
    assert connect.header("Host") == authority
    assert connect.header("Proxy-Authorization") == "Basic dXNlcjpwdw=="
    # The credentials stay with the proxy; the certificate was checked against the origin.
    request = https_server.requests[0]
    assert request.header("Proxy-Authorization") is None
    assert request.request_line == "GET /f HTTP/1.1"
    assert https_server.tls_results()[0].sni == "localhost"


def test_connect_tunnel_refused(pelmo, https_server, http_proxy, certs):
    serve_file(https_server)
    http_proxy.route("CONNECT", "*", Response(407, headers=[
        ("Proxy-Authenticate", 'Basic realm="proxy"')]))
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, env={"https_proxy": http_proxy.url()})
    assert result.status == 4, result.stderr
    assert "Proxy tunneling failed: Proxy Authentication Required\n" in result.stderr
    assert https_server.connections == 0


def test_connect_tunnel_through_tinyproxy(pelmo, https_server, tinyproxy, certs):
    serve_file(https_server)
    result = fetch(pelmo, https_server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, env={"https_proxy": tinyproxy.url()})
    assert result.status == 0, result.stderr + tinyproxy.log()
    assert saved(pelmo) == BODY
    assert "CONNECT localhost:%d" % https_server.port in tinyproxy.log()


def test_connect_tunnel_through_tinyproxy_with_credentials(pelmo, https_server, make_tinyproxy,
                                                          certs):
    serve_file(https_server)
    proxy = make_tinyproxy(basic_auth=("user", "pw"))
    url = https_server.url("/f", host="localhost")
    ca = "--ca-certificate=%s" % certs.ca_cert
    result = fetch(pelmo, url, ca, env={"https_proxy": proxy.url()})
    assert result.status == 4, result.stderr
    assert "Proxy tunneling failed: " in result.stderr
    result = fetch(pelmo, url, ca, "--proxy-user=user", "--proxy-password=pw",
                   env={"https_proxy": proxy.url()})
    assert result.status == 0, result.stderr + proxy.log()
    assert saved(pelmo) == BODY


@pytest.mark.parametrize("option, message", [
    ("--ca-certificate=%(missing)s",
     "Cannot load CA certificates from '%(missing)s': No such file or directory\n"),
    ("--ca-directory=%(missing)s",
     "Cannot load CA certificates from '%(missing)s': No such file or directory\n"),
    ("--ca-certificate=%(garbage)s", "Cannot load CA certificates from '%(garbage)s': "),
    ("--certificate=%(missing)s",
     "Cannot load the client certificate '%(missing)s': No such file or directory\n"),
    ("--private-key=%(missing)s",
     "Cannot load the private key '%(missing)s': No such file or directory\n"),
])
def test_unloadable_trust_and_identity_files_are_named(pelmo, https_server, certs, tmp_path,
                                                       option, message):
    serve_file(https_server)
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("not a certificate\n")
    names = {"missing": tmp_path / "missing.pem", "garbage": garbage}
    extra = ["--certificate=%s" % certs["client"].cert] if "private-key" in option else []
    result = fetch(pelmo, https_server.url("/f", host="localhost"), *extra, option % names)
    assert result.status == 1, result.stderr
    # The path comes first, then the library's own lines, then the verdict.
    named = result.stderr.index(message % names)
    assert named < result.stderr.index("Disabling SSL due to encountered errors.\n")
    if "OpenSSL: " in result.stderr:
        assert named < result.stderr.index("OpenSSL: ")


def test_tls_1_3_pinned_refuses_an_older_server(pelmo, make_https_server, certs):
    server = make_https_server(max_version=ssl.TLSVersion.TLSv1_2)
    serve_file(server)
    result = fetch(pelmo, server.url("/f", host="localhost"),
                   "--ca-certificate=%s" % certs.ca_cert, "--secure-protocol=TLSv1_3")
    assert result.status == 4, result.stderr
    assert "Unable to establish SSL connection.\n" in result.stderr
