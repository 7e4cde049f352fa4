"""HTML input files: -F reads the input file as HTML (with -B as the base of its relative links),
and a list URL whose answer is HTML is read the same way with that URL as its base."""

import pytest

from servers.http_server import Response

TEXT = [("Content-Type", "text/plain")]
HTML = [("Content-Type", "text/html")]


def serve(server, files):
    for name, body in files.items():
        server.route("GET", "/" + name, Response(body=body, headers=TEXT))


def fetched(server):
    return [r.target for r in server.requests if r.method == "GET"]


def test_local_page_without_base_keeps_only_complete_links(pelmo, http_server):
    serve(http_server, {"a.txt": b"A"})
    page = pelmo.root / "page.html"
    page.write_text('<p><img src="b.png"> <a href="%s">a</a> <a href=/abs>x</a>'
                    % http_server.url("/a.txt"))
    result = pelmo.run("--no-config", "-nv", "-F", "-i", page)
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/a.txt"]
    lines = result.stderr.splitlines()
    assert lines[0] == "%s: Cannot resolve incomplete link b.png." % page
    assert lines[1] == "%s: Cannot resolve incomplete link /abs." % page
    assert (pelmo.cwd / "a.txt").read_bytes() == b"A"


def test_local_page_with_base_fetches_its_links_in_page_order(pelmo, http_server):
    serve(http_server, {"d/b.png": b"B", "top.css": b"T", "d/s.png": b"S", "o/c.txt": b"C"})
    page = pelmo.root / "page.html"
    page.write_text(
        '<html><head><link rel=stylesheet href="/top.css"></head>'
        '<body><img src="b.png"><div style="background: url(s.png)">'
        '<form action="/cgi"><base href="%s"><a href="c.txt">c</a></form></body></html>'
        % http_server.url("/o/"))
    result = pelmo.run("--no-config", "-nv", "-F", "-B", http_server.url("/d/"), "-i", page)
    assert result.status == 0, result.stderr
    # The form action and the base href are there for link conversion only.
    assert fetched(http_server) == ["/top.css", "/d/b.png", "/d/s.png", "/o/c.txt"]
    for name, body in [("top.css", b"T"), ("b.png", b"B"), ("s.png", b"S"), ("c.txt", b"C")]:
        assert (pelmo.cwd / name).read_bytes() == body
    assert "Cannot resolve" not in result.stderr


def test_page_on_standard_input(pelmo, http_server):
    serve(http_server, {"x": b"X"})
    result = pelmo.run("--no-config", "-F", "-B", http_server.url("/"), "-i", "-",
                       stdin='<a href="x">')
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/x"]


def test_page_without_links_finds_no_urls(pelmo):
    page = pelmo.root / "page.html"
    page.write_text("<p>nothing here</p>")
    result = pelmo.run("--no-config", "-F", "-i", page)
    assert result.status == 0
    assert result.stderr == "No URLs found in %s.\n" % page


def test_unreadable_page_is_a_local_error(pelmo):
    result = pelmo.run("--no-config", "-F", "-i", pelmo.root / "missing.html")
    assert result.status == 3
    assert result.stderr == "%s: No such file or directory\n" % (pelmo.root / "missing.html")


def test_quota_stops_an_html_list_between_links(pelmo, http_server):
    serve(http_server, {"big": b"x" * 3000, "next": b"n"})
    page = pelmo.root / "page.html"
    page.write_text('<a href="/big"></a><a href="/next"></a>')
    result = pelmo.run("--no-config", "-F", "-B", http_server.url("/"), "--quota=1000",
                       "-i", page)
    assert result.status == 1, result.stderr
    assert fetched(http_server) == ["/big"]
    assert "Download quota of 1000 EXCEEDED!" in result.stderr


