"""A real vsftpd (Debian's /usr/sbin/vsftpd) serving `root` to anonymous users on a free
127.0.0.1 port, as a second real FTP server beside pyftpdlib.

vsftpd runs in the foreground (one process per connection, as it does) with its configuration
and log inside `workdir`. It must start as root: it chroots into `root` and serves as the user
"ftp" that its Debian package creates, so the served files are made world-readable. Passive and
active (PORT) data connections both work; "LIST -a" shows dot files.

    from servers.vsftpd import Vsftpd
    with Vsftpd(tmp_path / "vsftpd") as ftp:
        (ftp.root / "a.txt").write_bytes(b"hello")
        ... run pelmo on ftp.url("/a.txt") ...
"""

import os
from pathlib import Path

from .common import LIFETIME, LOOPBACK, ChildServer

VSFTPD = "/usr/sbin/vsftpd"


class Vsftpd(ChildServer):
    name = "vsftpd"

    def __init__(self, workdir, lifetime=LIFETIME):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        super().__init__(str(workdir), lifetime)
        self.root = workdir / "root"
        self.root.mkdir(exist_ok=True)
        self.host = LOOPBACK

    def url(self, path="/"):
        return "ftp://%s:%d%s" % (self.host, self.port, path)

    def publish(self):
        """Makes everything under `root` readable by the serving user."""
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                path = os.path.join(dirpath, name)
                if not os.path.islink(path):
                    os.chmod(path, 0o644)

    def prepare(self, port):
        w = Path(self.workdir)
        os.chmod(w, 0o755)
        empty = w / "empty"
        empty.mkdir(exist_ok=True)
        os.chmod(empty, 0o755)
        os.chmod(self.root, 0o755)
        conf = f"""\
listen=YES
listen_ipv6=NO
listen_address={LOOPBACK}
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={self.root}
no_anon_password=YES
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
secure_chroot_dir={empty}
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
dirmessage_enable=NO
vsftpd_log_file={w}/vsftpd.log
"""
        (w / "vsftpd.conf").write_text(conf)
        return [VSFTPD, str(w / "vsftpd.conf")]
