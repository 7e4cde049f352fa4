"""Recursive retrieval end to end: the breadth-first crawl and its depth limits, page requisites,
every link filter, redirections, robots.txt and the robots meta tag, input lists with -r, and
what --delete-after and --spider leave on disk."""

import os
import re
import shutil

import pytest

from servers.http_server import Response

HTML = [("Content-Type", "text/html")]
CSS = [("Content-Type", "text/css")]
PNG = [("Content-Type", "image/png")]


def crawl(pelmo, *args, **kw):
    """pelmo without startup files, pauses or host directories."""
    return pelmo.run("--no-config", "--waitretry=0", "-nH", *args, **kw)


def page(*links, extra=""):
    body = "".join('<a href="%s">%s</a>\n' % (link, link) for link in links)
    return "<html><head>%s</head><body>\n%s</body></html>\n" % (extra, body)


def serve(server, site):
    """Routes every path of `site` (path -> text or bytes) with a type from its suffix."""
    for path, body in site.items():
        if path.endswith(".css"):
            headers = CSS
        elif path.endswith(".png") or path.endswith(".gif") or path.endswith(".GIF"):
            headers = PNG
        else:
            headers = HTML
        server.route("GET", path, Response(body=body, headers=headers))


def gets(server):
    """The targets of the GET requests, in order, robots.txt left out."""
    return [r.target for r in server.requests
            if r.method == "GET" and r.target != "/robots.txt"]


def files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def clear(pelmo):
    shutil.rmtree(pelmo.cwd)
    pelmo.cwd.mkdir()


# Order and depth --------------------------------------------------------------------------------

TREE = {
    "/index.html": page("a.html", "b.html"),
    "/a.html": page("c.html"),
    "/b.html": page("d.html", "a.html"),
    "/c.html": page("e.html"),
    "/d.html": page(),
    "/e.html": page(),
}


