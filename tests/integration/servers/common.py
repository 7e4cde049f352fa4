"""Helpers shared by the test servers: loopback sockets, the lifetime limit, child processes.

Every server of this package binds 127.0.0.1 only and stops by itself after a lifetime limit
(LIFETIME seconds, 120 unless the environment variable PELMO_SERVER_LIFETIME says otherwise), even
when the test that started it never tears it down. Child processes (nginx, tinyproxy) also get
SIGKILL from the kernel when the thread that started them dies (PR_SET_PDEATHSIG), so a
crashed test run leaves nothing behind.

    from servers.common import listen_socket, start_child, stop_child
    sock = listen_socket()                 # bound to 127.0.0.1 on a free port, listening
    proc = start_child(["sleep", "5"])     # dies with us, see stop_child for the end
    stop_child(proc)
"""

import os
import select
import socket
import struct
import subprocess
import threading
import time

LOOPBACK = "127.0.0.1"
LIFETIME = float(os.environ.get("PELMO_SERVER_LIFETIME", "120"))
ACCEPT_POLL = 0.2  # seconds between looks at `stopping` while no connection comes

# setpriv (util-linux) sets the parent-death signal and then execs the server, so no Python
# code runs between fork and exec (preexec_fn is unsafe while our server threads run).
SETPRIV = "/usr/bin/setpriv"


def listen_socket(host=LOOPBACK, port=0, backlog=64):
    """Return a TCP socket bound to host:port (port 0: a free one) and listening. Caller owns it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(backlog)
    except OSError:
        sock.close()
        raise
    return sock


def free_port(host=LOOPBACK):
    """Return a port that was free a moment ago, for servers that must bind it themselves."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def reset_close(sock):
    """Close a socket so that the peer sees a connection reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Lifetime:
    """Calls `expire` once after `seconds` unless cancelled first. Runs on a daemon thread."""

    def __init__(self, seconds, expire):
        self._timer = threading.Timer(seconds, expire)
        self._timer.daemon = True

    def start(self):
        self._timer.start()

    def cancel(self):
        self._timer.cancel()


class ThreadedServer:
    """Base of the servers that run in this process: a socket listening on `host`, one daemon
    thread per accepted connection, and the lifetime limit.

    Subclasses set `scheme` (it names the threads) and define `serve(sock, number)`, which runs
    on the connection's thread, owns `sock` and removes it from `_socks` when done; `number`
    counts the accepted connections from 1 (`connections` is the count so far). stop() shuts
    every socket still in `_socks` down, so that a thread blocked on one returns."""

    scheme = "tcp"

    def __init__(self, host=LOOPBACK, lifetime=LIFETIME):
        self.host = host
        self.lifetime = lifetime
        self.port = None
        self.connections = 0
        self.stopping = threading.Event()   # set when stop() begins
        self.stopped = threading.Event()    # set when the port is closed
        self._lock = threading.Lock()
        self._listener = None
        self._threads = []
        self._socks = set()
        self._lifetime = None

    def serve(self, sock, number):
        raise NotImplementedError

    def start(self):
        self._listener = listen_socket(self.host)
        self.port = self._listener.getsockname()[1]
        thread = threading.Thread(target=self._accept_loop, daemon=True,
                                  name="%s-%d" % (self.scheme, self.port))
        thread.start()
        self._threads.append(thread)
        self._lifetime = Lifetime(self.lifetime, self.stop)
        self._lifetime.start()
        return self

    def stop(self):
        """Stop accepting, close every open connection and wait briefly for the threads."""
        if self.stopping.is_set():
            return
        self.stopping.set()
        if self._lifetime:
            self._lifetime.cancel()
        with self._lock:
            socks = list(self._socks)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        current = threading.current_thread()
        for thread in list(self._threads):
            if thread is not current:
                thread.join(2.0)
        if self._listener:
            self._listener.close()
        self.stopped.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self._listener], [], [], ACCEPT_POLL)
            if not ready:
                continue
            try:
                sock, _ = self._listener.accept()
            except OSError:
                continue
            with self._lock:
                self.connections += 1
                number = self.connections
                self._socks.add(sock)
            thread = threading.Thread(target=self.serve, args=(sock, number), daemon=True)
            self._threads.append(thread)
            thread.start()


def start_child(argv, **popen_args):
    """Start argv so that it gets SIGKILL when the starting thread dies. Returns the Popen."""
    return subprocess.Popen([SETPRIV, "--pdeathsig", "KILL", "--", *argv], **popen_args)


def stop_child(proc, grace=5.0):
    """Ask a child to end (SIGTERM), kill it after `grace` seconds, and reap it."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_listening(port, proc=None, timeout=10.0, host=LOOPBACK):
    """Wait until host:port accepts connections; False if `proc` exits or time runs out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1.0):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class ChildServer:
    """Base of the servers that run as a child process on a free port (nginx, tinyproxy).

    Subclasses write their configuration in `prepare(port)` and return the command line. start()
    retries with a new port when the child dies at start (another process took the port)."""

    name = "child"

    def __init__(self, workdir, lifetime=LIFETIME):
        self.workdir = workdir
        self.lifetime = lifetime
        self.port = None
        self.proc = None
        self._lifetime = None
        self._output = None

    def prepare(self, port):
        raise NotImplementedError

    def start(self, attempts=3):
        for _ in range(attempts):
            port = free_port()
            argv = self.prepare(port)
            self._output = open(os.path.join(self.workdir, self.name + ".out"), "wb")
            self.proc = start_child(argv, stdout=self._output, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, cwd=self.workdir)
            if wait_listening(port, self.proc):
                self.port = port
                self._lifetime = Lifetime(self.lifetime, self.stop)
                self._lifetime.start()
                return self
            stop_child(self.proc)
            self._output.close()
        raise RuntimeError("%s did not start: %s" % (self.name, self.output()))

    def output(self):
        """What the child wrote on its standard output and error so far."""
        try:
            with open(os.path.join(self.workdir, self.name + ".out"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self._lifetime:
            self._lifetime.cancel()
        if self.proc is not None:
            stop_child(self.proc)
        if self._output:
            self._output.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
