"""FTP servers for end-to-end tests: pyftpdlib for a real server, and a scripted one.

PyFTPServer(root, user="user", password="secret", anonymous=True, host="127.0.0.1") serves the
directory `root` (on "::1" too, for IPv6)
with pyftpdlib (Debian's python3-pyftpdlib) on a thread: the user may read and write, anonymous
users ("anonymous", any password) may read; passive and active (PORT/EPRT) data connections
both work. server.commands records every command line received ("PASS" included).

ScriptedFTPServer(files={"/pub/a.txt": b"..."}, listings={"/pub": b"..."}) plays a control
dialogue command by command. Without scripting it behaves like a small Unix server over `files`
(USER, PASS, SYST "215 UNIX Type: L8", PWD, CWD, TYPE, SIZE, PASV, EPSV, PORT, EPRT, REST,
RETR, LIST with an ls -l listing made from `files` unless `listings` gives one, NOOP, QUIT).
Scripting, for exact dialogues:
  server.script("LIST", item, ...)   replies to successive LIST commands; the last one repeats
  server.sequence(item, ...)         replies to the next commands whatever they are, in order;
                                     takes precedence over script() while items remain
An item is: a str (a reply; "\\n" separates the lines of a multi-line reply), bytes (written
verbatim), Transfer(...) (a data transfer framed by a preliminary and a final reply), Passive(t)
(opens a passive data port and replies with template t), CLOSE (close the control connection
without a reply), DEFAULT (the built-in behaviour), or a callable(session, argument) -> item.
Built-in state follows the replies actually sent: REST takes effect on a 3xx reply, CWD, PORT
and EPRT on a 2xx one. Every command line received is recorded in server.commands (across
connections), control connections are counted in server.sessions, and each data transfer is
recorded in server.transfers (command, mode "passive"/"active", bytes sent).

Listing helpers format Entry records as the three listing styles pelmo parses:
unix_listing(entries), winnt_listing(entries) (name at column 39, or 41 with four-digit years)
and vms_listing(entries, directory).

    from servers.ftp_server import ScriptedFTPServer, Transfer
    with ScriptedFTPServer(files={"/pub/a.txt": b"hello"}) as ftp:
        ftp.script("SYST", "215 Windows_NT")
        ftp.script("LIST", "550 No such command", Transfer(data=winnt_listing(entries)))
        ... run pelmo on ftp.url("/pub/a.txt") ...
        assert "RETR a.txt" in ftp.commands
"""

import datetime
import logging
import posixpath
import select
import socket
import threading
import warnings
from dataclasses import dataclass
from pathlib import Path

from .common import LIFETIME, LOOPBACK, Lifetime, ThreadedServer, listen_socket, reset_close

DATA_TIMEOUT = 10.0


# Listing formats ----------------------------------------------------------------------------

@dataclass
class Entry:
    """One listed name: kind is "file", "dir" or "link" (with `target`)."""
    name: str
    size: int = 0
    mtime: datetime.datetime = datetime.datetime(2020, 3, 4, 5, 6)
    kind: str = "file"
    target: str = None
    perms: str = None


_MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def unix_listing(entries, with_year=True):
    """An ls -l style listing; the time of day replaces the year when with_year is False."""
    lines = ["total %d" % len(entries)]
    for e in entries:
        kind = {"file": "-", "dir": "d", "link": "l"}[e.kind]
        perms = e.perms or ("rwxr-xr-x" if e.kind != "file" else "rw-r--r--")
        when = " %d" % e.mtime.year if with_year else e.mtime.strftime("%H:%M")
        name = e.name + (" -> " + e.target if e.kind == "link" else "")
        lines.append("%s%s   1 ftp      ftp  %10d %s %2d %5s %s" % (
            kind, perms, e.size, _MONTHS[e.mtime.month - 1], e.mtime.day, when, name))
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def winnt_listing(entries, four_digit_year=False):
    """An MS-DOS style listing as Windows NT servers send it."""
    lines = []
    for e in entries:
        date = e.mtime.strftime("%m-%d-%Y" if four_digit_year else "%m-%d-%y")
        hour = e.mtime.hour % 12 or 12
        half = "PM" if e.mtime.hour >= 12 else "AM"
        when = "%s  %02d:%02d%s" % (date, hour, e.mtime.minute, half)
        size = "       <DIR>         " if e.kind == "dir" else "%21d" % e.size
        lines.append("%s%s %s" % (when, size, e.name))
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def vms_listing(entries, directory="DISK$USER:[PELMO]"):
    """A VMS DIRECTORY/FULL-like listing: header line, entries, blank line, total line."""
    lines = ["", "Directory %s" % directory, ""]
    for e in entries:
        name = e.name.upper() + (".DIR;1" if e.kind == "dir" else ";1")
        blocks = max(1, (e.size + 511) // 512)
        when = "%d-%s-%d %02d:%02d:%02d" % (e.mtime.day, _MONTHS[e.mtime.month - 1].upper(),
                                             e.mtime.year, e.mtime.hour, e.mtime.minute,
                                             e.mtime.second)
        lines.append("%-18s %8s  %s  [PELMO]  %s" % (name, "%d/%d" % (blocks, blocks), when,
                                                   e.perms or "(RWED,RWED,RE,)"))
    lines += ["", "Total of %d files." % len(entries)]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


# The scripted server ------------------------------------------------------------------------

class _Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


CLOSE = _Marker("CLOSE")
DEFAULT = _Marker("DEFAULT")


@dataclass
class Transfer:
    """A data transfer: `first` reply, the data connection carrying `data` (None: the file or
    listing the command names), then the `final` reply (None: none; CLOSE: close the control
    connection). `drop_after` cuts the data connection after that many bytes (with a reset
    when `reset`); `delay` waits before the final reply."""
    data: bytes = None
    first: str = "150 Opening BINARY mode data connection."
    final: object = "226 Transfer complete."
    drop_after: int = None
    reset: bool = False
    delay: float = 0.0


@dataclass
class Passive:
    """Open a passive data port and reply with `template`, formatted with h1..h4, p1, p2, port."""
    template: str = "227 Entering Passive Mode ({h1},{h2},{h3},{h4},{p1},{p2})."


@dataclass
class TransferInfo:
    command: str
    mode: str
    sent: int


class Session:
    """One control connection: the client's socket and the state the built-in replies keep."""

    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.buf = b""
        self.cwd = "/"
        self.user = None
        self.rest = 0
        self.passive = None     # listening socket after PASV/EPSV
        self.active = None      # (host, port) after PORT/EPRT

    def reply(self, text):
        lines = text.split("\n")
        return self.send(("\r\n".join(lines) + "\r\n").encode("utf-8"))

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def read_line(self):
        while b"\n" not in self.buf:
            if self.server.stopping.is_set():
                return None
            try:
                ready, _, _ = select.select([self.sock], [], [], 0.2)
                if not ready:
                    continue
                data = self.sock.recv(4096)
            except OSError:
                return None
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def path(self, arg):
        return posixpath.normpath(posixpath.join(self.cwd, arg or "."))

    def open_passive(self):
        self.close_data()
        self.passive = listen_socket(LOOPBACK, 0, 1)
        return self.passive.getsockname()[1]

    def close_data(self):
        if self.passive is not None:
            self.passive.close()
            self.passive = None
        self.active = None

    def data_connection(self):
        """The data socket of the coming transfer (passive accept or active connect), or None."""
        if self.passive is not None:
            listener = self.passive
            self.passive = None
            with listener:
                listener.settimeout(DATA_TIMEOUT)
                try:
                    return listener.accept()[0], "passive"
                except OSError:
                    return None, "passive"
        if self.active is not None:
            address, self.active = self.active, None
            try:
                return socket.create_connection(address, timeout=DATA_TIMEOUT), "active"
            except OSError:
                return None, "active"
        return None, None


class ScriptedFTPServer(ThreadedServer):
    """See the module text."""

    scheme = "ftp"

    def __init__(self, files=None, listings=None, greeting="220 Scripted FTP server ready.",
                 user=None, password=None, lifetime=LIFETIME):
        super().__init__(LOOPBACK, lifetime)
        self.files = dict(files or {})
        self.listings = dict(listings or {})
        self.greeting = greeting
        self.user = user
        self.password = password
        self.commands = []
        self.transfers = []
        self._scripts = {}
        self._sequence = []

    @property
    def sessions(self):
        """Control connections accepted so far."""
        return self.connections

    def script(self, command, *items):
        with self._lock:
            self._scripts[command.upper()] = [list(items), 0]

    def sequence(self, *items):
        with self._lock:
            self._sequence.extend(items)

    def url(self, path="/", user=None, password=None):
        auth = ""
        if user is not None:
            auth = user + (":" + password if password is not None else "") + "@"
        return "ftp://%s%s:%d%s" % (auth, self.host, self.port, path)

    # Connections -----------------------------------------------------------------------------

    def serve(self, sock, number):
        session = Session(self, sock)
        try:
            if self._play(session, self.greeting, "", ""):
                self._dialogue(session)
        finally:
            session.close_data()
            with self._lock:
                self._socks.discard(sock)
            sock.close()

    def _dialogue(self, session):
        while True:
            line = session.read_line()
            if line is None:
                return
            with self._lock:
                self.commands.append(line)
            command, _, arg = line.partition(" ")
            command = command.upper()
            item = self._next_item(command)
            if not self._play(session, item, command, arg):
                return

    def _next_item(self, command):
        with self._lock:
            if self._sequence:
                return self._sequence.pop(0)
            entry = self._scripts.get(command)
            if entry is None:
                return DEFAULT
            items = entry[0]
            item = items[min(entry[1], len(items) - 1)]
            entry[1] += 1
            return item

    def _play(self, session, item, command, arg):
        """Act out one item; False when the control connection is to end."""
        while callable(item):
            item = item(session, arg)
        if item is DEFAULT:
            item = self._builtin(session, command, arg)
        if item is CLOSE:
            return False
        if isinstance(item, bytes):
            return session.send(item)
        if isinstance(item, Passive):
            port = session.open_passive()
            return session.reply(item.template.format(h1=127, h2=0, h3=0, h4=1, p1=port // 256,
                                                      p2=port % 256, port=port))
        if isinstance(item, Transfer):
            return self._transfer(session, item, command, arg)
        ok = session.reply(item)
        self._note_state(session, command, arg, item)
        return ok and not (command == "QUIT" and item.startswith("2"))

    # Built-in behaviour ----------------------------------------------------------------------

    def _builtin(self, session, command, arg):
        handler = getattr(self, "_do_" + command.lower(), None)
        return handler(session, arg) if handler else "502 Command not implemented."

    def _do_user(self, session, arg):
        session.user = arg
        return "331 Please specify the password."

    def _do_pass(self, session, arg):
        if self.user is not None and (session.user, arg) != (self.user, self.password):
            return "530 Login incorrect."
        return "230 Login successful."

    def _do_syst(self, session, arg):
        return "215 UNIX Type: L8"

    def _do_pwd(self, session, arg):
        return '257 "%s" is the current directory' % session.cwd

    def _do_cwd(self, session, arg):
        if self._is_dir(session.path(arg)):
            return "250 Directory successfully changed."
        return "550 Failed to change directory."

    def _do_type(self, session, arg):
        return "200 Switching to %s mode." % ("ASCII" if arg.upper().startswith("A") else "Binary")

    def _do_size(self, session, arg):
        data = self.files.get(session.path(arg))
        return "213 %d" % len(data) if data is not None else "550 Could not get file size."

    def _do_pasv(self, session, arg):
        return Passive()

    def _do_epsv(self, session, arg):
        return Passive("229 Entering Extended Passive Mode (|||{port}|)")

    def _do_port(self, session, arg):
        return "200 PORT command successful."

    def _do_eprt(self, session, arg):
        return "200 EPRT command successful."

    def _do_rest(self, session, arg):
        return "350 Restart position accepted (%s)." % arg

    def _do_retr(self, session, arg):
        if session.path(arg) not in self.files:
            return "550 Failed to open file."
        return Transfer()

    def _do_list(self, session, arg):
        if not self._is_dir(self._list_dir(session, arg)):
            return "550 No such directory."
        return Transfer(first="150 Here comes the directory listing.",
                        final="226 Directory send OK.")

    def _do_noop(self, session, arg):
        return "200 NOOP ok."

    def _do_quit(self, session, arg):
        return "221 Goodbye."

    def _note_state(self, session, command, arg, reply):
        if command == "REST" and reply.startswith("3") and arg.strip().isdigit():
            session.rest = int(arg)
        elif command == "CWD" and reply.startswith("2"):
            session.cwd = session.path(arg)
        elif command == "PORT" and reply.startswith("2"):
            nums = arg.split(",")
            if len(nums) == 6:
                session.close_data()
                session.active = (".".join(nums[:4]), int(nums[4]) * 256 + int(nums[5]))
        elif command == "EPRT" and reply.startswith("2") and len(arg) > 1:
            fields = arg.split(arg[0])
            if len(fields) >= 4:
                session.close_data()
                session.active = (fields[2], int(fields[3]))

    def _is_dir(self, path):
        prefix = path.rstrip("/") + "/"
        return (path == "/" or path in self.listings
                or any(name.startswith(prefix) for name in self.files))

    @staticmethod
    def _list_dir(session, arg):
        words = [w for w in arg.split() if not w.startswith("-")]
        return session.path(words[0] if words else "")

    def _listing(self, directory):
        if directory in self.listings:
            return self.listings[directory]
        prefix = directory.rstrip("/") + "/"
        entries = {}
        for name, data in sorted(self.files.items()):
            if name.startswith(prefix):
                first, _, rest = name[len(prefix):].partition("/")
                entries.setdefault(first, Entry(first, 0 if rest else len(data),
                                                kind="dir" if rest else "file"))
        return unix_listing(list(entries.values()))

    def _content(self, session, command, arg):
        if command == "LIST":
            return self._listing(self._list_dir(session, arg))
        data = self.files.get(session.path(arg), b"")
        return data[session.rest:]

    def _transfer(self, session, item, command, arg):
        data = item.data if item.data is not None else self._content(session, command, arg)
        session.rest = 0
        if item.first and not session.reply(item.first):
            return False
        sock, mode = session.data_connection()
        sent = 0
        if sock is None:
            return session.reply("425 Can't open data connection.")
        if item.drop_after is not None:
            data = data[:item.drop_after]
        try:
            sock.sendall(data)
            sent = len(data)
        except OSError:
            pass
        if item.reset:
            reset_close(sock)
        else:
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            sock.close()
        with self._lock:
            self.transfers.append(TransferInfo(command, mode, sent))
        if item.delay and self.stopping.wait(item.delay):
            return False
        if item.final is CLOSE:
            return False
        return item.final is None or session.reply(item.final)


# pyftpdlib ----------------------------------------------------------------------------------

class PyFTPServer:
    """See the module text."""

    def __init__(self, root, user="user", password="secret", anonymous=True,
                 lifetime=LIFETIME, host=LOOPBACK):
        self.root = Path(root)
        self.user = user
        self.password = password
        self.anonymous = anonymous
        self.lifetime = lifetime
        self.host = host
        self.port = None
        self.commands = []
        self.stopping = threading.Event()
        self._thread = None
        self._server = None
        self._lifetime = None

    def url(self, path="/", anonymous=False):
        host = "[%s]" % self.host if ":" in self.host else self.host
        if anonymous:
            return "ftp://%s:%d%s" % (host, self.port, path)
        return "ftp://%s:%s@%s:%d%s" % (self.user, self.password, host, self.port, path)

    def start(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # asyncore, crypt, spwd
            from pyftpdlib.authorizers import DummyAuthorizer
            from pyftpdlib.handlers import FTPHandler
            from pyftpdlib.servers import FTPServer

        logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
        authorizer = DummyAuthorizer()
        authorizer.add_user(self.user, self.password, str(self.root), perm="elradfmwMT")
        if self.anonymous:
            authorizer.add_anonymous(str(self.root))
        commands = self.commands

        class Handler(FTPHandler):
            def pre_process_command(self, line, cmd, arg):
                commands.append(line)
                return super().pre_process_command(line, cmd, arg)

        Handler.authorizer = authorizer
        self._server = FTPServer((self.host, 0), Handler)
        self.port = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._run, daemon=True, name="pyftpd-%d" % self.port)
        self._thread.start()
        self._lifetime = Lifetime(self.lifetime, self.stop)
        self._lifetime.start()
        return self

    def _run(self):
        # pyftpdlib's loop is not thread-safe, so it is run and closed on this thread only.
        try:
            while not self.stopping.is_set():
                self._server.serve_forever(timeout=0.1, blocking=False, handle_exit=False)
        finally:
            self._server.close_all()

    def stop(self):
        self.stopping.set()
        if self._lifetime:
            self._lifetime.cancel()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(5.0)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
