"""Link conversion end to end: the exact bytes of converted pages and style sheets, backups with
and without added extensions, and mirrors run a second time."""

import os
import re
import urllib.parse

import pytest

from servers.http_server import Response, http_date

OLD = 1_000_000_000


def mirror(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--waitretry=0", "-nH", *args, **kw)


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def write_site(docroot, site):
    for name, text in site.items():
        path = docroot / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        os.utime(path, (OLD, OLD))


def site_for(web):
    root = web.url("/")
    return {
        "index.html": (
            '<html><head><base href="%s">\n'
            '<link rel="stylesheet" href="style.css">\n'
            '<meta http-equiv="refresh" content="30; url=page.html">\n'
            "</head><body>\n"
            '<a href="page.html#part">p</a>\n'
            "<a href=sub/deep.html>d</a>\n"
            "<a href='missing.html'>m</a>\n"
            '<a href="/abs.html">abs</a>\n'
            '<a href="http://localhost:1/elsewhere.html">far</a>\n'
            '<img src="img/a b.png">\n'
            "<div style=\"background: url('/img/bg.png')\"></div>\n"
            "</body></html>\n" % root),
        "page.html": "<p>no links here</p>\n",
        "sub/deep.html": '<a href="/page.html">top</a> <a href="../index.html#x">home</a>\n',
        "style.css": 'body { background: url("img/bg.png#x") }\n@import url(more.css);\n',
        "img/a b.png": b"\x89PNG a",
        "img/bg.png": b"\x89PNG bg",
    }


def test_converted_pages_byte_for_byte(pelmo, nginx):
    write_site(nginx.docroot, site_for(nginx))
    result = mirror(pelmo, "-r", "-k", nginx.url("/index.html"))
    assert result.status == 8, result.stderr  # the missing pages
    assert files(pelmo.cwd) == ["img/a b.png", "img/bg.png", "index.html", "page.html",
                                "style.css", "sub/deep.html"]
    root = nginx.url("/")
    assert (pelmo.cwd / "index.html").read_text() == (
        '<html><head><base href="">\n'
        '<link rel="stylesheet" href="style.css">\n'
        '<meta http-equiv="refresh" content="30; URL=page.html">\n'
        "</head><body>\n"
        '<a href="page.html#part">p</a>\n'
        '<a href="sub/deep.html">d</a>\n'
        "<a href='%smissing.html'>m</a>\n"
        '<a href="%sabs.html">abs</a>\n'
        '<a href="http://localhost:1/elsewhere.html">far</a>\n'
        '<img src="img/a&#32;b.png">\n'
        "<div style=\"background: url('img/bg.png')\"></div>\n"
        "</body></html>\n" % (root, root))
    assert (pelmo.cwd / "sub/deep.html").read_text() == (
        '<a href="../page.html">top</a> <a href="../index.html#x">home</a>\n')
    assert (pelmo.cwd / "style.css").read_text() == (
        'body { background: url("img/bg.png") }\n@import url(%smore.css);\n' % root)
    assert (pelmo.cwd / "page.html").read_text() == "<p>no links here</p>\n"
    assert "Converting page.html... nothing to do.\n" in result.stderr
    assert "Converting index.html... 6-2\n" in result.stderr
    assert re.search(r"Converted 4 files in [0-9.]+ seconds\.\n", result.stderr)
    assert not any(name.endswith(".orig") for name in files(pelmo.cwd))


def test_no_conversion_with_delete_after(pelmo, nginx):
    write_site(nginx.docroot, site_for(nginx))
    result = mirror(pelmo, "-r", "-k", "--delete-after", nginx.url("/index.html"))
    assert "Converted" not in result.stderr
    assert files(pelmo.cwd) == []


def test_backups_keep_the_downloaded_text(pelmo, nginx):
    site = site_for(nginx)
    write_site(nginx.docroot, site)
    result = mirror(pelmo, "-r", "-k", "-K", nginx.url("/index.html"))
    assert result.status == 8, result.stderr
    assert (pelmo.cwd / "index.html.orig").read_text() == site["index.html"]
    assert (pelmo.cwd / "style.css.orig").read_text() == site["style.css"]
    assert (pelmo.cwd / "sub/deep.html.orig").read_text() == site["sub/deep.html"]
    # A page with nothing to convert is not backed up.
    assert not (pelmo.cwd / "page.html.orig").exists()


def php_site(server):
    pages = {
        "/index.php": '<a href="page.php?id=1">one</a> <link rel=stylesheet href="look.php">',
        "/page.php?id=1": '<a href="index.php">back</a>',
    }
    for target, body in pages.items():
        server.route("GET", target, Response(body=body, headers=[("Content-Type", "text/html")]))
    server.route("GET", "/look.php",
                 Response(body="p { background: url(i.png) }",
                          headers=[("Content-Type", "text/css")]))
    server.route("GET", "/i.png", Response(body=b"png", headers=[("Content-Type", "image/png")]))
    return pages


def test_backups_of_pages_saved_with_an_added_extension(pelmo, http_server):
    pages = php_site(http_server)
    result = mirror(pelmo, "-r", "-E", "-k", "-K", http_server.url("/index.php"))
    assert result.status == 0, result.stderr
    # The backup of a name with an added extension drops that extension, not four characters.
    assert files(pelmo.cwd) == ["i.png", "index.php.html", "index.php.orig", "look.php.css",
                                "look.php.orig", "page.php?id=1.html", "page.php?id=1.orig"]
    assert (pelmo.cwd / "index.php.orig").read_text() == pages["/index.php"]
    assert (pelmo.cwd / "page.php?id=1.orig").read_text() == pages["/page.php?id=1"]
    # "?" in a local name would start a query: it is escaped in the converted link.
    assert (pelmo.cwd / "index.php.html").read_text() == (
        '<a href="page.php%3Fid=1.html">one</a> <link rel=stylesheet href="look.php.css">')
    assert (pelmo.cwd / "page.php?id=1.html").read_text() == '<a href="index.php.html">back</a>'
    assert (pelmo.cwd / "look.php.css").read_text() == "p { background: url(i.png) }"


def test_every_converted_link_of_the_copy_points_at_a_local_file(pelmo, nginx):
    write_site(nginx.docroot, site_for(nginx))
    result = mirror(pelmo, "-r", "-k", "-p", nginx.url("/index.html"))
    assert result.status == 8, result.stderr
    for name in ("index.html", "sub/deep.html"):
        text = (pelmo.cwd / name).read_text()
        for link in re.findall(r"""(?:href|src)=["']([^"']*)""", text):
            link = link.replace("&#32;", " ").split("#")[0]
            if not link or "://" in link:
                continue
            target = (pelmo.cwd / name).parent / urllib.parse.unquote(link)
            assert target.is_file(), (name, link)


def test_reserved_escapes_are_kept_by_conversion(pelmo, http_server):
    http_server.route("GET", "/index.html", Response(
        body='<a href="a%2Fb.html">1</a> <a href="c%3Bd.html">2</a>',
        headers=[("Content-Type", "text/html")]))
    for target in ("/a%2Fb.html", "/c%3Bd.html"):
        http_server.route("GET", target, Response(body="x", headers=[("Content-Type", "text/html")]))
    result = mirror(pelmo, "-r", "-k", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    converted = (pelmo.cwd / "index.html").read_text()
    for link in re.findall(r'href="([^"]*)"', converted):
        assert (pelmo.cwd / urllib.parse.unquote(link)).is_file(), (link, files(pelmo.cwd))


# A second run -----------------------------------------------------------------------------------

def get_lines(web):
    return [line.split('"')[1] for line in web.access_log().splitlines()]


def test_mirror_with_backups_fetches_nothing_the_second_time(pelmo, nginx):
    write_site(nginx.docroot, site_for(nginx))
    first = mirror(pelmo, "-m", "-k", "-K", nginx.url("/index.html"))
    assert first.status == 8, first.stderr
    converted = {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)}
    seen = len(get_lines(nginx))

    second = mirror(pelmo, "-m", "-k", "-K", nginx.url("/index.html"))
    assert second.status == 8, second.stderr
    again = get_lines(nginx)[seen:]
    assert [line for line in again if line.startswith("GET")] == [
        "GET /robots.txt HTTP/1.1", "GET /missing.html HTTP/1.1", "GET /abs.html HTTP/1.1",
        "GET /more.css HTTP/1.1"]
    assert {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)} == converted


