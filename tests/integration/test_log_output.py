"""Where the log goes: standard error, --output-file, --append-output, --quiet, and the log
file chosen when going to the background."""

import re
import time

BANNER = "DEBUG output created by Pelmo 1.16 on solaris2.10.\n\n"


def test_log_goes_to_standard_error_by_default(pelmo, refused_url):
    result = pelmo.run("--no-config", refused_url)
    assert result.status == 4
    assert refused_url in result.stderr
    assert result.stdout == ""


def test_quiet_writes_nothing(pelmo, refused_url):
    result = pelmo.run("--no-config", "-q", refused_url)
    assert (result.status, result.stdout, result.stderr) == (4, "", "")


def test_output_file_replaces_an_existing_log(pelmo, refused_url):
    log = pelmo.cwd / "run.log"
    log.write_text("old line\n")
    result = pelmo.run("--no-config", "-o", "run.log", refused_url)
    assert (result.status, result.stderr) == (4, "")
    text = log.read_text()
    assert "old line" not in text
    assert refused_url in text


def test_append_output_keeps_the_old_log(pelmo, refused_url):
    log = pelmo.cwd / "run.log"
    log.write_text("old line\n")
    result = pelmo.run("--no-config", "-a", "run.log", refused_url)
    assert (result.status, result.stderr) == (4, "")
    text = log.read_text()
    assert text.startswith("old line\n")
    assert refused_url in text


def test_debug_log_starts_with_the_banner(pelmo, refused_url):
    result = pelmo.run("--no-config", "-d", "-o", "run.log", refused_url)
    assert result.status == 4
    # Settings made before the log is opened are reported on standard error.
    assert result.stderr == "Setting --output-file (logfile) to run.log\n"
    assert (pelmo.cwd / "run.log").read_text().startswith(BANNER)


def test_start_up_warnings_precede_the_log_file(pelmo, refused_url):
    result = pelmo.run("--no-config", "-o", "run.log", "-O", "out", "-N", refused_url)
    assert result.stderr.startswith("WARNING: timestamping does nothing")
    assert "WARNING" not in (pelmo.cwd / "run.log").read_text()


def test_log_file_that_cannot_be_opened(pelmo, refused_url):
    target = pelmo.cwd / "no-such-dir" / "run.log"
    result = pelmo.run("--no-config", "-o", target, refused_url)
    assert (result.status, result.stderr) == (1, f"pelmo: {target}: No such file or directory\n")


def wait_for_text(path, text, limit=30.0):
    """The contents of `path` once they hold `text` (the background process writes it)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if path.exists() and text in path.read_text():
            return path.read_text()
        time.sleep(0.05)
    return path.read_text() if path.exists() else None


def test_background_run_logs_to_a_new_file(pelmo, refused_url):
    (pelmo.cwd / "pelmo-log").write_text("older run\n")
    result = pelmo.run("--no-config", "-b", refused_url)
    assert result.status == 0
    assert re.fullmatch(r"Continuing in background, pid \d+\.\n"
                        r"Output will be written to 'pelmo-log\.1'\.\n", result.stdout)
    assert refused_url in wait_for_text(pelmo.cwd / "pelmo-log.1", refused_url)
    assert (pelmo.cwd / "pelmo-log").read_text() == "older run\n"
