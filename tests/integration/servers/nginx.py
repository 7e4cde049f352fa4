"""A real nginx (Debian's /usr/sbin/nginx) serving a directory on a free 127.0.0.1 port.

Nginx runs in the foreground as one process ("daemon off", "master_process off") with its
configuration, pid file, logs and temporary directories inside `workdir`. It serves `docroot`
(default workdir/htdocs) with Range, HEAD, Last-Modified (the files' modification times) and
ETag as nginx does; `autoindex` lists directories without an index.html. With `cert` (a
servers.tls.Cert) it speaks HTTPS instead. `extra` is added verbatim inside the server block.

    from servers.nginx import Nginx
    with Nginx(tmp_path / "nginx") as web:
        (web.docroot / "a.txt").write_bytes(b"hello")
        os.utime(web.docroot / "a.txt", (1_000_000_000, 1_000_000_000))
        ... run pelmo -N on web.url("/a.txt") ...
        print(web.access_log())
"""

import grp
import os
import pwd
from pathlib import Path

from .common import LIFETIME, LOOPBACK, ChildServer

NGINX = "/usr/sbin/nginx"

_MIME_TYPES = """\
        text/html html htm;
        text/css css;
        text/plain txt;
        application/xhtml+xml xhtml;
        application/javascript js;
        image/png png;
        image/gif gif;
        image/jpeg jpg jpeg;
        application/octet-stream bin;
"""


class Nginx(ChildServer):
    name = "nginx"

    def __init__(self, workdir, docroot=None, cert=None, autoindex=False, extra="",
                 lifetime=LIFETIME):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        super().__init__(str(workdir), lifetime)
        self.docroot = Path(docroot) if docroot else workdir / "htdocs"
        self.docroot.mkdir(parents=True, exist_ok=True)
        self.cert = cert
        self.autoindex = autoindex
        self.extra = extra

    @property
    def scheme(self):
        return "https" if self.cert else "http"

    def url(self, path="/", host=LOOPBACK):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def access_log(self):
        try:
            return (Path(self.workdir) / "access.log").read_text()
        except OSError:
            return ""

    def prepare(self, port):
        w = Path(self.workdir)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (w / "tmp" / sub).mkdir(parents=True, exist_ok=True)
        user = ""
        if os.geteuid() == 0:
            user = "user %s %s;\n" % (pwd.getpwuid(0).pw_name, grp.getgrgid(0).gr_name)
        listen = "listen %s:%d%s;" % (LOOPBACK, port, " ssl" if self.cert else "")
        tls = ""
        if self.cert:
            tls = "ssl_certificate %s;\n        ssl_certificate_key %s;" % (self.cert.cert,
                                                                         self.cert.key)
        conf = f"""\
{user}daemon off;
master_process off;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log info;
events {{ worker_connections 64; }}
http {{
    types {{
{_MIME_TYPES}    }}
    default_type application/octet-stream;
    access_log {w}/access.log;
    client_body_temp_path {w}/tmp/body;
    proxy_temp_path {w}/tmp/proxy;
    fastcgi_temp_path {w}/tmp/fastcgi;
    uwsgi_temp_path {w}/tmp/uwsgi;
    scgi_temp_path {w}/tmp/scgi;
    server {{
        {listen}
        server_name localhost;
        {tls}
        root {self.docroot};
        autoindex {"on" if self.autoindex else "off"};
        {self.extra}
    }}
}}
"""
        (w / "nginx.conf").write_text(conf)
        return [NGINX, "-p", str(w), "-c", str(w / "nginx.conf"), "-e", str(w / "error.log")]
