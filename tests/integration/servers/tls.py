"""Test certificates made with the openssl command line, and TLS contexts for the test servers.

make_certs(directory) creates, once per directory (the `certs` fixture caches it per session):
  ca              the private CA: ca.crt, ca.key, and ca_dir/ (hashed names, for a CA directory)
  server          CA-signed, CN localhost, SAN DNS:localhost + IP:127.0.0.1
  wrong_name      CA-signed, CN and SAN DNS:wrong.example
  ip_only         CA-signed, CN "IP only", SAN holding only IP:127.0.0.1
  cn_only         CA-signed, CN localhost, no SAN at all
  self_signed     self-signed, CN localhost, SAN DNS:localhost + IP:127.0.0.1
  expired         CA-signed like `server`, valid only in 2000
  not_yet_valid   CA-signed like `server`, valid only from 2099
  client          CA-signed client certificate, CN pelmo-client (also client.der, client.key.der)
Each entry is a Cert with paths `cert`, `key` and `pem` (certificate followed by its key).
All keys are unencrypted RSA 2048.

server_context(certs, name, ...) builds the ssl.SSLContext that HTTPServer(tls=...) serves with;
require_client_cert=True makes the handshake fail without a client certificate signed by the CA;
min_version/max_version/ciphers open the server to old protocols (TLS 1.0 needs "@SECLEVEL=0").

    from servers.tls import make_certs, server_context
    certs = make_certs(tmpdir)
    with HTTPServer(tls=server_context(certs, "wrong_name")) as srv:
        ... run pelmo on srv.url("/", host="localhost") with --ca-certificate=certs.ca_cert ...
        assert srv.tls_info[0].sni == "localhost"
"""

import os
import shutil
import ssl
import subprocess
from dataclasses import dataclass
from pathlib import Path

_LEAVES = {
    # name: (subject, subjectAltName or None, extendedKeyUsage, start, end)
    "server": ("/CN=localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth", None, None),
    "wrong_name": ("/CN=wrong.example", "DNS:wrong.example", "serverAuth", None, None),
    "ip_only": ("/CN=IP only", "IP:127.0.0.1", "serverAuth", None, None),
    "cn_only": ("/CN=localhost", None, "serverAuth", None, None),
    "expired": ("/CN=localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth",
                "20000101000000Z", "20001231000000Z"),
    "not_yet_valid": ("/CN=localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth",
                      "20990101000000Z", "20991231000000Z"),
    "client": ("/CN=pelmo-client", None, "clientAuth", None, None),
}

_CA_CONFIG = """\
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
certificate = {dir}/ca.crt
private_key = {dir}/ca.key
default_md = sha256
default_days = 3650
policy = any_subject
unique_subject = no
copy_extensions = none
email_in_dn = no
[ any_subject ]
commonName = optional
"""


@dataclass
class Cert:
    name: str
    cert: Path
    key: Path
    pem: Path


@dataclass
class CertSet:
    directory: Path
    ca_cert: Path
    ca_key: Path
    ca_dir: Path
    certs: dict

    def __getitem__(self, name):
        return self.certs[name]

    def client_context(self):
        """A client context that trusts only the test CA (for checks without pelmo)."""
        return ssl.create_default_context(cafile=str(self.ca_cert))


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], done.stderr))
    return done.stdout


def _leaf_extensions(san, usage):
    lines = ["[ leaf ]", "basicConstraints = critical,CA:FALSE",
             "keyUsage = critical,digitalSignature,keyEncipherment",
             "extendedKeyUsage = " + usage, "subjectKeyIdentifier = hash",
             "authorityKeyIdentifier = keyid"]
    if san:
        lines.append("subjectAltName = " + san)
    return "\n".join(lines) + "\n"


def _make_ca(d):
    (d / "issued").mkdir()
    (d / "index.txt").write_text("")
    (d / "serial").write_text("1000\n")
    (d / "ca.cnf").write_text(_CA_CONFIG.format(dir=d))
    _openssl("genrsa", "-out", "ca.key", "2048", cwd=d)
    _openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/CN=Pelmo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    ca_dir = d / "ca_dir"
    ca_dir.mkdir()
    digest = _openssl("x509", "-hash", "-noout", "-in", "ca.crt", cwd=d).strip()
    shutil.copy(d / "ca.crt", ca_dir / (digest + ".0"))
    return ca_dir


def _make_leaf(d, name, subject, san, usage, start, end):
    (d / (name + ".ext")).write_text(_leaf_extensions(san, usage))
    _openssl("genrsa", "-out", name + ".key", "2048", cwd=d)
    _openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", subject, cwd=d)
    dates = ["-startdate", start, "-enddate", end] if start else []
    _openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-in", name + ".csr",
             "-out", name + ".crt", "-extfile", name + ".ext", "-extensions", "leaf", *dates,
             cwd=d)


def _make_self_signed(d, name):
    _openssl("genrsa", "-out", name + ".key", "2048", cwd=d)
    _openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".crt",
             "-days", "3650", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=d)


def make_certs(directory):
    """Create the whole certificate set in `directory` (reused when already complete)."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    names = list(_LEAVES) + ["self_signed"]
    if not (d / "complete").exists():
        for entry in d.iterdir():
            shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
        _make_ca(d)
        for name, fields in _LEAVES.items():
            _make_leaf(d, name, *fields)
        _make_self_signed(d, "self_signed")
        for name in names:
            (d / (name + ".pem")).write_bytes((d / (name + ".crt")).read_bytes()
                                              + (d / (name + ".key")).read_bytes())
        _openssl("x509", "-in", "client.crt", "-outform", "DER", "-out", "client.der", cwd=d)
        _openssl("pkey", "-in", "client.key", "-outform", "DER", "-out", "client.key.der", cwd=d)
        (d / "complete").write_text("")
    certs = {n: Cert(n, d / (n + ".crt"), d / (n + ".key"), d / (n + ".pem")) for n in names}
    return CertSet(d, d / "ca.crt", d / "ca.key", d / "ca_dir", certs)


def server_context(certs, name="server", require_client_cert=False, min_version=None,
                   max_version=None, ciphers=None):
    """An ssl.SSLContext serving certificate `name` of `certs`; the caller owns it."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if min_version is not None:
        ctx.minimum_version = min_version
    if max_version is not None:
        ctx.maximum_version = max_version
    if ciphers is not None:
        ctx.set_ciphers(ciphers)
    ctx.load_cert_chain(str(certs[name].cert), str(certs[name].key))
    if require_client_cert:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cafile=str(certs.ca_cert))

    def note_sni(tls_sock, server_name, _ctx):
        info = getattr(tls_sock, "_pelmo_info", None)
        if info is not None:
            info.sni = server_name
        return None

    ctx.sni_callback = note_sni
    return ctx


def cert_dates(path):
    """notBefore and notAfter of a certificate, as openssl prints them (for self-checks)."""
    out = _openssl("x509", "-noout", "-dates", "-in", str(path), cwd=os.path.dirname(path))
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
