"""SIGHUP and SIGUSR1 while a download runs: the log moves to pelmo-log with its recent lines."""

import os
import select
import signal
import subprocess
import time

import pytest

from servers.http_server import Response
from terminal import drain, open_terminal

BODY = b"x" * 5000


WAITING = b"awaiting response... "


def wait_for(master, output, ready, deadline):
    """Reads the terminal until `ready(output)` holds; returns everything read so far."""
    while not ready(output):
        if time.monotonic() > deadline:
            pytest.fail(f"pelmo never got ready: {output!r}")
        if select.select([master], [], [], 0.05)[0]:
            try:
                output += os.read(master, 65536)
            except OSError:
                break
    return output


def run_with_signals(pelmo, args, signals, ignore_hup=False, ready=None, timeout=30):
    """Runs pelmo on a terminal and sends each signal once `ready(terminal output)` holds (by
    default: the request waits for its answer). Returns (status, terminal output)."""
    ready = ready or (lambda output: WAITING in output)
    master, slave = open_terminal()
    argv = [pelmo.binary, "--no-config", *args]

    def child_setup():
        if ignore_hup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

    try:
        proc = subprocess.Popen(argv, cwd=pelmo.cwd, env=pelmo.environment(None),
                                start_new_session=True, stdin=slave, stdout=slave, stderr=slave,
                                preexec_fn=child_setup)
        deadline = time.monotonic() + timeout
        output = wait_for(master, b"", ready, deadline)
        for sig in signals:
            proc.send_signal(sig)
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                pytest.fail("pelmo did not finish")
            if select.select([master], [], [], 0.05)[0]:
                try:
                    output += os.read(master, 65536)
                except OSError:
                    pass
        output += drain(master)
    finally:
        os.close(master)
        os.close(slave)
    return proc.returncode, output.decode(errors="replace")


@pytest.fixture
def slow_server(http_server):
    # The answer comes after a pause, long enough to send a signal while the request waits.
    http_server.route("GET", "/slow", Response(body=BODY, delay=1.0))
    return http_server


@pytest.mark.parametrize("sig, name", [(signal.SIGHUP, "SIGHUP"), (signal.SIGUSR1, "SIGUSR1")])
def test_signal_moves_the_log_to_pelmo_log(pelmo, slow_server, sig, name):
    (pelmo.cwd / "pelmo-log").write_text("older log\n")  # taken: the next free name is used
    status, terminal = run_with_signals(pelmo, [slow_server.url("/slow")], [sig, sig])
    assert status == 0, terminal
    assert f"\n{name} received, redirecting output to 'pelmo-log.1'.\n" in terminal
    assert terminal.count("received") == 1  # the second signal changes nothing
    assert "saved [5000/5000]" not in terminal
    log = (pelmo.cwd / "pelmo-log.1").read_text()
    # The file starts with the lines already shown, then goes on where the terminal stopped.
    assert log.startswith("--")
    assert f"Connecting to 127.0.0.1:{slow_server.port}... connected.\n" in log
    assert "HTTP request sent, awaiting response... 200 OK\n" in log
    assert "saved [5000/5000]" in log
    assert (pelmo.cwd / "pelmo-log").read_text() == "older log\n"
    assert (pelmo.cwd / "slow").read_bytes() == BODY


def test_sighup_ignored_at_start_has_no_effect(pelmo, slow_server):
    status, terminal = run_with_signals(pelmo, [slow_server.url("/slow")], [signal.SIGHUP],
                                        ignore_hup=True)
    assert status == 0, terminal
    assert "received" not in terminal
    assert "saved [5000/5000]" in terminal
    assert not (pelmo.cwd / "pelmo-log").exists()


def test_signal_with_a_log_file_changes_nothing(pelmo, slow_server):
    log = pelmo.cwd / "run.log"

    def waiting(_output):
        return log.exists() and WAITING in log.read_bytes()

    status, terminal = run_with_signals(pelmo, ["-o", "run.log", slow_server.url("/slow")],
                                        [signal.SIGHUP], ready=waiting)
    assert status == 0, terminal
    assert "received" not in terminal
    assert not (pelmo.cwd / "pelmo-log").exists()
    assert "saved [5000/5000]" in log.read_text()


def test_totals_after_several_urls(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a" * 2000))
    http_server.route("GET", "/b", Response(body=b"b" * 3000))
    result = pelmo.run("--no-config", http_server.url("/a"), http_server.url("/b"))
    assert result.status == 0, result.stderr
    assert "\nFINISHED --" in result.stderr
    assert "Total wall clock time: " in result.stderr
    tail = result.stderr[result.stderr.index("FINISHED --"):]
    assert "\nDownloaded: 2 files, 4.9K in " in tail


def test_no_totals_for_one_plain_url(pelmo, http_server):
    http_server.route("GET", "/a", Response(body=b"a" * 2000))
    result = pelmo.run("--no-config", http_server.url("/a"))
    assert result.status == 0, result.stderr
    assert "FINISHED" not in result.stderr
