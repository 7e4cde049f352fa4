"""Hostile pages under recursion: links and redirections that try to leave the download tree, pages
of a million links, a robots.txt of 100 MB, style sheets of url( and comments without end. Each
run ends with the documented status and a clear message, in bounded memory (peak resident set
measured as in test_hostile.py), with every file inside the tree and nothing outside it touched."""

import itertools
import os

import pytest

from hostile import MIB, PEAK_LIMIT_KIB, repeat, run_measured, tree
from servers.http_server import Response
from servers.stream_server import StreamServer

HTML = [("Content-Type", "text/html")]
UP = "../" * 8


def crawl(pelmo, *args, **kw):
    return pelmo.run("--no-config", "--tries=1", "--waitretry=0", "-r", *args, **kw)


# Names that climb out of the tree --------------------------------------------------------------

# Each link or redirection names a file "pelmo-up-*" in a directory that, taken literally, lies
# far above the working directory.
CLIMBING_LINKS = [
    UP + "pelmo-up-dots.txt",
    "/" + UP + "pelmo-up-rooted.txt",
    "%2e%2e/" * 8 + "pelmo-up-escaped-dots.txt",
    "..%2F" * 8 + "pelmo-up-escaped-slash.txt",
    "..%2f" * 8 + "pelmo-up-escaped-lower.txt",
    "..\\" * 8 + "pelmo-up-backslash.txt",
    "..%5C" * 8 + "pelmo-up-escaped-backslash.txt",
    ".%2e/" * 8 + "pelmo-up-half-escaped.txt",
    "sub/" + "..%2F" * 8 + "pelmo-up-below.txt",
    "sub%2F" + "..%2F" * 8 + "pelmo-up-glued.txt",
]
# Links that must not be followed at all.
FOREIGN_LINKS = [
    "file:///etc/passwd",
    "file:" + UP + "pelmo-up-file.txt",
    "javascript:alert(1)",
    "mailto:pelmo@127.0.0.1",
    "http://127.0.0.2:9/pelmo-up-other-host.txt",
    "ftp://127.0.0.1:9/pelmo-up-ftp-link.txt",
]
REDIRECTS = {
    "/redirect/file": "file:///etc/passwd",
    "/redirect/up": "/" + UP + "pelmo-up-redirected.html",
    "/redirect/escaped": "/%2e%2e/%2e%2e/" + "..%2F" * 6 + "pelmo-up-redirected-escaped.html",
}
ABSOLUTE = "/etc/pelmo-absolute.txt"


def climbing_site(server, ftp_server):
    links = CLIMBING_LINKS + FOREIGN_LINKS + list(REDIRECTS) + [ABSOLUTE, "/redirect/ftp"]
    body = "<html><body>\n%s</body></html>\n" % "".join(
        '<a href="%s">x</a><img src="%s">\n' % (link, link) for link in links)
    server.route("GET", "/d/e/index.html", Response(body=body, headers=HTML))
    for path, target in REDIRECTS.items():
        server.route("GET", path, Response(302, headers=[("Location", target)]))
    ftp_server.files["/pelmo-up-ftp.txt"] = b"ftp payload"
    server.route("GET", "/redirect/ftp", Response(302, headers=[
        ("Location", ftp_server.url("/" + UP + "pelmo-up-ftp.txt"))]))
    server.route("GET", "*", lambda request: Response(
        body=b"<html>payload</html>" if request.path.endswith(".html") else b"payload",
        headers=HTML if request.path.endswith(".html") else [("Content-Type", "text/plain")]))