def test_list_url_answered_with_html_is_read_as_html(pelmo, http_server):
    http_server.route("GET", "/dir/index.html", Response(
        body=b'<a href="a.txt">a</a> <img src="/i.png"> <a href="sub/">s</a>', headers=HTML))
    serve(http_server, {"dir/a.txt": b"A", "i.png": b"I", "dir/sub/": b"S"})
    result = pelmo.run("--no-config", "-i", http_server.url("/dir/index.html"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/dir/index.html", "/dir/a.txt", "/i.png", "/dir/sub/"]
    assert (pelmo.cwd / "index.html").exists()
    assert (pelmo.cwd / "a.txt").read_bytes() == b"A"
    assert (pelmo.cwd / "i.png").read_bytes() == b"I"


def test_base_setting_wins_over_the_list_url(pelmo, http_server):
    http_server.route("GET", "/dir/index.html",
                      Response(body=b'<a href="a.txt">a</a>', headers=HTML))
    serve(http_server, {"other/a.txt": b"A"})
    result = pelmo.run("--no-config", "-B", http_server.url("/other/"),
                       "-i", http_server.url("/dir/index.html"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/dir/index.html", "/other/a.txt"]


def test_forced_html_reads_a_plain_text_answer_as_html(pelmo, http_server):
    http_server.route("GET", "/list", Response(body=b'<a href="a.txt">\n', headers=TEXT))
    serve(http_server, {"a.txt": b"A"})
    result = pelmo.run("--no-config", "-F", "-i", http_server.url("/list"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/list", "/a.txt"]


def test_charset_of_an_html_list_becomes_the_links_encoding(pelmo, http_server):
    http_server.route("GET", "/index.html", Response(
        body=b'<a href="caf\xe9">x</a>',
        headers=[("Content-Type", "text/html; charset=ISO-8859-1")]))
    http_server.route("GET", "/caf%C3%A9", Response(body=b"ok", headers=TEXT))
    result = pelmo.run("--no-config", "-i", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert fetched(http_server) == ["/index.html", "/caf%C3%A9"]


# Escapes of reserved characters and of "%" are part of a link's meaning, and bytes of 0x80 and
# above are the page's own: all reach the server as the same bytes in every locale.
@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
@pytest.mark.parametrize("source", ["file", "url"])
def test_link_escapes_and_bytes_are_requested_unchanged(pelmo, http_server, locale, source):
    link = b"/p%2Fq%3Fr%23s%26t%3Du%40v%25w/\xe9t\xc3\xa9"
    wanted = "/p%2Fq%3Fr%23s%26t%3Du%40v%25w/%E9t%C3%A9"
    page = b'<a href="' + link + b'">x</a>'
    http_server.route("GET", wanted, Response(body=b"ok", headers=TEXT))
    if source == "file":
        (pelmo.root / "page.html").write_bytes(page)
        args = ["-F", "-B", http_server.url("/"), "-i", pelmo.root / "page.html"]
    else:
        http_server.route("GET", "/index.html", Response(body=page, headers=HTML))
        args = ["-i", http_server.url("/index.html")]
    result = pelmo.run("--no-config", *args, env={"LC_ALL": locale})
    assert result.status == 0, result.stderr
    assert fetched(http_server)[-1:] == [wanted]
    assert fetched(http_server).count(wanted) == 1


@pytest.mark.parametrize("options, wanted", [
    ([], ["/a", "/i.png", "/s.css"]),
    (["--follow-tags=img,A"], ["/a", "/i.png"]),
    (["--ignore-tags=link"], ["/a", "/i.png"]),
    (["--strict-comments"], ["/a", "/hidden", "/i.png", "/s.css"]),
])
def test_tag_options_choose_the_links(pelmo, http_server, options, wanted):
    serve(http_server, {name: b"x" for name in ("a", "hidden", "i.png", "s.css")})
    page = pelmo.root / "page.html"
    page.write_text('<a href=a><!-- -- > <a href=hidden> --><img src=i.png>'
                    '<link rel=stylesheet href=s.css>')
    result = pelmo.run("--no-config", "-F", "-B", http_server.url("/"), *options, "-i", page)
    assert result.status == 0, result.stderr
    assert fetched(http_server) == wanted