def dated_php_site(server):
    """The .php site with Last-Modified on every answer, so that -N can compare."""
    stamp = [("Last-Modified", http_date(OLD))]
    pages = {
        "/index.php": ('<a href="page.php?id=1">one</a> <link rel=stylesheet href="look.php">',
                       "text/html"),
        "/page.php?id=1": ('<a href="index.php">back</a>', "text/html"),
        "/look.php": ("p { background: url(i.png) }", "text/css"),
        "/i.png": (b"png", "image/png"),
    }
    for target, (body, kind) in pages.items():
        server.route("GET", target, Response(body=body, headers=[("Content-Type", kind)] + stamp))


def test_mirror_with_added_extensions_fetches_nothing_the_second_time(pelmo, http_server):
    dated_php_site(http_server)
    first = mirror(pelmo, "-m", "-E", http_server.url("/index.php"))
    assert first.status == 0, first.stderr
    copy = {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)}
    assert "index.php.html" in copy and "look.php.css" in copy
    seen = len(http_server.requests)

    second = mirror(pelmo, "-m", "-E", http_server.url("/index.php"))
    assert second.status == 0, second.stderr
    again = [(r.method, r.target) for r in http_server.requests[seen:]]
    assert sorted(again) == [("GET", "/robots.txt"), ("HEAD", "/i.png"), ("HEAD", "/index.php"),
                             ("HEAD", "/look.php"), ("HEAD", "/page.php?id=1")]
    assert {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)} == copy


