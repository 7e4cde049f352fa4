"""Body transfer end to end: chunked framing, the dot and bar indicators, and read time-outs."""

import re
import signal

import pytest

from servers.http_server import Raw, Response

BODY = bytes(range(256)) * 508  # 130048 bytes


def fetch(pelmo, *args, **kw):
    """pelmo without startup files, with one try."""
    return pelmo.run("--no-config", "--tries=1", *args, **kw)


def saved(pelmo, name):
    return (pelmo.cwd / name).read_bytes()


# Chunked framing --------------------------------------------------------------------------------

def test_chunked_body_with_trailer_leaves_the_connection_clean(pelmo, http_server):
    http_server.route("GET", "/a", Response(chunks=[b"first ", b"body"],
                                            chunk_end=b"0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n"))
    http_server.route("GET", "/b", Response(body=b"second"))
    result = fetch(pelmo, http_server.url("/a"), http_server.url("/b"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "a") == b"first body"
    assert saved(pelmo, "b") == b"second"
    assert http_server.connections == 1


def test_chunked_body_cut_before_its_last_chunk_is_not_complete(pelmo, http_server):
    http_server.route("GET", "/cut", Response(chunks=[b"hello", b" world"], chunk_end=None,
                                              close=True))
    result = fetch(pelmo, http_server.url("/cut"))
    assert result.status == 4
    assert ("Read error at byte 11 (Connection closed before the end of the chunked body). "
            "Giving up.\n" in result.stderr)
    assert "saved" not in result.stderr
    assert saved(pelmo, "cut") == b"hello world"


def test_malformed_chunk_size_is_a_read_error(pelmo, http_server):
    http_server.route("GET", "/bad", Response(chunks=[b"hello", Raw(b"zz\r\n")], chunk_end=None,
                                              close=True))
    result = fetch(pelmo, http_server.url("/bad"))
    assert result.status == 4
    assert "Read error at byte 5 (Invalid chunk size in chunked body)" in result.stderr
    assert "Success" not in result.stderr


@pytest.mark.parametrize("chunked", [False, True])
def test_a_negative_read_timeout_is_no_limit(pelmo, http_server, chunked):
    body = Response(chunks=[BODY[:1000], BODY[1000:]]) if chunked else Response(body=BODY)
    http_server.route("GET", "/f", body)
    result = fetch(pelmo, "--read-timeout=-1", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "f") == BODY


# Dots -------------------------------------------------------------------------------------------

ROW = r"(?: \.{10}){5}"
STATS = r" [ \d.]{4}[ KMG]"


def test_dots_for_a_body_with_a_length(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=BODY))
    result = fetch(pelmo, http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "f") == BODY
    rows = (rf"\n     0K{ROW} 39%{STATS} 0s"
            rf"\n    50K{ROW} 78%{STATS} 0s"
            rf"\n   100K \.{{10}} \.{{10}} \.{{7}} {{25}}100%{STATS}=\S+s\n\n")
    assert re.search(rows, result.stderr), result.stderr


def test_dots_of_a_resumed_download_skip_and_show_commas(pelmo, http_server):
    http_server.route("GET", "/r", Response(body=BODY, ranges=True))
    (pelmo.cwd / "r").write_bytes(BODY[:120 * 1024])
    result = fetch(pelmo, "-c", http_server.url("/r"))
    assert result.status == 0, result.stderr
    assert saved(pelmo, "r") == BODY
    expected = r"\n {8}\[ skipping 100K \]\n   100K ,{10} ,{10} \.{7} {25}100%"
    assert re.search(expected, result.stderr), result.stderr


# The bar ----------------------------------------------------------------------------------------

def images(output):
    """The bar's images: the text after each carriage return, up to the next line end."""
    return re.findall(r"\r([^\r\n]*)", output)