@pytest.mark.parametrize("options, top", [
    ([], None),
    (["-nH"], None),
    (["-nd"], None),
    (["-P", "dl"], "dl"),
    (["-nH", "--cut-dirs=2"], None),
    (["-nd", "-P", "dl"], "dl"),
    (["-x", "--protocol-directories", "-p", "-l", "inf"], None),
])
def test_climbing_links_and_redirections_stay_in_the_tree(pelmo, http_server, ftp_server, options,
                                                         top):
    climbing_site(http_server, ftp_server)
    before = tree(pelmo.root)
    result = crawl(pelmo, "-e", "robots=off", *options, http_server.url("/d/e/index.html"))
    # The redirection to file: is refused ("Unsupported scheme"), which sets the status; all else
    # is fetched and saved.
    assert result.status == 1, result.stderr
    assert "Unsupported scheme" in result.stderr
    files = tree(pelmo.cwd)
    if top:
        assert all(p == top or p.startswith(top + "/") for p in files), files
    # Every climbing link was fetched and saved inside the tree, under some name.
    targets = [r.target for r in http_server.requests]
    for name in [link.rsplit("/", 1)[-1].rsplit("\\", 1)[-1] for link in CLIMBING_LINKS]:
        name = name.rsplit("%2F", 1)[-1].rsplit("%2f", 1)[-1].rsplit("%5C", 1)[-1]
        assert any(t.endswith(name) for t in targets), (name, targets)
        assert any(p.endswith(name) for p in files), (name, files)
    for name in ["pelmo-up-redirected.html", "pelmo-up-redirected-escaped.html"]:
        assert any(t.endswith(name) for t in targets), (name, targets)
    assert any(p.endswith("pelmo-absolute.txt") for p in files), files
    assert "RETR pelmo-up-ftp.txt" in ftp_server.commands
    # Nothing was followed to another host or scheme, and nothing outside the tree changed.
    assert not any("other-host" in t or "ftp-link" in t or "up-file" in t for t in targets)
    assert tree(pelmo.root) == sorted(set(before) | {"work/" + p for p in files} | {"work"})
    for place in pelmo.cwd.parents:
        assert not any(p.name.startswith("pelmo-up-") for p in place.iterdir()), place


# Pages with a million links --------------------------------------------------------------------

# A million links take half a minute under the sanitizers; PELMO_HOSTILE_LINKS sets the count
# for a measurement by hand.
LINK_COUNT = int(os.environ.get("PELMO_HOSTILE_LINKS", "200000"))


def link_page(link):
    """A page of LINK_COUNT links, link(number) each, streamed."""
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
            b"<html><body>\n")
    numbers = iter(range(LINK_COUNT))

    def pieces():
        yield head
        while True:
            block = b"".join(b'<a href="%s">x</a>\n' % link(n)
                             for n in itertools.islice(numbers, 20000))
            if not block:
                break
            yield block
        yield b"</body></html>\n"
    return pieces


def small(body, content_type="text/html"):
    return lambda: iter([b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (content_type.encode(), len(body),
                                                            body)])


LINK_CASES = {
    # distinct URLs that a suffix rule rejects
    "links rejected by -R": (lambda n: b"/skip/f%07d.bin" % n, ["-R", "*.bin"], []),
    # distinct URLs on another host, not followed without -H
    "links to another host": (lambda n: b"http://127.0.0.2:9/f%07d.html" % n, [], []),
    # one URL over and over: fetched once
    "copies of one link": (lambda n: b"/same.html", [], ["/robots.txt", "/same.html"]),
}


@pytest.mark.parametrize("case", list(LINK_CASES))
def test_page_with_a_great_many_links(pelmo, case):
    link, options, fetched = LINK_CASES[case]
    page = link_page(link)
    with StreamServer(routes={"/page.html": page, "/same.html": small(b"<p>same</p>")}) as srv:
        result = run_measured(pelmo, "--no-config", "--tries=1", "-r", "-nv", *options,
                              srv.url("/page.html"), name=f"{case} ({LINK_COUNT})")
        request_lines = list(srv.request_lines)
    assert result.status == 0, result.stderr
    assert [line.split()[1] for line in request_lines] == ["/page.html"] + fetched
    saved = pelmo.cwd / f"127.0.0.1:{srv.port}" / "page.html"
    size_kib = saved.stat().st_size // 1024
    assert size_kib > 4 * 1024
    # The page itself is mapped while it is read. Links kept until the page is done would cost
    # about 0.8 KiB each under the sanitizers: 160 MiB here.
    assert result.peak_kib < PEAK_LIMIT_KIB + size_kib, f"{case}: peak {result.peak_kib} KiB"


# robots.txt of 100 MB ----------------------------------------------------------------------------

ROBOTS_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
ROBOTS_RULES = b"User-agent: *\nDisallow: /private/\n"

ROBOTS_CASES = {
    "robots.txt of one line of 100 MB": lambda: itertools.chain(
        [ROBOTS_HEAD + ROBOTS_RULES + b"Disallow: /"], repeat(b"a", 100 * MIB)),
    "robots.txt of 100 MB of lines": lambda: itertools.chain(
        [ROBOTS_HEAD + ROBOTS_RULES], repeat(b"Disallow: /junk/x\nAllow: /private/\n",
                                             100 * MIB)),
}


