"""A real tinyproxy (Debian's /usr/bin/tinyproxy) on a free 127.0.0.1 port.

Tinyproxy runs in the foreground (-d) with its own configuration, pid file and log in
`workdir`. It admits clients from 127.0.0.1 only and allows CONNECT to any port, so HTTPS test
servers on free ports can be reached through it. `basic_auth=(user, password)` makes it demand
Proxy-Authorization; `extra` lines are appended to the configuration verbatim.

    from servers.tinyproxy import Tinyproxy
    with Tinyproxy(tmp_path / "proxy") as proxy:
        ... run pelmo with http_proxy=proxy.url() on an HTTP server's URL ...
        print(proxy.log())
"""

import os
from pathlib import Path

from .common import LIFETIME, LOOPBACK, ChildServer

TINYPROXY = "/usr/bin/tinyproxy"


class Tinyproxy(ChildServer):
    name = "tinyproxy"

    def __init__(self, workdir, basic_auth=None, extra=(), lifetime=LIFETIME):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        super().__init__(str(workdir), lifetime)
        self.basic_auth = basic_auth
        self.extra = list(extra)

    def url(self):
        """The proxy URL, for http_proxy / https_proxy."""
        return "http://%s:%d/" % (LOOPBACK, self.port)

    def log(self):
        try:
            return (Path(self.workdir) / "tinyproxy.log").read_text()
        except OSError:
            return ""

    def prepare(self, port):
        w = Path(self.workdir)
        lines = ["Port %d" % port, "Listen %s" % LOOPBACK, "Timeout 60", "MaxClients 32",
                 "Allow 127.0.0.1", 'LogFile "%s/tinyproxy.log"' % w, "LogLevel Info",
                 'PidFile "%s/tinyproxy.pid"' % w]
        if os.geteuid() == 0:
            lines += ["User root", "Group root"]
        if self.basic_auth:
            lines.append("BasicAuth %s %s" % self.basic_auth)
        lines += self.extra
        (w / "tinyproxy.conf").write_text("\n".join(lines) + "\n")
        return [TINYPROXY, "-d", "-c", str(w / "tinyproxy.conf")]