def test_bar_on_a_terminal(pelmo, http_server):
    http_server.route("GET", "/file.bin", Response(body=BODY))
    result = fetch(pelmo, http_server.url("/file.bin"), pty=True)
    assert result.status == 0, result.stdout
    assert saved(pelmo, "file.bin") == BODY
    shown = images(result.stdout)
    assert shown, result.stdout
    assert all(len(image) == 79 for image in shown), shown
    assert shown[0].startswith("file.bin" + " " * 12 + "  0%[")
    assert re.match(r"file\.bin {12}100%\[={21}>\] 127\.00K +\S+/s   in \S+s +$", shown[-1]), shown


def test_bar_keeps_moving_while_the_server_is_silent_until_the_read_timeout(pelmo, http_server):
    http_server.route("GET", "/slow", Response(body=BODY, piece_size=1000, piece_delay=5,
                                               close=True))
    result = fetch(pelmo, "--read-timeout=2", http_server.url("/slow"), pty=True)
    assert result.status == 4
    assert "Read error at byte 0/130048 (Connection timed out)" in result.stdout, result.stdout
    # The first image, at least one redraw during the silence, and the last.
    assert len(images(result.stdout)) >= 3


# Choosing the indicator -------------------------------------------------------------------------

DOT_ROW_START = "\n     0K .........."
MEGA_ONE_DOT_ROW = "\n     0K ." + " " * 52 + "100%"  # 48 dots of 64K a row, 8 to a group


def test_bar_without_a_terminal_falls_back_to_dots_unless_forced(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=BODY))
    plain = fetch(pelmo, "--progress=bar", "-O", "a", http_server.url("/f"))
    assert plain.status == 0, plain.stderr
    assert DOT_ROW_START in plain.stderr
    assert "\r" not in plain.stderr
    forced = fetch(pelmo, "--progress=bar:force", "-O", "b", http_server.url("/f"))
    assert forced.status == 0, forced.stderr
    assert images(forced.stderr) and DOT_ROW_START not in forced.stderr


@pytest.mark.parametrize("args, env, dots", [
    (["--progress=b"], {}, None),
    (["--progress=dot:mega"], {}, MEGA_ONE_DOT_ROW),
    ([], {"TERM": "emacs"}, DOT_ROW_START),
    (["--progress=bar:force"], {"TERM": "emacs"}, None),
])
def test_indicator_on_a_terminal(pelmo, http_server, args, env, dots):
    """`dots` is a part of the rows when dots are expected, None for the bar."""
    http_server.route("GET", "/f", Response(body=BODY))
    result = fetch(pelmo, *args, http_server.url("/f"), env=env, pty=True)
    assert result.status == 0, result.stdout
    if dots:
        assert dots in result.stdout and not images(result.stdout), result.stdout
    else:
        assert images(result.stdout) and DOT_ROW_START not in result.stdout, result.stdout


def test_log_file_gets_dots_even_from_a_terminal(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=BODY))
    result = fetch(pelmo, "-o", "log", http_server.url("/f"), pty=True)
    assert result.status == 0
    log = (pelmo.cwd / "log").read_bytes().decode()
    assert DOT_ROW_START in log and "\r" not in log


@pytest.mark.parametrize("args, bar_kept", [([], False), (["--progress=bar:force"], True)])
def test_after_sighup_the_download_goes_on_with_dots_unless_forced(pelmo, http_server, args,
                                                                   bar_kept):
    from test_signals import run_with_signals  # runs pelmo on a terminal and signals it

    http_server.route("GET", "/slow", Response(body=BODY, delay=1.0))
    status, terminal = run_with_signals(pelmo, [*args, http_server.url("/slow")],
                                        [signal.SIGHUP])
    assert status == 0, terminal
    log = (pelmo.cwd / "pelmo-log").read_bytes().decode()  # keeping the carriage returns
    assert "saved [130048/130048]" in log
    assert bool(images(log)) == bar_kept, log
    assert (DOT_ROW_START in log) != bar_kept, log


def test_a_file_size_limit_is_a_write_error_not_a_signal(pelmo, http_server):
    http_server.route("GET", "/big", Response(body=BODY))
    result = fetch(pelmo, "-nv", http_server.url("/big"), file_size_limit=50000)
    assert result.status == 3, result.stderr
    assert "Cannot write to 'big' (File too large).\n" in result.stderr
    assert len(saved(pelmo, "big")) <= 50000
