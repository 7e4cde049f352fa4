"""Local names of HTTP downloads: Content-Disposition, -E suffixes, -nc, and empty answers."""

import pytest

from servers.http_server import Response

HTML = [("Content-Type", "text/html; charset=utf-8")]


def fetch(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("disposition, name", [
    ('attachment; filename="report.pdf"', "report.pdf"),
    ("attachment; filename*=UTF-8''na%C3%AFve.txt", "na\u00efve.txt"),
    ('attachment; filename="../../outside.txt"', "outside.txt"),
    ("attachment; filename*=UTF-8''..%2F..%2Fescape.txt", "escape.txt"),
    ('attachment; filename="/etc/passwd"', "passwd"),
    ('attachment; filename=".."', "download"),
])
def test_content_disposition_names_stay_in_the_directory(pelmo, http_server, disposition, name):
    http_server.route("GET", "/download", Response(body=b"doc", headers=[
        ("Content-Disposition", disposition)]))
    result = fetch(pelmo, "--content-disposition", "-P", "dl", http_server.url("/download"))
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["dl", "dl/" + name]
    assert (pelmo.cwd / "dl" / name).read_bytes() == b"doc"
    assert not (pelmo.root / "outside.txt").exists() and not (pelmo.root / "escape.txt").exists()


def test_content_disposition_ignored_unless_asked(pelmo, http_server):
    http_server.route("GET", "/download", Response(body=b"doc", headers=[
        ("Content-Disposition", 'attachment; filename="report.pdf"')]))
    assert fetch(pelmo, http_server.url("/download")).status == 0
    assert tree(pelmo.cwd) == ["download"]


def test_adjust_extension(pelmo, http_server):
    http_server.route("GET", "/page.php", Response(body=b"<p>", headers=HTML))
    http_server.route("GET", "/s.cgi", Response(body=b"p{}", headers=[("Content-Type", "text/css")]))
    http_server.route("GET", "/index.htm", Response(body=b"<p>", headers=HTML))
    urls = [http_server.url(p) for p in ("/page.php", "/s.cgi", "/index.htm", "/page.php")]
    result = fetch(pelmo, "-E", *urls)
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["index.htm", "page.php.1.html", "page.php.html", "s.cgi.css"]


def test_no_clobber_looks_at_the_name_with_its_new_suffix(pelmo, http_server):
    http_server.route("GET", "/page.php", Response(body=b"new page", headers=HTML))
    http_server.route("GET", "/next", Response(body=b"next"))
    (pelmo.cwd / "page.php.html").write_bytes(b"kept")
    result = fetch(pelmo, "-nc", "-E", http_server.url("/page.php"), http_server.url("/next"))
    assert result.status == 0, result.stderr
    assert "File 'page.php.html' already there; not retrieving.\n" in result.stderr
    assert (pelmo.cwd / "page.php.html").read_bytes() == b"kept"
    assert tree(pelmo.cwd) == ["next", "page.php.html"]
    assert http_server.connections == 1  # the unwanted body was read off the connection


def test_no_content_saves_nothing(pelmo, http_server):
    http_server.route("GET", "/empty", Response(204))
    result = fetch(pelmo, http_server.url("/empty"))
    assert result.status == 0, result.stderr
    assert "No content; nothing saved." in result.stderr
    assert "saved [" not in result.stderr
    assert tree(pelmo.cwd) == []

    result = fetch(pelmo, "-nv", http_server.url("/empty"))
    assert result.status == 0
    assert result.stderr.endswith("URL:%s: No content; nothing saved.\n"
                                  % http_server.url("/empty"))
    assert tree(pelmo.cwd) == []


def test_unlink_replaces_a_link_instead_of_writing_through_it(pelmo, http_server):
    http_server.route("GET", "/f", Response(body=b"fresh"))
    target = pelmo.root / "target"
    target.write_bytes(b"precious")
    (pelmo.cwd / "f").symlink_to(target)
    result = fetch(pelmo, "-N", "--unlink", http_server.url("/f"))
    assert result.status == 0, result.stderr
    assert target.read_bytes() == b"precious"
    assert (pelmo.cwd / "f").read_bytes() == b"fresh"
    assert not (pelmo.cwd / "f").is_symlink()


def test_a_plain_file_named_as_the_prefix_is_never_replaced(pelmo, http_server):
    http_server.route("GET", "/x", Response(body=b"body"))
    (pelmo.cwd / "notes").write_bytes(b"notes\n")
    result = fetch(pelmo, "-nv", "-P", "notes", http_server.url("/x"))
    assert result.status == 3
    assert result.stderr == ("notes: Not a directory\n"
                             "notes/x: Not a directory\n"
                             "Cannot write to 'notes/x' (Not a directory).\n")
    assert (pelmo.cwd / "notes").read_bytes() == b"notes\n"


def test_a_file_deeper_in_the_prefix_path_fails_on_its_own_lines(pelmo, http_server):
    http_server.route("GET", "/x", Response(body=b"body"))
    (pelmo.cwd / "notes").write_bytes(b"notes\n")
    result = fetch(pelmo, "-nv", "-P", "notes/deeper", http_server.url("/x"))
    assert result.status == 3
    assert result.stderr == ("notes/deeper: Not a directory\n"
                             "notes/deeper/x: Not a directory\n"
                             "Cannot write to 'notes/deeper/x' (Not a directory).\n")
    assert (pelmo.cwd / "notes").read_bytes() == b"notes\n"


def test_a_file_in_the_way_inside_the_tree_is_replaced_and_named(pelmo, http_server):
    http_server.route("GET", "/dir/x", Response(body=b"body"))
    host_dir = pelmo.cwd / "dl" / f"127.0.0.1:{http_server.port}"
    host_dir.mkdir(parents=True)
    (host_dir / "dir").write_bytes(b"in the way")
    result = fetch(pelmo, "-nv", "-x", "-P", "dl", http_server.url("/dir/x"))
    assert result.status == 0, result.stderr
    assert f"Removing dl/127.0.0.1:{http_server.port}/dir because of directory danger!\n" \
        in result.stderr
    assert (host_dir / "dir" / "x").read_bytes() == b"body"


@pytest.mark.parametrize("locale, name", [
    ("C.UTF-8", "\u20acuro.txt"),
    ("C", "\udce2%82\udcacuro.txt"),  # other locales: 0x82 counts as a control byte
])
def test_utf8_names_in_a_utf8_locale(pelmo, http_server, locale, name):
    http_server.route("GET", "/%E2%82%ACuro.txt", Response(body=b"euro"))
    result = fetch(pelmo, "-nv", http_server.url("/%E2%82%ACuro.txt"), env={"LC_ALL": locale})
    assert result.status == 0, result.stderr
    assert [p.name for p in pelmo.cwd.iterdir()] == [name]


def test_a_dot_file_segment_is_escaped(pelmo, http_server):
    http_server.route("GET", "/%2e", Response(body=b"dot"))
    result = fetch(pelmo, "-nv", "-x", http_server.url("/%2e"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / f"127.0.0.1:{http_server.port}" / "%2E").read_bytes() == b"dot"
