"""Credentials from ~/.netrc end to end: used for a challenge, the "default" entry kept out of
HTTP, the other sources' precedence, the `netrc` setting, and an unreadable file."""

import base64

from servers.http_server import Response

BODY = b"the protected text\n"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def basic_server(server, path, user, password):
    def answer(request):
        if request.header("Authorization") == basic(user, password):
            return Response(body=BODY)
        return Response(401, headers=[("WWW-Authenticate", 'Basic realm="r"')], body=b"no\n")
    server.route("GET", path, answer)


def fetch(pelmo, *args):
    return pelmo.run("--no-config", "-t", "1", *args)


def write_netrc(pelmo, text):
    (pelmo.home / ".netrc").write_text(text)


def authorization_headers(server, path):
    return [r.header("Authorization") for r in server.hits(path)]


def test_netrc_credentials_answer_the_challenge(pelmo, http_server):
    basic_server(http_server, "/n.txt", "nu", "n p")
    write_netrc(pelmo, "machine other.example login x password y\n"
                       "machine 127.0.0.1\n  login nu\n  password \"n p\"\n")
    result = fetch(pelmo, http_server.url("/n.txt"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "n.txt").read_bytes() == BODY
    assert authorization_headers(http_server, "/n.txt") == [None, basic("nu", "n p")]


def test_netrc_beats_the_user_setting_but_not_the_url(pelmo, http_server):
    basic_server(http_server, "/n.txt", "nu", "np")
    basic_server(http_server, "/u.txt", "uu", "up")
    write_netrc(pelmo, "machine 127.0.0.1 login nu password np\n")
    url_with_user = http_server.url("/u.txt").replace("://", "://uu:up@")
    result = fetch(pelmo, "--user=gu", "--password=gp", http_server.url("/n.txt"), url_with_user)
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/n.txt")[-1] == basic("nu", "np")
    assert authorization_headers(http_server, "/u.txt")[-1] == basic("uu", "up")


def test_default_entry_is_not_used_for_http(pelmo, http_server):
    basic_server(http_server, "/n.txt", "du", "dp")
    write_netrc(pelmo, "default login du password dp\n")
    result = fetch(pelmo, http_server.url("/n.txt"))
    assert result.status == 6
    assert authorization_headers(http_server, "/n.txt") == [None]


def test_netrc_setting_off(pelmo, http_server):
    basic_server(http_server, "/n.txt", "nu", "np")
    write_netrc(pelmo, "machine 127.0.0.1 login nu password np\n")
    result = fetch(pelmo, "-e", "netrc=off", http_server.url("/n.txt"))
    assert result.status == 6
    assert authorization_headers(http_server, "/n.txt") == [None]


def test_unreadable_netrc_is_reported_once_and_only_when_used(pelmo, http_server):
    http_server.route("GET", "/a.txt", Response(body=BODY))
    http_server.route("GET", "/b.txt", Response(body=BODY))
    (pelmo.home / ".netrc").mkdir()
    message = f"pelmo: Cannot read {pelmo.home / '.netrc'} (Is a directory).\n"

    result = fetch(pelmo, "-e", "netrc=off", http_server.url("/a.txt"))
    assert result.status == 0, result.stderr
    assert "Cannot read" not in result.stderr

    result = fetch(pelmo, http_server.url("/a.txt"), http_server.url("/b.txt"))
    assert result.status == 0, result.stderr
    assert result.stderr.count(message) == 1, result.stderr


def test_netrc_diagnostics_on_standard_error(pelmo, http_server):
    basic_server(http_server, "/n.txt", "nu", "np")
    write_netrc(pelmo, "login early\nmachine 127.0.0.1 login nu password np\nbogus\n")
    path = pelmo.home / ".netrc"
    result = fetch(pelmo, "-o", "log", http_server.url("/n.txt"))
    assert result.status == 0, result.stderr
    assert result.stderr == (
        f"pelmo: {path}:1: warning: 'login' token appears before any machine name\n"
        f'pelmo: {path}:3: unknown token "bogus"\n')