def test_local_names_with_quotes_and_blanks_stay_well_formed(pelmo, http_server):
    html = [("Content-Type", "text/html")]
    http_server.route("GET", "/index.html", Response(
        body="<a href='it%27s.html'>1</a> <link rel=stylesheet href=\"s.css\">", headers=html))
    http_server.route("GET", "/it%27s.html", Response(body="x", headers=html))
    http_server.route("GET", "/s.css", Response(
        body="a { background: url(/a%20b%28c%29.png) }", headers=[("Content-Type", "text/css")]))
    http_server.route("GET", "/a%20b%28c%29.png", Response(body=b"png"))
    result = mirror(pelmo, "-r", "-k", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert files(pelmo.cwd) == ["a b(c).png", "index.html", "it's.html", "s.css"]
    assert (pelmo.cwd / "index.html").read_text() == (
        "<a href='it&#39;s.html'>1</a> <link rel=stylesheet href=\"s.css\">")
    assert (pelmo.cwd / "s.css").read_text() == "a { background: url(a%20b%28c%29.png) }"


def test_time_stamps_of_a_converted_page_come_from_its_backup(pelmo, http_server):
    dated_php_site(http_server)
    first = mirror(pelmo, "-N", "-E", "-k", "-K", http_server.url("/index.php"))
    assert first.status == 0, first.stderr
    assert files(pelmo.cwd) == ["index.php.html", "index.php.orig"]
    converted = (pelmo.cwd / "index.php.html").read_bytes()

    second = mirror(pelmo, "-N", "-E", "-k", "-K", http_server.url("/index.php"))
    assert second.status == 0, second.stderr
    assert [r.method for r in http_server.requests] == ["GET", "HEAD"]
    assert ("Server file no newer than local file 'index.php.orig' -- not retrieving.\n"
            in second.stderr)
    assert (pelmo.cwd / "index.php.html").read_bytes() == converted
