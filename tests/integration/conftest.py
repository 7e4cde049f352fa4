"""Shared fixtures for the end-to-end tests: running the real pelmo binary in isolation.

The `pelmo` fixture gives a runner bound to a fresh temporary directory:

    def test_something(pelmo):
        result = pelmo.run("--version")
        assert result.status == 0
        assert result.stdout.startswith("Vantor Pelmo")

Every run gets:
- the binary named by the environment variable PELMO;
- an empty HOME (`pelmo.home`) and the working directory `pelmo.cwd`, both inside the test's
  temporary directory and kept across the runs of one test;
- a clean environment: LC_ALL=C, PATH, HOME, and the sanitizer settings of the calling
  environment, nothing else (no proxies, no PELMORC, no SYSTEM_PELMORC) unless the test passes
  `env=`; a value of None in `env` removes a variable;
- a new session (so the program never reaches the caller's terminal) and a time limit
  (`timeout=`, default 60 s) after which the whole process group is killed and the test fails.

The system startup file: when SYSTEM_PELMORC is unset, pelmo falls back to the built-in
/usr/local/etc/pelmorc, which may exist on a developer's machine. A test whose outcome a system
startup file could change passes `--no-config`, or sets SYSTEM_PELMORC to a file of its own
(`pelmo.empty_rc` is an empty one).

Options of `run`:
- `stdin=` text or bytes fed to standard input (default: /dev/null);
- `stdout="closed"` runs with standard output closed; `stdout=<path>` sends it to that file
  (e.g. "/dev/full");
- `file_size_limit=N` runs it with a file-size limit of N bytes (as `ulimit -f`);
- `pty=True` puts standard input, output and error on one pseudo-terminal; the terminal output
  is returned as both `stdout` and `stderr` (without CR/LF translation). `answers=[(prompt,
  reply), ...]` types each reply once its prompt has appeared and the program has switched the
  terminal echo off, as a password prompt does.

The result has `status` (the exit status; the negative signal number when killed), `stdout` and
`stderr` as text (bytes undecodable in UTF-8 are replaced).
"""

import os
import select
import signal
import socket
import subprocess
import sys
import termios
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from terminal import drain, open_terminal

# The server fixtures are optional until that package exists.
if (Path(__file__).parent / "servers" / "fixtures.py").exists():
    pytest_plugins = ["servers.fixtures"]

DEFAULT_TIMEOUT = 60.0
PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ")


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


def pelmo_binary():
    path = os.environ.get("PELMO")
    if not path:
        pytest.fail("PELMO must name the pelmo binary to test")
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runner:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.cwd = root / "work"
        self.home.mkdir()
        self.cwd.mkdir()
        self.empty_rc = root / "empty-pelmorc"
        self.empty_rc.write_text("")
        self.binary = pelmo_binary()

    def environment(self, extra):
        env = {name: os.environ[name] for name in PASSED_THROUGH if name in os.environ}
        env.setdefault("PATH", "/usr/bin:/bin")
        env["HOME"] = str(self.home)
        env["LC_ALL"] = "C"
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def run(self, *args, env=None, stdin=None, stdout=None, timeout=DEFAULT_TIMEOUT, pty=False,
            answers=(), file_size_limit=None):
        argv = [self.binary, *map(str, args)]
        if file_size_limit is not None:
            # As `ulimit -f`, in bytes: the program runs with RLIMIT_FSIZE set.
            argv = [sys.executable, "-c",
                    "import os, resource, sys; "
                    "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, %d)); "
                    "os.execv(sys.argv[1], sys.argv[1:])" % (file_size_limit, file_size_limit),
                    *argv]
        if stdout == "closed":
            argv = ["/bin/sh", "-c", 'exec "$0" "$@" >&-', *argv]
        environment = self.environment(env)
        if pty:
            return self._run_on_terminal(argv, environment, timeout, list(answers))
        return self._run_with_pipes(argv, environment, stdin, stdout, timeout)

    def _run_with_pipes(self, argv, env, stdin, stdout, timeout):
        if isinstance(stdin, str):
            stdin = stdin.encode()
        out_file = None
        if stdout not in (None, "closed"):
            out_file = open(stdout, "wb")
        try:
            proc = subprocess.Popen(
                argv, cwd=self.cwd, env=env, start_new_session=True,
                stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                stdout=out_file if out_file else subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = proc.communicate(stdin, timeout=timeout)
            except subprocess.TimeoutExpired:
                kill_group(proc)
                pytest.fail(f"pelmo did not finish within {timeout} s: {argv}")
        finally:
            if out_file:
                out_file.close()
        return Result(proc.returncode, decode(out), decode(err))

    def _run_on_terminal(self, argv, env, timeout, answers):
        master, slave = open_terminal()
        try:
            proc = subprocess.Popen(argv, cwd=self.cwd, env=env, start_new_session=True,
                                    stdin=slave, stdout=slave, stderr=slave)
            output = self._talk(proc, master, slave, timeout, answers, argv)
        finally:
            os.close(master)
            os.close(slave)
        text = decode(output)
        return Result(proc.returncode, text, text)

    def _talk(self, proc, master, slave, timeout, answers, argv):
        deadline = time.monotonic() + timeout
        output = b""
        seen = 0
        while True:
            if time.monotonic() > deadline:
                kill_group(proc)
                pytest.fail(f"pelmo did not finish within {timeout} s: {argv}")
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                output += chunk
            if answers:
                prompt, reply = answers[0]
                at = output.find(prompt.encode(), seen)
                if at >= 0 and not termios.tcgetattr(slave)[3] & termios.ECHO:
                    os.write(master, reply.encode())
                    seen = at + len(prompt)
                    answers.pop(0)
            if not ready and proc.poll() is not None:
                return output + drain(master)


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def decode(data):
    return (data or b"").decode("utf-8", errors="replace")


@pytest.fixture
def pelmo(tmp_path):
    return Runner(tmp_path)


@pytest.fixture
def refused_url():
    """An http URL on 127.0.0.1 whose port nothing listens on: its retrieval fails with a
    network error (status 4)."""
    return f"http://127.0.0.1:{free_port()}/"
