"""HTTP authentication end to end: Basic (answered, unasked, remembered per server), Digest with
a response the test computes itself, NTLM over one kept-alive connection, the proxy's Basic
credentials, and the failures a user sees."""

import base64
import hashlib
import re
import struct

import pytest

from servers.http_server import Response

BODY = b"the protected text\n"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def basic_server(server, path, user="u", password="p", realm="r"):
    """`path` answers 200 to the right Basic credentials, 401 with a Basic challenge otherwise."""
    def answer(request):
        if request.header("Authorization") == basic(user, password):
            return Response(body=BODY)
        return Response(401, headers=[("WWW-Authenticate", f'Basic realm="{realm}"')],
                        body=b"no\n")
    server.route("GET", path, answer)


def fetch(pelmo, *args):
    return pelmo.run("--no-config", "-t", "1", *args)


def authorization_headers(server, path):
    return [r.header("Authorization") for r in server.hits(path)]


def test_basic_challenge_is_answered(pelmo, http_server):
    basic_server(http_server, "/secret.txt")
    result = fetch(pelmo, "--user=u", "--password=p", http_server.url("/secret.txt"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "secret.txt").read_bytes() == BODY
    assert authorization_headers(http_server, "/secret.txt") == [None, basic("u", "p")]


def test_http_user_and_password_win_over_the_general_ones(pelmo, http_server):
    basic_server(http_server, "/secret.txt", user="hu", password="hp")
    result = fetch(pelmo, "--user=u", "--password=p", "--http-user=hu", "--http-password=hp",
                   http_server.url("/secret.txt"))
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/secret.txt")[-1] == basic("hu", "hp")


def test_url_credentials_wait_for_the_challenge(pelmo, http_server):
    basic_server(http_server, "/secret.txt", user="me", password="pw")
    url = http_server.url("/secret.txt").replace("://", "://me:pw@")
    result = fetch(pelmo, url)
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/secret.txt") == [None, basic("me", "pw")]


def test_wrong_password_fails_with_status_6(pelmo, http_server):
    basic_server(http_server, "/secret.txt")
    result = fetch(pelmo, "--user=u", "--password=wrong", http_server.url("/secret.txt"))
    assert result.status == 6
    assert "Username/Password Authentication Failed.\n" in result.stderr
    # One answer to the challenge, never a second one.
    assert authorization_headers(http_server, "/secret.txt") == [None, basic("u", "wrong")]
    assert not (pelmo.cwd / "secret.txt").exists()


def test_challenge_without_credentials_fails(pelmo, http_server):
    basic_server(http_server, "/secret.txt")
    result = fetch(pelmo, http_server.url("/secret.txt"))
    assert result.status == 6
    assert "Username/Password Authentication Failed.\n" in result.stderr
    assert authorization_headers(http_server, "/secret.txt") == [None]


def test_unknown_scheme(pelmo, http_server):
    http_server.route("GET", "/neg", Response(401, headers=[("WWW-Authenticate", "Negotiate")]))
    result = fetch(pelmo, "--user=u", "--password=p", http_server.url("/neg"))
    assert result.status == 6
    assert "Unknown authentication scheme.\n" in result.stderr
    assert len(http_server.hits("/neg")) == 1


def test_first_known_challenge_is_answered(pelmo, http_server):
    def answer(request):
        if request.header("Authorization") == basic("u", "p"):
            return Response(body=BODY)
        return Response(401, headers=[("WWW-Authenticate", "Negotiate"),
                                      ("WWW-Authenticate", 'basic realm="r"'),
                                      ("WWW-Authenticate", 'Digest realm="r", nonce="n"')])
    http_server.route("GET", "/multi", answer)
    result = fetch(pelmo, "--user=u", "--password=p", http_server.url("/multi"))
    assert result.status == 0, result.stderr


# Unasked credentials go only to the servers of URLs the user named.
def test_basic_unasked_with_auth_no_challenge(pelmo, http_server):
    http_server.route("GET", "/open.txt", Response(body=BODY))
    result = fetch(pelmo, "--auth-no-challenge", "--user=u", "--password=p",
                   http_server.url("/open.txt"))
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/open.txt") == [basic("u", "p")]


def test_no_credentials_unasked_by_default(pelmo, http_server):
    http_server.route("GET", "/open.txt", Response(body=BODY))
    result = fetch(pelmo, "--user=u", "--password=p", http_server.url("/open.txt"))
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/open.txt") == [None]


def test_auth_no_challenge_does_not_follow_a_redirection(pelmo, make_http_server):
    origin = make_http_server()
    elsewhere = make_http_server()
    elsewhere.route("GET", "/landing.txt", Response(body=BODY))
    origin.route("GET", "/start", Response(302, headers=[
        ("Location", elsewhere.url("/landing.txt"))]))
    result = fetch(pelmo, "--auth-no-challenge", "--user=u", "--password=p", origin.url("/start"))
    assert result.status == 0, result.stderr
    assert authorization_headers(origin, "/start") == [basic("u", "p")]
    assert authorization_headers(elsewhere, "/landing.txt") == [None]


def test_auth_no_challenge_reaches_an_input_file_url(pelmo, http_server):
    http_server.route("GET", "/listed.txt", Response(body=BODY))
    (pelmo.cwd / "urls").write_text(http_server.url("/listed.txt") + "\n")
    result = fetch(pelmo, "--auth-no-challenge", "--user=u", "--password=p", "-i", "urls")
    assert result.status == 0, result.stderr
    assert authorization_headers(http_server, "/listed.txt") == [basic("u", "p")]


def test_server_that_asked_gets_basic_at_once_later(pelmo, make_http_server):
    server = make_http_server()
    other_port = make_http_server()
    basic_server(server, "/one.txt")
    basic_server(server, "/two.txt")
    basic_server(other_port, "/three.txt")
    result = fetch(pelmo, "--user=u", "--password=p", server.url("/one.txt"),
                   server.url("/two.txt"), other_port.url("/three.txt"))
    assert result.status == 0, result.stderr
    assert authorization_headers(server, "/one.txt") == [None, basic("u", "p")]
    assert authorization_headers(server, "/two.txt") == [basic("u", "p")]
    # The same host on another port is another server: it has to ask first.
    assert authorization_headers(other_port, "/three.txt") == [None, basic("u", "p")]


def test_credentials_are_masked_in_the_debug_log(pelmo, http_server):
    basic_server(http_server, "/secret.txt", user="user", password="sekrit")
    result = fetch(pelmo, "-d", "--user=user", "--password=sekrit",
                   http_server.url("/secret.txt"))
    assert result.status == 0, result.stderr
    assert "---request begin---" in result.stderr
    assert "Authorization:" in result.stderr
    encoded = basic("user", "sekrit").split()[1]
    assert encoded not in result.stderr
    assert "sekrit" not in result.stderr


# --- Digest ---------------------------------------------------------------------------------

def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_fields(value):
    assert value.startswith("Digest "), value
    fields = {}
    for match in re.finditer(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', value[7:]):
        name, quoted, bare = match.groups()
        assert name not in fields, value
        fields[name] = re.sub(r"\\(.)", r"\1", quoted) if quoted is not None else bare
    return fields


def expected_response(user, password, fields, method, algorithm=None):
    """RFC 2617 3.2.2.1 with qop "auth", from the fields the client sent."""
    ha1 = md5(f"{user}:{fields['realm']}:{password}")
    if algorithm == "MD5-sess":
        ha1 = md5(f"{ha1}:{fields['nonce']}:{fields['cnonce']}")
    ha2 = md5(f"{method}:{fields['uri']}")
    return md5(f"{ha1}:{fields['nonce']}:{fields['nc']}:{fields['cnonce']}:{fields['qop']}:{ha2}")


def digest_server(server, path, challenge, user, password, algorithm=None):
    seen = []

    def answer(request):
        value = request.header("Authorization")
        if value is None:
            return Response(401, headers=[("WWW-Authenticate", challenge)], body=b"no\n")
        fields = digest_fields(value)
        seen.append(fields)
        if fields["response"] == expected_response(user, password, fields, request.method,
                                                   algorithm):
            return Response(body=BODY)
        return Response(401, headers=[("WWW-Authenticate", challenge)])
    server.route("GET", path, answer)
    return seen


@pytest.mark.parametrize("algorithm", [None, "MD5", "MD5-sess"])
def test_digest_challenge_is_answered(pelmo, http_server, algorithm):
    challenge = ('Digest realm="testrealm@host.com", qop="auth,auth-int", '
                 'nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", '
                 'opaque="5ccc069c403ebaf9f0171e9517f40e41"')
    if algorithm:
        challenge += f", algorithm={algorithm}"
    seen = digest_server(http_server, "/dir/index.html", challenge, "Mufasa", "Circle Of Life",
                         algorithm)
    result = fetch(pelmo, "--user=Mufasa", "--password=Circle Of Life", "-O", "out",
                   http_server.url("/dir/index.html?x=1"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "out").read_bytes() == BODY
    assert len(seen) == 1
    fields = seen[0]
    assert fields["username"] == "Mufasa"
    assert fields["realm"] == "testrealm@host.com"
    assert fields["nonce"] == "dcd98b7102dd2f0e8b11d0f600bfb0c093"
    assert fields["uri"] == "/dir/index.html?x=1"
    assert fields["qop"] == "auth"
    assert fields["nc"] == "00000001"
    assert re.fullmatch(r"[0-9a-f]{8}", fields["cnonce"])
    assert fields["opaque"] == "5ccc069c403ebaf9f0171e9517f40e41"
    assert fields.get("algorithm") == algorithm


@pytest.mark.parametrize("challenge, status, message", [
    ('Digest realm="r", nonce="n", qop="auth-int"', 1,
     "Unsupported quality of protection 'auth-int'.\n"),
    ('Digest realm="r", nonce="n", qop="auth", algorithm=SHA-256', 1,
     "Unsupported algorithm 'SHA-256'.\n"),
    ('Digest realm="r", nonce="n"', 1, None),
    ('Digest nonce="n", qop="auth"', 7, "Required attribute missing from Header received.\n"),
])
def test_digest_challenge_that_cannot_be_answered(pelmo, http_server, challenge, status, message):
    http_server.route("GET", "/d", Response(401, headers=[("WWW-Authenticate", challenge)]))
    result = fetch(pelmo, "--user=u", "--password=p", http_server.url("/d"))
    assert result.status == status, result.stderr
    if message:
        assert message in result.stderr
    assert len(http_server.hits("/d")) == 1


# --- NTLM -----------------------------------------------------------------------------------

# E. Glass, "The NTLM Authentication Protocol and Security Support Provider": the LM and NTLM
# responses of the password "SecREt01" to the server challenge 0x0123456789abcdef.
NTLM_CHALLENGE = bytes.fromhex("0123456789abcdef")
NTLM_LM = bytes.fromhex("c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56")
NTLM_NT = bytes.fromhex("25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6")


def ntlm_message(value):
    assert value and value.startswith("NTLM "), value
    message = base64.b64decode(value[5:], validate=True)
    assert message[:8] == b"NTLMSSP\0"
    return message


def security_buffer(message, at):
    length, allocated, offset = struct.unpack_from("<HHH", message, at)
    assert allocated == length
    assert offset + length <= len(message)
    return message[offset:offset + length]


def challenge_message():
    message = bytearray(48)
    message[:8] = b"NTLMSSP\0"
    struct.pack_into("<I", message, 8, 2)
    struct.pack_into("<I", message, 20, 0x8201)
    message[24:32] = NTLM_CHALLENGE
    return "NTLM " + base64.b64encode(bytes(message)).decode()


def ntlm_server(server, path, steps):
    """A server that runs the three NTLM steps on `path` and records each decoded message."""
    def answer(request):
        value = request.header("Authorization")
        if value is None or value.startswith("Basic "):
            if steps:  # after a completed exchange, an unauthenticated request is refused
                return Response(403)
            return Response(401, headers=[("WWW-Authenticate", "NTLM")], body=b"no\n")
        message = ntlm_message(value)
        steps.append((request.connection, message))
        kind = struct.unpack_from("<I", message, 8)[0]
        if kind == 1:
            return Response(401, headers=[("WWW-Authenticate", challenge_message())])
        return Response(body=BODY)
    server.route("GET", path, answer)


# With --auth-no-challenge every request starts with Basic credentials, which a connection that
# NTLM has authenticated must not send.
@pytest.mark.parametrize("extra", [[], ["--auth-no-challenge"]])
def test_ntlm_exchange(pelmo, http_server, extra):
    steps = []
    ntlm_server(http_server, "/ntlm.txt", steps)
    http_server.route("GET", "/after.txt", Response(body=b"after\n"))
    result = fetch(pelmo, *extra, "--user=DOM\\user", "--password=SecREt01",
                   http_server.url("/ntlm.txt"), http_server.url("/after.txt"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "ntlm.txt").read_bytes() == BODY
    assert [struct.unpack_from("<I", m, 8)[0] for _, m in steps] == [1, 3]

    negotiate = steps[0][1]
    assert negotiate == (b"NTLMSSP\0" + struct.pack("<II", 1, 0x0202)
                         + struct.pack("<HHHH", 0, 0, 32, 0) * 2)

    authenticate = steps[1][1]
    assert security_buffer(authenticate, 28) == b"DOM"
    assert security_buffer(authenticate, 36) == b"user"
    assert security_buffer(authenticate, 12) == NTLM_LM
    assert security_buffer(authenticate, 20) == NTLM_NT
    assert struct.unpack_from("<H", authenticate, 56)[0] == len(authenticate)

    # The exchange ran on one connection, and that connection stays authenticated: the next
    # request on it carries no Authorization at all.
    first = http_server.hits("/ntlm.txt")
    assert len({r.connection for r in first}) == 1
    after = http_server.hits("/after.txt")
    assert [r.header("Authorization") for r in after] == [None]
    assert after[0].connection == first[0].connection


# --- Proxy ----------------------------------------------------------------------------------

def test_proxy_gets_basic_at_once(pelmo, http_server, http_proxy):
    http_server.route("GET", "/via.txt", Response(body=BODY))
    result = fetch(pelmo, "-e", f"http_proxy={http_proxy.url()}", "--proxy-user=pu",
                   "--proxy-password=pp", http_server.url("/via.txt"))
    assert result.status == 0, result.stderr
    assert [r.header("Proxy-Authorization") for r in http_proxy.requests] == [basic("pu", "pp")]
    # The proxy's credentials are for the proxy only.
    assert [r.header("Proxy-Authorization") for r in http_server.requests] == [None]
    assert [r.header("Authorization") for r in http_server.requests] == [None]


def test_proxy_credentials_from_the_proxy_url(pelmo, http_server, http_proxy):
    http_server.route("GET", "/via.txt", Response(body=BODY))
    proxy = http_proxy.url().replace("://", "://pu:pp@")
    result = fetch(pelmo, "-e", f"http_proxy={proxy}", http_server.url("/via.txt"))
    assert result.status == 0, result.stderr
    assert [r.header("Proxy-Authorization") for r in http_proxy.requests] == [basic("pu", "pp")]
