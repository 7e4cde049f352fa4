"""Input files (-i): plain URL lists from a file, standard input or a URL, and how the walk over
them treats bad lines, unreadable lists, the quota and --delete-after."""

import pytest

from servers.http_server import Response

TEXT = [("Content-Type", "text/plain")]


def serve(server, files):
    for name, body in files.items():
        server.route("GET", "/" + name, Response(body=body, headers=TEXT))


def fetched(server):
    return [r.path for r in server.requests if r.method == "GET"]


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_list_is_walked_in_order(pelmo, http_server, source):
    serve(http_server, {"a.txt": b"A", "b.txt": b"BB"})
    text = "\n  %s  \n\n%s" % (http_server.url("/b.txt"), http_server.url("/a.txt"))
    if source == "file":
        (pelmo.root / "list").write_text(text)
        result = pelmo.run("--no-config", "-i", pelmo.root / "list")
    else:
        result = pelmo.run("--no-config", "-i", "-", stdin=text)
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/b.txt", "/a.txt"]
    assert (pelmo.cwd / "a.txt").read_bytes() == b"A"
    assert (pelmo.cwd / "b.txt").read_bytes() == b"BB"
    assert "No URLs found" not in result.stderr


def test_list_named_by_a_url_is_fetched_and_its_lines_resolve_against_it(pelmo, http_server):
    serve(http_server, {"dir/a.txt": b"A", "top.txt": b"T"})
    http_server.route("GET", "/dir/list.txt",
                      Response(body=b"a.txt\n/top.txt\n", headers=TEXT))
    result = pelmo.run("--no-config", "-i", http_server.url("/dir/list.txt"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/dir/list.txt", "/dir/a.txt", "/top.txt"]
    assert (pelmo.cwd / "list.txt").read_bytes() == b"a.txt\n/top.txt\n"
    assert (pelmo.cwd / "a.txt").read_bytes() == b"A"
    assert (pelmo.cwd / "top.txt").read_bytes() == b"T"


def test_failed_list_url_ends_the_walk_with_its_status(pelmo, http_server):
    result = pelmo.run("--no-config", "-i", http_server.url("/missing.txt"))
    assert result.status == 8
    assert "ERROR 404" in result.stderr
    assert fetched(http_server) == ["/missing.txt"]


@pytest.mark.parametrize("make, error", [
    (lambda root: root / "no-such-list", "No such file or directory"),
    (lambda root: (root / "a-dir").mkdir() or root / "a-dir", "Is a directory"),
])
def test_unreadable_list_is_a_local_error(pelmo, make, error):
    path = make(pelmo.root)
    result = pelmo.run("--no-config", "-i", path)
    assert result.status == 3
    assert result.stderr == "%s: %s\n" % (path, error)


def test_empty_list_finds_no_urls(pelmo):
    (pelmo.root / "list").write_text("\n   \n")
    result = pelmo.run("--no-config", "-i", pelmo.root / "list")
    assert result.status == 0
    assert result.stderr == "No URLs found in %s.\n" % (pelmo.root / "list")


def test_bad_lines_are_reported_and_the_walk_goes_on(pelmo, http_server):
    serve(http_server, {"a.txt": b"A", "b.txt": b"B"})
    list_file = pelmo.root / "list"
    list_file.write_text("%s\nhttp://[::1/x\nhttp://u:secret@127.0.0.1:99999/\n%s\n"
                         % (http_server.url("/a.txt"), http_server.url("/b.txt")))
    result = pelmo.run("--no-config", "-i", list_file)
    assert result.status == 1  # only the bad lines failed
    lines = result.stderr.splitlines()
    assert "%s: Invalid URL http://[::1/x: Unterminated IPv6 numeric address" % list_file in lines
    assert ("%s: Invalid URL http://u:*password*@127.0.0.1:99999/: Bad port number"
            % list_file) in lines
    assert "secret" not in result.stderr
    assert fetched(http_server) == ["/a.txt", "/b.txt"]


def test_worst_failure_of_the_list_sets_the_exit_status(pelmo, http_server):
    serve(http_server, {"a.txt": b"A"})
    (pelmo.root / "list").write_text("%s\nhttp://[::1/x\n%s\n"
                                     % (http_server.url("/gone"), http_server.url("/a.txt")))
    result = pelmo.run("--no-config", "-i", pelmo.root / "list")
    assert result.status == 8  # the 404 outranks the bad line and the later success


def test_quota_stops_the_walk_between_urls(pelmo, http_server):
    serve(http_server, {"big": b"x" * 3000, "next": b"n", "last": b"l"})
    (pelmo.root / "list").write_text("\n".join(http_server.url(p) for p in ("/big", "/next",
                                                                            "/last")))
    result = pelmo.run("--no-config", "--quota=1000", "-i", pelmo.root / "list")
    assert result.status == 1, result.stderr
    assert fetched(http_server) == ["/big"]
    assert (pelmo.cwd / "big").stat().st_size == 3000  # never cut within a file
    assert "Download quota of 1000 EXCEEDED!" in result.stderr
    assert "No URLs found" not in result.stderr


def test_quota_not_reached_lets_every_url_through(pelmo, http_server):
    serve(http_server, {"a": b"a" * 10, "b": b"b" * 10})
    (pelmo.root / "list").write_text(http_server.url("/a") + "\n" + http_server.url("/b"))
    result = pelmo.run("--no-config", "--quota=100", "-i", pelmo.root / "list")
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/a", "/b"]


def test_delete_after_removes_every_file_of_the_list(pelmo, http_server):
    serve(http_server, {"a.txt": b"A", "b.txt": b"B"})
    (pelmo.root / "list").write_text(http_server.url("/a.txt") + "\n" + http_server.url("/b.txt"))
    result = pelmo.run("--no-config", "--delete-after", "-i", pelmo.root / "list")
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/a.txt", "/b.txt"]
    assert "Removing a.txt.\n" in result.stderr and "Removing b.txt.\n" in result.stderr
    assert list(pelmo.cwd.iterdir()) == []


def test_delete_after_removes_a_command_line_download(pelmo, http_server):
    serve(http_server, {"a.txt": b"A"})
    result = pelmo.run("--no-config", "--delete-after", http_server.url("/a.txt"))
    assert result.status == 0, result.stderr
    assert "Removing a.txt.\n" in result.stderr
    assert list(pelmo.cwd.iterdir()) == []


def test_command_line_urls_come_before_the_list(pelmo, http_server):
    serve(http_server, {"a.txt": b"A", "b.txt": b"B"})
    (pelmo.root / "list").write_text(http_server.url("/b.txt"))
    result = pelmo.run("--no-config", "-i", pelmo.root / "list", http_server.url("/a.txt"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/a.txt", "/b.txt"]