@pytest.mark.parametrize("case", list(ROBOTS_CASES))
def test_robots_txt_of_100_mb(pelmo, case):
    page = b'<a href="/private/secret.html">s</a><a href="/open.html">o</a>'
    routes = {"/robots.txt": ROBOTS_CASES[case], "/index.html": small(page),
              "/open.html": small(b"open"), "/private/secret.html": small(b"secret")}
    with StreamServer(routes=routes) as srv:
        result = run_measured(pelmo, "--no-config", "--tries=1", "-r", "-nv",
                              srv.url("/index.html"), name=case)
        request_lines = list(srv.request_lines)
    assert result.status == 0, result.stderr
    # The rules at the top of the file hold; the crawl goes on past the rest.
    assert [line.split()[1] for line in request_lines] == ["/index.html", "/robots.txt",
                                                           "/open.html"]
    assert "robots.txt: only its first 512 KiB are read" in result.stderr, result.stderr
    assert result.peak_kib < PEAK_LIMIT_KIB, f"{case}: peak {result.peak_kib} KiB"


# Style sheets without end -------------------------------------------------------------------------

CSS_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nConnection: close\r\n\r\n"

CSS_CASES = {
    "style sheet of nested url( without end": lambda: itertools.chain(
        [CSS_HEAD + b"a{background:"], repeat(b"url(", 30 * MIB)),
    "style sheet of url( and quotes without end": lambda: itertools.chain(
        [CSS_HEAD + b"a{background:"], repeat(b"url(\"url('", 30 * MIB)),
    "style sheet of comments without end": lambda: itertools.chain(
        [CSS_HEAD + b"a{b:url(first.png)}"], repeat(b"/*" + b"*" * 100 + b"x" * 154, 30 * MIB),
        [b" url(last.png)"]),
}


@pytest.mark.parametrize("requisites", [False, True])
@pytest.mark.parametrize("case", list(CSS_CASES))
def test_style_sheet_without_end(pelmo, case, requisites):
    page = b'<link rel="stylesheet" href="/s.css"><a href="/next.html">n</a>'
    routes = {"/index.html": small(page), "/s.css": CSS_CASES[case],
              "/next.html": small(b"next"), "/first.png": small(b"png", "image/png"),
              "/last.png": small(b"png", "image/png")}
    with StreamServer(routes=routes) as srv:
        result = run_measured(pelmo, "--no-config", "--tries=1", "-nv", "-e", "robots=off",
                              *(["-p"] if requisites else ["-r"]), srv.url("/index.html"),
                              name=f"{case}{' (-p)' if requisites else ''}", timeout=60)
        paths = [line.split()[1] for line in srv.request_lines]
    assert result.status == 0, result.stderr
    expected = ["/index.html", "/s.css"] + ([] if requisites else ["/next.html"])
    if "comments" in case:
        # Unclosed comments hide nothing: a url( after them is a link.
        expected += ["/first.png", "/last.png"]
    assert sorted(paths) == sorted(expected)
    css = pelmo.cwd / f"127.0.0.1:{srv.port}" / "s.css"
    size_kib = css.stat().st_size // 1024
    assert size_kib >= 30 * 1024
    # The style sheet itself is mapped while it is read; a copy of it for the scanner would show.
    assert result.peak_kib < PEAK_LIMIT_KIB // 2 + size_kib, f"{case}: peak {result.peak_kib} KiB"


HTML_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"

PAGE_CASES = {
    # Every "<!--" once looked for a "-->" to the end of the page: hours for a page of a few MB.
    "page of unclosed comments": lambda: itertools.chain(
        [HTML_HEAD + b'<a href="/first.html">f</a>'], repeat(b"<!--" + b"-" * 30 + b"x" * 30,
                                                             20 * MIB),
        [b'<a href="/last.html">l</a>']),
    # Every end tag once scanned the CSS of all the style elements inside its own again.
    "page of nested style elements": lambda: itertools.chain(
        [HTML_HEAD + b'<a href="/first.html">f</a>'], repeat(b"<style>", 1400000),
        repeat(b"</style>", 1600000), [b'<a href="/last.html">l</a>']),
}


@pytest.mark.parametrize("case", list(PAGE_CASES))
def test_page_of_unclosed_markup(pelmo, case):
    with StreamServer(routes={"/index.html": PAGE_CASES[case], "/first.html": small(b"f"),
                              "/last.html": small(b"l")}) as srv:
        result = run_measured(pelmo, "--no-config", "--tries=1", "-nv", "-r", "-e", "robots=off",
                              srv.url("/index.html"), name=case, timeout=60)
        paths = [line.split()[1] for line in srv.request_lines]
    assert result.status == 0, result.stderr
    # They hide nothing: the link after them is followed.
    assert paths == ["/index.html", "/first.html", "/last.html"]
    size_kib = (pelmo.cwd / f"127.0.0.1:{srv.port}" / "index.html").stat().st_size // 1024
    assert result.peak_kib < PEAK_LIMIT_KIB + size_kib, f"{case}: peak {result.peak_kib} KiB"