@pytest.mark.parametrize("level, fetched", [
    ("2", ["/index.html", "/a.html", "/b.html", "/c.html", "/d.html"]),
    ("inf", ["/index.html", "/a.html", "/b.html", "/c.html", "/d.html", "/e.html"]),
    ("1", ["/index.html", "/a.html", "/b.html"]),
])
def test_breadth_first_down_to_the_level(pelmo, http_server, level, fetched):
    serve(http_server, TREE)
    result = crawl(pelmo, "-r", "-l", level, http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    # Each URL once, level by level in the order the links stand on their pages.
    assert gets(http_server) == fetched
    assert files(pelmo.cwd) == sorted(p.lstrip("/") for p in fetched)
    assert "FINISHED --" in result.stderr
    assert "Downloaded: %d files" % len(fetched) in result.stderr


def test_page_requisites_reach_two_levels_past_the_last(pelmo, http_server):
    serve(http_server, {
        "/index.html": page("a.html", extra='<img src="i0.png">'),
        "/a.html": page("b.html", extra='<img src="i1.png"><link rel="stylesheet" href="s.css">'),
        "/s.css": 'body { background: url(bg.png) } @import "t.css";',
        "/t.css": "p { background: url(deep.png) }",
        "/b.html": page(), "/i0.png": b"0", "/i1.png": b"1", "/bg.png": b"b",
        "/deep.png": b"d",
    })
    result = crawl(pelmo, "-r", "-l", "1", "-p", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    # a.html is at the last level: only its requisites follow (depth 2), and theirs (depth 3);
    # t.css at depth 3 is fetched but not read.
    assert sorted(gets(http_server)) == sorted(
        ["/index.html", "/a.html", "/i0.png", "/i1.png", "/s.css", "/bg.png", "/t.css"])


def test_page_requisites_alone_fetch_one_page_and_what_it_shows(pelmo, http_server):
    serve(http_server, {
        "/d/p.html": page("other.html", extra='<img src="/img/x.png">'),
        "/img/x.png": b"x", "/d/other.html": page(),
    })
    result = crawl(pelmo, "-p", http_server.url("/d/p.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/d/p.html", "/img/x.png"]
    assert files(pelmo.cwd) == ["d/p.html", "img/x.png"]


def test_a_url_seen_twice_is_queued_once(pelmo, http_server):
    serve(http_server, {"/index.html": page("a.html", "a.html", "./a.html", "index.html"),
                        "/a.html": page("index.html")})
    result = crawl(pelmo, "-r", "-d", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/a.html"]
    assert "Already on the black list.\n" in result.stderr


def test_a_page_saved_earlier_in_the_run_is_read_again_not_fetched(pelmo, http_server):
    serve(http_server, {"/a.html": page("b.html"), "/b.html": page("c.html"),
                        "/c.html": page()})
    result = crawl(pelmo, "-r", "-l", "1", http_server.url("/b.html"),
                   http_server.url("/a.html"))
    assert result.status == 0, result.stderr
    # The second crawl finds b.html in the registry and reads its links from disk.
    assert gets(http_server) == ["/b.html", "/c.html", "/a.html"]


# Filters ----------------------------------------------------------------------------------------

def filter_site(server):
    far = "http://localhost:%d/d/far.html" % server.port
    serve(server, {
        "/d/index.html": page("a.html", "/up.html", "x/b.html", "i.png", "i.GIF",
                              "list?sort=1", far),
        "/d/a.html": page(), "/up.html": page(), "/d/x/b.html": page(), "/d/i.png": b"p",
        "/d/i.GIF": b"g", "/d/list": page(), "/d/far.html": page(),
    })


ALL = ["/d/a.html", "/up.html", "/d/x/b.html", "/d/i.png", "/d/i.GIF", "/d/list?sort=1"]


def without(*targets):
    return [t for t in ALL if t not in targets]


@pytest.mark.parametrize("options, fetched", [
    ([], ALL),
    (["-np"], without("/up.html")),
    (["-H"], ALL + ["/d/far.html"]),
    (["-H", "--exclude-domains=localhost"], ALL),
    (["-H", "-D", "127.0.0.1"], ALL),
    (["-H", "-D", "localhost,127.0.0.1"], ALL + ["/d/far.html"]),
    (["-X", "/d/x"], without("/d/x/b.html")),
    (["-I", "/d"], without("/up.html")),
    (["-A", "png"], ALL[:4]),
    (["-R", "gif"], ALL),
    (["-R", "gif", "--ignore-case"], without("/d/i.GIF")),
    (["--reject-regex", "sort="], without("/d/list?sort=1")),
    (["--accept-regex", r"(\.html|\.png|/)$"], without("/d/i.GIF", "/d/list?sort=1")),
    (["--regex-type=pcre", "--accept-regex", r"(?i)\.(html|gif)$"],
     without("/d/i.png", "/d/list?sort=1")),
    (["-L"], without("/up.html")),
    (["--https-only"], []),
])
def test_each_filter(pelmo, http_server, options, fetched):
    filter_site(http_server)
    result = crawl(pelmo, "-r", *options, http_server.url("/d/index.html"))
    assert result.status == 0, result.stderr
    assert sorted(gets(http_server)) == sorted(["/d/index.html"] + fetched)


def test_rejected_page_is_fetched_mined_and_removed(pelmo, http_server):
    serve(http_server, {"/index.html": page("sub.html"), "/sub.html": page("i.png"),
                        "/i.png": b"png"})
    result = crawl(pelmo, "-r", "-A", "png", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/sub.html", "/i.png"]
    assert "Removing index.html since it should be rejected.\n" in result.stderr
    assert "Removing sub.html since it should be rejected.\n" in result.stderr
    assert files(pelmo.cwd) == ["i.png"]


def test_quota_stops_the_crawl_between_two_files(pelmo, http_server):
    serve(http_server, TREE)
    result = crawl(pelmo, "-r", "-Q", "10", http_server.url("/index.html"))
    assert gets(http_server) == ["/index.html"]
    assert "Download quota of 10 EXCEEDED!\n" in result.stderr


# Redirections -----------------------------------------------------------------------------------

def test_redirection_off_host_is_followed_but_not_descended(pelmo, http_server):
    far = "http://localhost:%d/far.html" % http_server.port
    serve(http_server, {"/index.html": page("r.html"), "/far.html": page("child.html"),
                        "/child.html": page()})
    http_server.route("GET", "/r.html", Response(302, headers=[("Location", far)]))
    result = crawl(pelmo, "-r", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/r.html", "/far.html"]

    clear(pelmo)
    result = crawl(pelmo, "-r", "-H", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server)[3:] == ["/index.html", "/r.html", "/far.html", "/child.html"]


def test_relative_only_descends_into_no_redirected_page(pelmo, http_server):
    serve(http_server, {"/index.html": page("r.html"), "/same.html": page("child.html"),
                        "/child.html": page()})
    http_server.route("GET", "/r.html",
                      Response(302, headers=[("Location", http_server.url("/same.html"))]))
    result = crawl(pelmo, "-r", http_server.url("/index.html"))
    assert gets(http_server) == ["/index.html", "/r.html", "/same.html", "/child.html"]
    clear(pelmo)
    result = crawl(pelmo, "-r", "-L", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server)[4:] == ["/index.html", "/r.html", "/same.html"]


# Robots -----------------------------------------------------------------------------------------

def test_robots_rules_fetched_once_per_host_and_port(pelmo, http_server, make_http_server):
    other = make_http_server()
    serve(other, {"/o.html": page()})
    serve(http_server, {
        "/index.html": page("private/x.html", "ok.html", other.url("/o.html")),
        "/two.html": page("private/y.html", "ok2.html"),
        "/ok.html": page(), "/ok2.html": page(), "/private/x.html": page(),
    })
    http_server.route("GET", "/robots.txt", Response(
        body=b"User-agent: *\nDisallow: /private\n", headers=[("Content-Type", "text/plain")]))
    result = crawl(pelmo, "-r", "-H", "-d", http_server.url("/index.html"),
                   http_server.url("/two.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/ok.html", "/two.html", "/ok2.html"]
    assert len(http_server.hits("/robots.txt")) == 1
    assert len(other.hits("/robots.txt")) == 1
    assert gets(other) == ["/o.html"]
    assert "Not following %s because robots.txt forbids it.\n" % http_server.url(
        "/private/x.html") in result.stderr


def test_robots_off_and_the_meta_tag(pelmo, http_server):
    serve(http_server, {
        "/index.html": page("a.html", extra='<meta name="robots" content="noindex, nofollow">'),
        "/a.html": page(),
    })
    http_server.route("GET", "/robots.txt", Response(body=b"User-agent: *\nDisallow: /\n"))
    result = crawl(pelmo, "-r", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html"]
    assert len(http_server.hits("/robots.txt")) == 0

    clear(pelmo)
    result = crawl(pelmo, "-r", "-e", "robots=off", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/index.html", "/a.html"]
    assert len(http_server.hits("/robots.txt")) == 0


def test_missing_robots_txt_allows_everything_and_is_asked_once(pelmo, http_server):
    serve(http_server, TREE)
    result = crawl(pelmo, "-r", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert len(http_server.hits("/robots.txt")) == 1
    assert len(gets(http_server)) == 6
    assert not (pelmo.cwd / "robots.txt").exists()


# Links as written -------------------------------------------------------------------------------

def test_reserved_escapes_reach_the_server_unchanged(pelmo, http_server):
    serve(http_server, {"/index.html": page("a%2Fb.html", "c%3Fd.html", "e%3Bf.html"),
                        "/a%2Fb.html": page(), "/c%3Fd.html": page(), "/e%3Bf.html": page()})
    result = crawl(pelmo, "-r", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", "/a%2Fb.html", "/c%3Fd.html", "/e%3Bf.html"]


def test_referer_is_the_parent_without_user_info(pelmo, http_server):
    serve(http_server, {"/index.html": page("a.html"), "/a.html": page()})
    start = http_server.url("/index.html").replace("://", "://me:secret@")
    result = crawl(pelmo, "-r", start)
    assert result.status == 0, result.stderr
    (child,) = [r for r in http_server.requests if r.target == "/a.html"]
    assert child.header("Referer") == http_server.url("/index.html")
    (first,) = [r for r in http_server.requests if r.target == "/index.html"]
    assert first.header("Referer") is None


# Input lists ------------------------------------------------------------------------------------

@pytest.mark.parametrize("option", ["-r", "-p"])
def test_each_listed_url_is_crawled(pelmo, http_server, option):
    serve(http_server, {"/a.html": page("b.html", extra='<img src="a.png">'),
                        "/b.html": page(), "/a.png": b"a",
                        "/c.html": page(extra='<img src="c.png">'), "/c.png": b"c"})
    (pelmo.root / "list").write_text(http_server.url("/a.html") + "\n" +
                                     http_server.url("/c.html") + "\n")
    result = crawl(pelmo, option, "-i", pelmo.root / "list")
    assert result.status == 0, result.stderr
    expected = {"-r": ["/a.html", "/a.png", "/b.html", "/c.html", "/c.png"],
                "-p": ["/a.html", "/a.png", "/c.html", "/c.png"]}[option]
    assert gets(http_server) == expected
    assert len(http_server.hits("/robots.txt")) == 1


# Removing what was fetched ----------------------------------------------------------------------

def test_delete_after_mines_every_page_then_removes_it(pelmo, http_server):
    serve(http_server, TREE)
    http_server.route("GET", "/robots.txt", Response(body=b"User-agent: *\nDisallow:\n"))
    result = crawl(pelmo, "-r", "--delete-after", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert len(gets(http_server)) == 6
    assert files(pelmo.cwd) == []
    assert "Removing index.html.\n" in result.stderr
    assert "Removing robots.txt.\n" in result.stderr
    assert "unlink:" not in result.stderr


def test_no_clobber_with_delete_after_leaves_the_users_files(pelmo, http_server):
    serve(http_server, {"/p.html": page("q.html"), "/q.html": page()})
    (pelmo.cwd / "p.html").write_text(page("q.html"))
    result = crawl(pelmo, "-nc", "--delete-after", http_server.url("/p.html"))
    assert result.status == 0, result.stderr
    assert "Removing" not in result.stderr
    assert (pelmo.cwd / "p.html").read_text() == page("q.html")

    result = crawl(pelmo, "-r", "-nc", "--delete-after", http_server.url("/p.html"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "p.html").read_text() == page("q.html")
    assert "Removing q.html.\n" in result.stderr
    assert "Removing p.html" not in result.stderr
    assert "unlink:" not in result.stderr
    assert files(pelmo.cwd) == ["p.html"]


# The spider -------------------------------------------------------------------------------------

def spider_site(server):
    serve(server, {"/index.html": page("ok.html", "missing.html", "img.png"),
                   "/ok.html": page("missing.html", "gone.html"), "/img.png": b"png"})


def test_spider_reports_broken_links_and_exits_8(pelmo, http_server):
    spider_site(http_server)
    result = crawl(pelmo, "--spider", "-r", http_server.url("/index.html"))
    assert result.status == 8
    report = result.stderr.split("Found 2 broken links.\n\n")[1].split("FINISHED")[0]
    assert sorted(report.split("\n")) == sorted(
        ["", "", http_server.url("/missing.html"), http_server.url("/gone.html")])
    assert "Remote file does not exist -- broken link!!!\n" in result.stderr
    # Pages are fetched to be read and removed; the image is only asked about.
    assert [(r.method, r.target) for r in http_server.requests if r.target == "/img.png"] == [
        ("HEAD", "/img.png")]
    assert files(pelmo.cwd) == []
    assert "unlink:" not in result.stderr


def test_spider_report_masks_passwords(pelmo, http_server):
    spider_site(http_server)
    start = http_server.url("/index.html").replace("://", "://me:secret@")
    result = crawl(pelmo, "--spider", "-r", start)
    assert result.status == 8
    report = result.stderr.split("Found 2 broken links.\n\n")[1]
    assert "secret" not in report
    assert http_server.url("/gone.html").replace("://", "://me:*password*@") in report


def test_spider_without_broken_links(pelmo, http_server):
    serve(http_server, {"/index.html": page("ok.html"), "/ok.html": page()})
    result = crawl(pelmo, "--spider", "-r", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert "\nFound no broken links.\n\nFINISHED --" in result.stderr


def test_spider_without_recursion_prints_no_report(pelmo, http_server):
    result = crawl(pelmo, "--spider", http_server.url("/missing.html"))
    assert result.status == 8
    assert "Remote file does not exist -- broken link!!!\n" in result.stderr
    assert "broken links" not in result.stderr


@pytest.mark.parametrize("keep", ["-nc", "-N"])
def test_spider_leaves_an_earlier_copy_alone(pelmo, nginx, keep):
    (nginx.docroot / "index.html").write_text(page("a.html", "b.txt"))
    (nginx.docroot / "a.html").write_text(page())
    (nginx.docroot / "b.txt").write_text("b")
    for name in ("index.html", "a.html", "b.txt"):
        os.utime(nginx.docroot / name, (1_000_000_000, 1_000_000_000))
    result = crawl(pelmo, "-r", nginx.url("/index.html"))
    assert result.status == 0, result.stderr
    before = {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)}
    assert sorted(before) == ["a.html", "b.txt", "index.html"]

    result = crawl(pelmo, "--spider", "-r", keep, nginx.url("/index.html"))
    assert result.status == 0, result.stderr
    assert {name: (pelmo.cwd / name).read_bytes() for name in files(pelmo.cwd)} == before
    assert "unlink:" not in result.stderr
    assert not re.search(r"Removing (index|a)\.html", result.stderr)


@pytest.mark.parametrize("mode", [["--spider", "-N"], ["--delete-after"],
                                  ["--delete-after", "-c"]])
def test_pages_fetched_over_an_earlier_copy_go_to_new_names(pelmo, nginx, mode):
    (nginx.docroot / "index.html").write_text(page("a.html"))
    (nginx.docroot / "a.html").write_text(page())
    for name in ("index.html", "a.html"):
        os.utime(nginx.docroot / name, (1_000_000_000, 1_000_000_000))
    mine = page("a.html", extra="<title>my own copy</title>")
    (pelmo.cwd / "index.html").write_text(mine)
    (pelmo.cwd / "a.html").write_text("mine too")
    os.utime(pelmo.cwd / "index.html", (900_000_000, 900_000_000))

    result = crawl(pelmo, "-r", *mode, nginx.url("/index.html"))
    assert result.status == 0, result.stderr
    # The server's pages were saved beside the user's, read for links, and removed.
    assert files(pelmo.cwd) == ["a.html", "index.html"]
    assert (pelmo.cwd / "index.html").read_text() == mine
    assert (pelmo.cwd / "a.html").read_text() == "mine too"
    assert "Removing index.html.1.\n" in result.stderr
    assert "unlink:" not in result.stderr
    assert "GET /a.html" in nginx.access_log() or "HEAD /a.html" in nginx.access_log()


def test_ftp_links_are_followed_on_request(pelmo, http_server, ftpd):
    (ftpd.root / "notes.txt").write_bytes(b"notes")
    serve(http_server, {"/index.html": page(ftpd.url("/notes.txt", anonymous=True), "a.html"),
                        "/a.html": page()})
    result = crawl(pelmo, "-r", "-H", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert files(pelmo.cwd) == ["a.html", "index.html"]

    result = crawl(pelmo, "-r", "-H", "--follow-ftp", http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "notes.txt").read_bytes() == b"notes"


@pytest.mark.parametrize("charset, link, options, target", [
    # The page's charset says how its links are written...
    ("ISO-8859-1", b"caf\xe9.html", [], "/caf%C3%A9.html"),
    ("UTF-8", b"caf\xc3\xa9.html", [], "/caf%C3%A9.html"),
    # ...unless --remote-encoding says otherwise.
    ("UTF-8", b"caf\xc3\xa9.html", ["--remote-encoding=ISO-8859-1"], "/caf%C3%83%C2%A9.html"),
    ("ISO-8859-1", b"caf\xe9.html", ["--no-iri"], "/caf%E9.html"),
])
def test_links_are_encoded_in_the_charset_of_their_page(pelmo, http_server, charset, link,
                                                        options, target):
    http_server.route("GET", "/index.html", Response(
        body=b'<a href="' + link + b'">x</a>',
        headers=[("Content-Type", "text/html; charset=" + charset)]))
    http_server.route("GET", target, Response(body=b"x", headers=HTML))
    result = crawl(pelmo, "-r", *options, http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert gets(http_server) == ["/index.html", target]


def test_ftp_start_url_through_a_proxy_is_crawled_with_its_ftp_links(pelmo, http_proxy):
    # The proxy answers for an FTP site; nothing listens on port 9.
    site = "ftp://127.0.0.1:9"
    http_proxy.route("GET", site + "/dir/", Response(
        body='<a href="a.txt">a</a> <a href="%s/other/b.txt">b</a>' % site, headers=HTML))
    for path in ("/dir/a.txt", "/other/b.txt"):
        http_proxy.route("GET", site + path, Response(body=b"text"))
    # No robots.txt is asked for: robots rules concern HTTP links only.
    result = crawl(pelmo, "-r", site + "/dir/", env={"ftp_proxy": http_proxy.url()})
    assert result.status == 0, result.stderr
    assert [r.target for r in http_proxy.requests] == [
        site + "/dir/", site + "/dir/a.txt", site + "/other/b.txt"]


def test_delete_after_with_ftp_links_removes_each_file_once(pelmo, http_server, ftpd):
    (ftpd.root / "notes.txt").write_bytes(b"notes")
    serve(http_server, {"/index.html": page(ftpd.url("/notes.txt", anonymous=True))})
    result = crawl(pelmo, "-r", "-H", "--follow-ftp", "--delete-after",
                   http_server.url("/index.html"))
    assert result.status == 0, result.stderr
    assert files(pelmo.cwd) == []
    assert "unlink:" not in result.stderr
