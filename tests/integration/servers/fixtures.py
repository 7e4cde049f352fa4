"""Pytest fixtures for the test servers (load with pytest_plugins = ["servers.fixtures"]).

Every server fixture has function scope, is started when the test receives it, and is stopped
at teardown; each server also stops by itself after its lifetime limit (servers.common).
Servers keep their files in directories of their own, never in the test's tmp_path.

  certs               (session) servers.tls.CertSet made once per run
  http_server         HTTPServer, keep-alive on; script with .route(), inspect .requests
  https_server        the same over TLS with the CA-signed "server" certificate
  make_http_server    factory: make_http_server(keep_alive=False, tls=None, lifetime=...)
  make_https_server   factory: make_https_server(cert="wrong_name", require_client_cert=False,
                      min_version=None, max_version=None, ciphers=None, **HTTPServer options)
  http_proxy          scripted ProxyServer (servers.proxy), forwarding by default
  tinyproxy           real tinyproxy; make_tinyproxy(basic_auth=("u", "p"), extra=[...])
  nginx, nginx_tls    real nginx serving .docroot over HTTP / HTTPS ("server" certificate);
                      make_nginx(cert=None, autoindex=False, extra="")
  ftpd                pyftpdlib over .root with user "user", password "secret", and anonymous;
                      make_ftpd(user=..., password=..., anonymous=...)
  make_vsftpd         factory: a real vsftpd (servers.vsftpd) for anonymous downloads of .root;
                      call .publish() after filling .root
  ftp_server          ScriptedFTPServer (servers.ftp_server); make_ftp_server(files=...,
                      listings=..., greeting=..., user=..., password=...)

    def test_resume(http_server, tmp_path):
        http_server.route("GET", "/f", Response(body=b"x" * 1000, ranges=True))
        ... run pelmo -c on http_server.url("/f") ...
        assert http_server.requests[-1].header("Range") == "bytes=500-"
"""

import pytest

from .ftp_server import PyFTPServer, ScriptedFTPServer
from .http_server import HTTPServer
from .nginx import Nginx
from .proxy import ProxyServer
from .tinyproxy import Tinyproxy
from .tls import make_certs, server_context
from .vsftpd import Vsftpd


def _factory(build):
    """A fixture body: yields make(**options) -> started server, and stops them all after."""
    started = []

    def make(**options):
        server = build(**options)
        server.start()
        started.append(server)
        return server

    return make, started


def _stop_all(started):
    for server in reversed(started):
        server.stop()


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def make_http_server():
    make, started = _factory(HTTPServer)
    yield make
    _stop_all(started)


@pytest.fixture
def http_server(make_http_server):
    return make_http_server()


@pytest.fixture
def make_https_server(make_http_server, certs):
    def make(cert="server", require_client_cert=False, min_version=None, max_version=None,
             ciphers=None, **options):
        tls = server_context(certs, cert, require_client_cert, min_version, max_version, ciphers)
        return make_http_server(tls=tls, **options)

    return make


@pytest.fixture
def https_server(make_https_server):
    return make_https_server()


@pytest.fixture
def http_proxy():
    make, started = _factory(ProxyServer)
    yield make()
    _stop_all(started)


@pytest.fixture
def make_tinyproxy(tmp_path_factory):
    make, started = _factory(lambda **o: Tinyproxy(tmp_path_factory.mktemp("tinyproxy"), **o))
    yield make
    _stop_all(started)


@pytest.fixture
def tinyproxy(make_tinyproxy):
    return make_tinyproxy()


@pytest.fixture
def make_nginx(tmp_path_factory):
    make, started = _factory(lambda **o: Nginx(tmp_path_factory.mktemp("nginx"), **o))
    yield make
    _stop_all(started)


@pytest.fixture
def nginx(make_nginx):
    return make_nginx()


@pytest.fixture
def nginx_tls(make_nginx, certs):
    return make_nginx(cert=certs["server"])


@pytest.fixture
def make_ftpd(tmp_path_factory):
    make, started = _factory(lambda **o: PyFTPServer(tmp_path_factory.mktemp("ftproot"), **o))
    yield make
    _stop_all(started)


@pytest.fixture
def ftpd(make_ftpd):
    return make_ftpd()


@pytest.fixture
def make_vsftpd(tmp_path_factory):
    make, started = _factory(lambda **o: Vsftpd(tmp_path_factory.mktemp("vsftpd"), **o))
    yield make
    _stop_all(started)


@pytest.fixture
def make_ftp_server():
    make, started = _factory(ScriptedFTPServer)
    yield make
    _stop_all(started)


@pytest.fixture
def ftp_server(make_ftp_server):
    return make_ftp_server()
