"""FTP retrieval end to end: pyftpdlib for a real server, the scripted server for exact dialogues,
listing formats and faults (servers/ftp_server.py)."""

import datetime
import os
import re
import stat
import time

import pytest

from servers.ftp_server import (CLOSE, DEFAULT, Entry, Passive, Transfer, unix_listing,
                                vms_listing, winnt_listing)

DATA = bytes(range(256)) * 40  # 10240 bytes, every byte value

LOGIN = ["USER anonymous", "PASS -anon@", "SYST", "PWD", "TYPE I"]


def fetch(pelmo, *args, **kw):
    """pelmo without startup files and without pauses between tries."""
    return pelmo.run("--no-config", "--waitretry=0", *args, **kw)


def tree(root):
    """Every path below `root` (relative), with "@" after symbolic links and "/" after
    directories."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            mark = "@" if os.path.islink(path) else "/" if os.path.isdir(path) else ""
            found.append(os.path.relpath(path, root) + mark)
    return sorted(found)


# pyftpdlib --------------------------------------------------------------------------------------

def test_anonymous_file_with_transcript(pelmo, ftpd):
    (ftpd.root / "pub").mkdir()
    (ftpd.root / "pub" / "data.bin").write_bytes(DATA)
    result = fetch(pelmo, ftpd.url("/pub/data.bin", anonymous=True))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "data.bin").read_bytes() == DATA
    assert ftpd.commands[:9] == LOGIN + ["CWD /pub", "SIZE data.bin", "PASV", "RETR data.bin"]
    lines = result.stderr.splitlines()
    assert re.fullmatch(r"--\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--  ftp://127\.0\.0\.1:\d+/pub/data\.bin",
                        lines[0])
    assert lines[1] == "           => 'data.bin'"
    assert "Logging in as anonymous ... Logged in!" in lines
    assert "==> SYST ... done.    ==> PWD ... done." in lines
    assert "==> TYPE I ... done.  ==> CWD (0) '/pub' ... done." in lines
    assert "==> SIZE 'data.bin' ... 10240" in lines
    assert "==> PASV ... done.    ==> RETR 'data.bin' ... done." in lines
    assert "Length: 10240 (10K) (unauthoritative)" in lines
    assert re.search(r"\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \([^)]+\) - 'data.bin' saved \[10240\]\n\n",
                     result.stderr)


def test_named_users_from_url_options_and_netrc(pelmo, make_ftpd):
    ftpd = make_ftpd(anonymous=False)
    (ftpd.root / "f.txt").write_bytes(b"for users")
    assert fetch(pelmo, ftpd.url("/f.txt")).status == 0
    assert fetch(pelmo, "--ftp-user=user", "--ftp-password=secret", "-O", "opt.txt",
                 ftpd.url("/f.txt", anonymous=True)).status == 0
    (pelmo.home / ".netrc").write_text("machine 127.0.0.1 login user password secret\n")
    assert fetch(pelmo, "-O", "netrc.txt", ftpd.url("/f.txt", anonymous=True)).status == 0
    for name in ("f.txt", "opt.txt", "netrc.txt"):
        assert (pelmo.cwd / name).read_bytes() == b"for users"
    assert [c for c in ftpd.commands if c.startswith(("USER", "PASS"))] == [
        "USER user", "PASS secret"] * 3

    wrong = fetch(pelmo, "--tries=3", "ftp://user:nope@127.0.0.1:%d/f.txt" % ftpd.port)
    assert wrong.status == 6
    assert "Logging in as user ... \nLogin incorrect.\n" in wrong.stderr
    assert "nope" not in wrong.stderr
    assert ftpd.commands.count("PASS nope") == 1  # a refused password is not tried again


def test_tree_with_symbolic_link_over_one_connection(pelmo, ftpd):
    pub = ftpd.root / "pub"
    (pub / "sub" / "deeper").mkdir(parents=True)
    (pub / "a.txt").write_bytes(b"a")
    (pub / "sub" / "b.txt").write_bytes(b"bb")
    (pub / "sub" / "deeper" / "c.txt").write_bytes(b"ccc")
    os.symlink("a.txt", pub / "link")
    # A recent time is listed to the minute (pyftpdlib lists in UTC).
    stamp = (int(time.time()) - 86400) // 60 * 60
    os.utime(pub / "a.txt", (stamp, stamp))

    result = fetch(pelmo, "-r", "-nH", ftpd.url("/pub/", anonymous=True), env={"TZ": "UTC"})
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["pub/", "pub/a.txt", "pub/link", "pub/sub/", "pub/sub/b.txt",
                               "pub/sub/deeper/", "pub/sub/deeper/c.txt"]
    assert (pelmo.cwd / "pub" / "link").read_bytes() == b"a"
    assert os.stat(pelmo.cwd / "pub" / "a.txt").st_mtime == stamp
    assert ftpd.commands.count("USER anonymous") == 1
    assert ftpd.commands.count("LIST -a") == 3
    assert "Downloaded: 4 files, 7 in " in result.stderr

    links = fetch(pelmo, "-r", "-nH", "-l", "1", "--no-retr-symlinks", "-P", "second",
                  ftpd.url("/pub/", anonymous=True))
    assert links.status == 0, links.stderr
    assert tree(pelmo.cwd / "second") == ["pub/", "pub/a.txt", "pub/link@"]
    assert os.readlink(pelmo.cwd / "second" / "pub" / "link") == "a.txt"
    assert "Creating symlink 'second/pub/link' -> 'a.txt'\n" in links.stderr

    again = fetch(pelmo, "-r", "-nH", "-l", "1", "--no-retr-symlinks", "-P", "second",
                  ftpd.url("/pub/", anonymous=True))
    assert "Already have correct symlink 'second/pub/link' -> 'a.txt'\n" in again.stderr


def test_ipv6_extended_commands_and_index(pelmo, make_ftpd):
    ftpd = make_ftpd(host="::1")
    (ftpd.root / "d").mkdir()
    (ftpd.root / "d" / "f.bin").write_bytes(DATA)
    result = fetch(pelmo, ftpd.url("/d/f.bin", anonymous=True))
    assert result.status == 0, result.stderr
    assert "==> EPSV ... done." in result.stderr
    assert "EPSV" in ftpd.commands and "PASV" not in ftpd.commands
    active = fetch(pelmo, "--no-passive-ftp", "-O", "active.bin", ftpd.url("/d/f.bin", True))
    assert active.status == 0, active.stderr
    assert any(c.startswith("EPRT |2|::1|") for c in ftpd.commands)
    assert (pelmo.cwd / "f.bin").read_bytes() == DATA == (pelmo.cwd / "active.bin").read_bytes()

    index = fetch(pelmo, "-O", "index.html", ftpd.url("/d/", anonymous=True))
    assert index.status == 0, index.stderr
    page = (pelmo.cwd / "index.html").read_text()
    assert '<a href="ftp://[::1]:%d/d/f.bin">f.bin</a>' % ftpd.port in page
    assert "<h1>Index of /d on ::1:%d</h1>" % ftpd.port in page


def test_directory_index_page(pelmo, ftpd):
    odd = ftpd.root / "a b#c"
    odd.mkdir()
    (odd / "f 1.txt").write_bytes(b"12345")
    (odd / "sub").mkdir()
    result = fetch(pelmo, ftpd.url("/a b#c/", anonymous=True).replace(" ", "%20").replace(
        "#", "%23"))
    assert result.status == 0, result.stderr
    assert "Wrote HTML-ized index to 'index.html' [" in result.stderr
    assert not (pelmo.cwd / ".listing").exists()
    page = (pelmo.cwd / "index.html").read_text()
    base = "ftp://127.0.0.1:%d/a%%20b%%23c/" % ftpd.port
    assert "<title>Index of /a&#32;b#c on 127.0.0.1:%d</title>" % ftpd.port in page
    assert '<a href="%sf%%201.txt">f&#32;1.txt</a>  (5 bytes)\n' % base in page
    assert '<a href="%ssub/">sub/</a> \n' % base in page


def test_glob_resume_and_timestamping(pelmo, ftpd):
    (ftpd.root / "one.txt").write_bytes(b"1" * 100)
    (ftpd.root / "two.txt").write_bytes(b"2" * 200)
    (ftpd.root / "skip.bin").write_bytes(b"x")
    result = fetch(pelmo, ftpd.url("/*.txt", anonymous=True))
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["one.txt", "two.txt"]
    assert "RETR skip.bin" not in ftpd.commands

    none = fetch(pelmo, ftpd.url("/*.none", anonymous=True))
    assert none.status == 0
    assert "No matches on pattern '*.none'.\n" in none.stderr

    (pelmo.cwd / "two.txt").write_bytes(b"2" * 50)
    resumed = fetch(pelmo, "-c", ftpd.url("/two.txt", anonymous=True))
    assert resumed.status == 0, resumed.stderr
    assert (pelmo.cwd / "two.txt").read_bytes() == b"2" * 200
    assert "REST 50" in ftpd.commands
    assert "Length: 200, 150 remaining (unauthoritative)\n" in resumed.stderr

    stamped = fetch(pelmo, "-N", ftpd.url("/two.txt", anonymous=True))
    assert stamped.status == 0, stamped.stderr
    assert "Remote file no newer than local file 'two.txt' -- not retrieving.\n" in stamped.stderr
    assert ftpd.commands.count("RETR two.txt") == 2


# The scripted server: dialogues ------------------------------------------------------------------

def test_exact_command_sequence_and_terse_line(pelmo, ftp_server):
    ftp_server.files["/pub/a.txt"] = b"hello"
    result = fetch(pelmo, "-nv", ftp_server.url("/pub/a.txt"))
    assert result.status == 0, result.stderr
    assert ftp_server.commands == LOGIN + ["CWD /pub", "SIZE a.txt", "PASV", "RETR a.txt"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d URL: %s \[5\] -> \"a.txt\" \[1\]\n"
                        % re.escape(ftp_server.url("/pub/a.txt")), result.stderr)

    ascii = fetch(pelmo, "-O", "ascii.txt", ftp_server.url("/pub/a.txt;type=a"))
    assert ascii.status == 0, ascii.stderr
    assert ftp_server.commands[-5:] == ["TYPE A", "CWD /pub", "SIZE a.txt", "PASV", "RETR a.txt"]


def test_server_response_transcript(pelmo, ftp_server):
    ftp_server.files["/d/a.txt"] = b"hello"
    result = fetch(pelmo, "-S", "--ftp-password=pw\nDELE x", ftp_server.url("/d/a.txt"))
    assert result.status == 0, result.stderr
    assert "==>" not in result.stderr
    assert "PASS pw DELE x" in ftp_server.commands  # a line break is never a second command
    text = result.stderr
    for expected in ("Logging in as anonymous ... \n220 Scripted FTP server ready.\n",
                     "--> USER anonymous\r\n\n331 Please specify the password.\n",
                     "--> PASS Turtle Power!\n\n230 Login successful.\n",
                     "--> SYST\r\n\n215 UNIX Type: L8\n",
                     "--> PASV\r\n\n227 Entering Passive Mode (127,0,0,1,",
                     "--> RETR a.txt\r\n\n150 Opening BINARY mode data connection.\n",
                     "226 Transfer complete.\n"):
        assert expected in text, expected
    assert "pw" not in text.replace("--> PWD", "")


def test_listing_echoed_with_server_response(pelmo, ftp_server):
    ftp_server.files["/d/x.txt"] = b"x"
    result = fetch(pelmo, "-S", "-O", "-", ftp_server.url("/d/"))
    assert result.status == 0, result.stderr
    assert "-rw-r--r--   1 ftp      ftp           1 Mar  4  2020 x.txt\n" in result.stderr
    assert "<a href=\"ftp://127.0.0.1:%d/d/x.txt\">x.txt</a>" % ftp_server.port in result.stdout


@pytest.mark.parametrize("syst, listing, name, perms, stamp", [
    # Windows and VMS list the time of day; a Unix listing with a year only the date.
    ("215 Windows_NT", winnt_listing, "report.txt", 0o644, (2019, 7, 8, 9, 10)),
    ("215 VMS system type.", vms_listing, "REPORT.TXT", 0o750, (2019, 7, 8, 9, 10)),
    ("215 MACOS Peter's Server", unix_listing, "report.txt", 0o644, (2019, 7, 8)),
])
def test_listing_formats_by_system_type(pelmo, ftp_server, syst, listing, name, perms, stamp):
    when = datetime.datetime(2019, 7, 8, 9, 10)
    entries = [Entry("report.txt", 12, when), Entry("data", kind="dir", mtime=when)]
    ftp_server.files["/pub/" + name] = b"twelve bytes"
    ftp_server.files["/pub/data/inner.txt"] = b"in"
    ftp_server.listings["/pub"] = listing(entries)
    ftp_server.script("SYST", syst)
    result = fetch(pelmo, "-N", "--preserve-permissions", ftp_server.url("/pub/" + name),
                   env={"TZ": "UTC"})
    assert result.status == 0, result.stderr
    saved = pelmo.cwd / name
    assert saved.read_bytes() == b"twelve bytes"
    assert stat.S_IMODE(os.stat(saved).st_mode) == perms
    assert os.stat(saved).st_mtime == datetime.datetime(
        *stamp, tzinfo=datetime.timezone.utc).timestamp()
    if syst.startswith("215 VMS"):
        # A relative directory on VMS: the initial directory first, then the URL's.
        assert ftp_server.commands[5:7] == ["CWD /", "CWD pub"]
        assert "LIST" in ftp_server.commands and "LIST -a" not in ftp_server.commands


def test_unsupported_system_tries_unix(pelmo, ftp_server):
    ftp_server.files["/f"] = b"f"
    ftp_server.script("SYST", "215 NETWARE")
    result = fetch(pelmo, "-N", ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "Unsupported listing type, trying Unix listing parser.\n" in result.stderr


def test_list_dash_a_refused_or_shorter(pelmo, make_ftp_server):
    refused = make_ftp_server(files={"/d/f": b"f"})
    refused.script("SYST", "215 UNIX Type: A N")
    refused.script("LIST", "500 unknown option", DEFAULT)
    result = fetch(pelmo, "-r", "-nH", refused.url("/d/"))
    assert result.status == 0, result.stderr
    assert [c for c in refused.commands if c.startswith("LIST")] == ["LIST -a", "LIST"]

    multinet = make_ftp_server(files={"/d/f": b"f"})
    multinet.script("SYST", "215 UNIX MultiNet Unix Emulation V5.3(93)")
    result = fetch(pelmo, "-r", "-nH", "-P", "m", multinet.url("/d/"))
    assert result.status == 0, result.stderr
    assert [c for c in multinet.commands if c.startswith("LIST")] == ["LIST"]

    shorter = make_ftp_server(files={"/d/f": b"f", "/d/e/g": b"g"})
    shorter.script("SYST", "215 UNIX Type: A N")
    full = unix_listing([Entry("f", 1), Entry("e", kind="dir")])
    shorter.script("LIST", Transfer(data=full), Transfer(data=full[:20]), DEFAULT)
    result = fetch(pelmo, "-r", "-nH", "-P", "s", shorter.url("/d/"))
    assert result.status == 0, result.stderr
    assert [c for c in shorter.commands if c.startswith("LIST")] == [
        "LIST -a", "LIST", "LIST -a", "LIST -a"]
    assert "'s/d/.listing' saved [%d]\n" % len(full) in result.stderr
    assert tree(pelmo.cwd / "s" / "d") == ["e/", "e/g", "f"]


def test_passive_refused_falls_back_to_port(pelmo, ftp_server):
    ftp_server.files["/f"] = DATA
    ftp_server.script("PASV", "502 No passive mode here.")
    result = fetch(pelmo, ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "Cannot initiate PASV transfer.\n" in result.stderr
    assert [t.mode for t in ftp_server.transfers] == ["active"]
    assert (pelmo.cwd / "f").read_bytes() == DATA

    active = fetch(pelmo, "--no-passive-ftp", "-O", "g", ftp_server.url("/f"))
    assert active.status == 0, active.stderr
    assert "==> PORT ... done." in active.stderr


def test_passive_reply_naming_a_third_host_connects_to_the_control_peer(pelmo, ftp_server):
    ftp_server.files["/f"] = b"from the control peer"
    # Another loopback address, where nothing listens: the reply alone would lead nowhere.
    ftp_server.script("PASV", Passive("227 Entering Passive Mode (127,0,0,2,{p1},{p2})."))
    result = fetch(pelmo, "--tries=1", "-d", ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert (pelmo.cwd / "f").read_bytes() == b"from the control peer"
    assert "trying to connect to 127.0.0.1 port" in result.stderr
    assert "127.0.0.2" not in result.stderr


def test_rest_refused_and_lying_size(pelmo, make_ftp_server):
    srv = make_ftp_server(files={"/f": DATA})
    srv.script("REST", "502 REST not implemented.")
    (pelmo.cwd / "f").write_bytes(DATA[:1000])
    result = fetch(pelmo, "-c", srv.url("/f"))
    assert result.status == 0, result.stderr
    assert "\nREST failed, starting from scratch.\n" in result.stderr
    assert (pelmo.cwd / "f").read_bytes() == DATA
    assert srv.transfers[-1].sent == len(DATA)

    # This server announces the size that remains after REST; the listed size is the real one.
    lying = make_ftp_server(files={"/d/g": DATA})
    lying.script("RETR", Transfer(data=b"", final="426 Aborted (%d bytes)." % (len(DATA) - 4000)),
                 DEFAULT)
    os.makedirs(pelmo.cwd / "x")
    (pelmo.cwd / "x" / "g").write_bytes(DATA[:4000])
    result = fetch(pelmo, "-c", "-d", "-P", "x", lying.url("/d/g*"))
    assert result.status == 0, result.stderr
    assert "Lying FTP server found, adjusting.\n" in result.stderr
    assert "Length: 10240 (10K), 6240 (6.1K) remaining\n" in result.stderr
    assert (pelmo.cwd / "x" / "g").read_bytes() == DATA


def test_transfer_cut_midway_resumes(pelmo, ftp_server):
    ftp_server.files["/f"] = DATA
    ftp_server.script("RETR", Transfer(drop_after=3000, final="426 Connection lost."), DEFAULT)
    result = fetch(pelmo, ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "Data transfer aborted.\n" in result.stderr
    assert "Retrying.\n" in result.stderr
    assert "REST 3000" in ftp_server.commands
    assert ftp_server.sessions == 1  # the control connection survived the aborted transfer
    assert (pelmo.cwd / "f").read_bytes() == DATA

    ftp_server.script("RETR", Transfer(drop_after=10, final=CLOSE))
    result = fetch(pelmo, "--tries=2", "-O", "g", ftp_server.url("/f"))
    assert result.status == 4
    assert "Control connection closed.\n" in result.stderr
    assert "Giving up.\n" in result.stderr


def test_file_appearing_meanwhile_is_kept_and_noclobber(pelmo, ftp_server):
    ftp_server.files["/f"] = b"from the server"

    def someone_else_writes(session, arg):
        (pelmo.cwd / "f").write_bytes(b"not ours")
        return DEFAULT

    ftp_server.script("RETR", someone_else_writes, DEFAULT)
    result = fetch(pelmo, ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "f has sprung into existence.\n" in result.stderr
    assert (pelmo.cwd / "f").read_bytes() == b"not ours"
    assert (pelmo.cwd / "f.1").read_bytes() == b"from the server"

    kept = fetch(pelmo, "-nc", ftp_server.url("/f"))
    assert kept.status == 0, kept.stderr
    assert "File 'f' already there; not retrieving.\n" in kept.stderr
    assert ftp_server.sessions == 2


def test_already_retrieved_opens_no_data_connection(pelmo, ftp_server):
    ftp_server.files["/f"] = b"complete"
    (pelmo.cwd / "f").write_bytes(b"complete")
    result = fetch(pelmo, "-c", ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    assert "File has already been retrieved.\n" in result.stderr
    assert "PASV" not in ftp_server.commands


@pytest.mark.parametrize("challenge", ["331 s/key 99 correct", "331 otp-md5 ignored",
                                       "331 opiekey 99 correct"])
def test_one_time_password_challenge(pelmo, ftp_server, challenge):
    ftp_server.files["/f"] = b"otp"
    ftp_server.script("USER", challenge)
    result = fetch(pelmo, "--ftp-password=OTP's are good", ftp_server.url("/f"))
    assert result.status == 0, result.stderr
    expected = ("PASS LONG IVY JULY AJAR BOND LEE" if "99 correct" in challenge
                else "PASS OTP's are good")
    assert ftp_server.commands[1] == expected


def test_malformed_challenge_refuses_login(pelmo, ftp_server):
    ftp_server.script("USER", "331 s/key x99 seed")
    result = fetch(pelmo, "--tries=2", ftp_server.url("/f"))
    assert result.status == 4
    assert result.stderr.count("The server refuses login.\n") == 2
    assert not any(c.startswith("PASS") for c in ftp_server.commands)


@pytest.mark.parametrize("url_path, script, args, message, status", [
    ("/missing", {}, (), "No such file 'missing'.\n", 8),
    ("/nodir/f", {}, (), "No such directory 'nodir'.\n", 8),
    ("/f", {"TYPE": "504 Type not supported."}, (),
     "Unknown type `I', closing control connection.\n", 4),
    ("/f", {"SYST": "500 no"}, (), "Server error, can't determine system type.\n", 0),
    ("/f", {"PASV": "227 Gibberish"}, (), "Cannot parse PASV response.\n", 0),
    ("/f", {"PORT": "500 Illegal PORT command."}, ("--no-passive-ftp",), "Invalid PORT.\n", 4),
    ("/f", {"greeting": "421 Too many users."}, (), "Error in server greeting.\n", 4),
    ("/nodir/f", {"CWD": CLOSE}, (),
     "Error in server response, closing control connection.\n", 4),
])
def test_errors_and_their_statuses(pelmo, ftp_server, url_path, script, args, message, status):
    ftp_server.files["/f"] = b"f"
    for command, reply in script.items():
        if command == "greeting":
            ftp_server.greeting = reply
        else:
            ftp_server.script(command, reply)
    result = fetch(pelmo, "--tries=2", *args, ftp_server.url(url_path))
    assert message in result.stderr
    assert result.status == status, result.stderr


def test_ftp_proxy_login(pelmo, ftp_server):
    ftp_server.files["/pub/a.txt"] = b"via proxy"
    result = fetch(pelmo, "ftp://ftp.invalid/pub/a.txt",
                   env={"ftp_proxy": "ftp://127.0.0.1:%d/" % ftp_server.port})
    assert result.status == 0, result.stderr
    assert ftp_server.commands[0] == "USER anonymous@ftp.invalid"
    assert (pelmo.cwd / "a.txt").read_bytes() == b"via proxy"


# The tree walk ---------------------------------------------------------------------------------

def test_recursion_depth_filters_and_insecure_names(pelmo, ftp_server):
    files = {"/t/a.txt": b"a", "/t/b.log": b"b", "/t/sub/c.txt": b"c", "/t/sub/deep/d.txt": b"d",
             "/t/skip/e.txt": b"e"}
    ftp_server.files.update(files)
    ftp_server.listings["/t"] = unix_listing([
        Entry("a.txt", 1), Entry("b.log", 1), Entry("sub", kind="dir"), Entry("skip", kind="dir"),
        Entry("../escape.txt", 1), Entry("/etc/passwd", 1), Entry("a.txt", 1)])
    result = fetch(pelmo, "-r", "-nH", "-l", "2", "-R", "*.log", "-X", "/t/skip",
                   ftp_server.url("/t/"))
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["t/", "t/a.txt", "t/sub/", "t/sub/c.txt"]
    for name in ("b.log", "../escape.txt", "/etc/passwd"):
        assert "Rejecting '%s'.\n" % name in result.stderr
    assert "Not descending to 't/skip' as it is excluded/not-included.\n" in result.stderr
    assert ftp_server.commands.count("RETR a.txt") == 1
    assert ftp_server.sessions == 1


def test_quota_stops_the_tree_and_delete_after_spares_the_list(pelmo, ftp_server):
    ftp_server.files.update({"/t/a": DATA, "/t/b": DATA, "/t/sub/c": DATA})
    result = fetch(pelmo, "-r", "-nH", "-Q", "5000", ftp_server.url("/t/"))
    assert result.status == 1, result.stderr
    assert [c for c in ftp_server.commands if c.startswith("RETR")] == ["RETR a"]

    ftp_server.files["/list.txt"] = ("%s\n%s\n" % (ftp_server.url("/t/a"),
                                                    ftp_server.url("/t/b"))).encode()
    listed = fetch(pelmo, "--delete-after", "-P", "del", "-i", ftp_server.url("/list.txt"))
    assert listed.status == 0, listed.stderr
    assert tree(pelmo.cwd / "del") == ["list.txt"]
    assert "Removing del/a.\n" in listed.stderr and "Removing del/b.\n" in listed.stderr


def test_empty_directories_fetch_nothing(pelmo, ftp_server):
    ftp_server.listings["/e"] = unix_listing([Entry("sub", kind="dir")])
    ftp_server.listings["/e/sub"] = unix_listing([])
    result = fetch(pelmo, "-r", "-nH", ftp_server.url("/e/"))
    assert result.status == 0, result.stderr
    assert not [c for c in ftp_server.commands if c.split(" ")[0] in ("SIZE", "RETR")]


def test_failed_files_inside_a_tree_reach_the_exit_status(pelmo, ftp_server):
    ftp_server.files.update({"/t/sub/gone.txt": b"", "/t/sub/ok.txt": b"ok", "/t/top.txt": b"t"})
    ftp_server.script("RETR", lambda session, arg: (
        "550 Permission denied." if arg == "gone.txt" else DEFAULT))
    result = fetch(pelmo, "-r", "-nH", ftp_server.url("/t/"))
    assert result.status == 8, result.stderr
    assert (pelmo.cwd / "t" / "sub" / "ok.txt").read_bytes() == b"ok"


def test_write_failure_stops_the_tree(pelmo, ftp_server):
    ftp_server.files.update({"/t/a": DATA, "/t/b": DATA, "/t/sub/c": DATA})
    result = fetch(pelmo, "-r", "-nH", "-O", "/dev/full", ftp_server.url("/t/"))
    assert result.status == 3, result.stderr
    assert [c for c in ftp_server.commands if c.startswith("RETR")] == ["RETR a"]
    assert "CWD /t/sub" not in ftp_server.commands


def test_nothing_written_through_links_from_listings(pelmo, tmp_path, make_ftp_server):
    outside = tmp_path / "outside"
    outside.mkdir()
    srv = make_ftp_server(files={"/b/sub/evil.txt": b"evil", "/b/f.txt": b"plain"})
    srv.listings["/"] = unix_listing([Entry("a", kind="dir"), Entry("b", kind="dir")])
    srv.listings["/a"] = unix_listing([
        Entry("sub", kind="link", target=str(outside)),
        Entry("f.txt", kind="link", target=str(outside / "f.txt"))])
    srv.listings["/b"] = unix_listing([Entry("sub", kind="dir"), Entry("f.txt", 5)])

    # --cut-dirs: a/sub and b/sub are both "sub" locally.
    result = fetch(pelmo, "-r", "-nH", "--cut-dirs=1", "--no-retr-symlinks", "-P", "cut",
                   srv.url("/"), srv.url("/b/sub/evil.txt"))
    # Both the walk and the second URL stop at the listing they would save under the link.
    assert result.stderr.count("Not writing 'cut/sub/.listing': 'cut/sub' is a symbolic link "
                               "made from a listing.\n") == 2
    assert "RETR evil.txt" not in srv.commands
    assert result.status == 3
    assert os.path.islink(pelmo.cwd / "cut" / "sub")
    assert (pelmo.cwd / "cut" / "f.txt").read_bytes() == b"plain"  # the link was replaced
    # -nd: every name lands in one directory, and the plain file replaces the link.
    flat = fetch(pelmo, "-r", "-nd", "--no-retr-symlinks", "-P", "flat", srv.url("/"))
    assert flat.status == 0, flat.stderr
    assert not os.path.islink(pelmo.cwd / "flat" / "f.txt")
    assert os.listdir(outside) == []

    # -nH over two servers: the second one's "a" directory meets the first one's link.
    first = make_ftp_server()
    first.listings["/"] = unix_listing([Entry("a", kind="link", target=str(outside))])
    second = make_ftp_server(files={"/a/x.txt": b"x"})
    both = fetch(pelmo, "-r", "-nH", "--no-retr-symlinks", "-P", "two", first.url("/"),
                 second.url("/"))
    assert "Not writing 'two/a/.listing': 'two/a' is a symbolic link" in both.stderr
    assert os.listdir(outside) == []

    # A link the user made is followed as before.
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", pelmo.cwd / "mine")
    mine = fetch(pelmo, "-r", "-nH", "-P", "mine", srv.url("/b/"))
    assert mine.status == 0, mine.stderr
    assert (tmp_path / "real" / "b" / "f.txt").read_bytes() == b"plain"


def test_spider_checks_the_listing(pelmo, ftp_server):
    ftp_server.files["/d/here.txt"] = b"x"
    here = fetch(pelmo, "--spider", ftp_server.url("/d/here.txt"))
    assert "File 'here.txt' exists.\n" in here.stderr
    missing = fetch(pelmo, "--spider", ftp_server.url("/d/gone.txt"))
    assert "No such file 'gone.txt'.\n" in missing.stderr
    assert not [c for c in ftp_server.commands if c.startswith("RETR")]
    assert not (pelmo.cwd / "here.txt").exists()


# vsftpd --------------------------------------------------------------------------------------

@pytest.mark.skipif(os.geteuid() != 0, reason="vsftpd starts as root")
def test_vsftpd_tree_in_active_mode_with_dot_files(pelmo, make_vsftpd):
    ftp = make_vsftpd()
    (ftp.root / "pub" / "sub").mkdir(parents=True)
    (ftp.root / "pub" / ".hidden").write_bytes(b"dot")
    (ftp.root / "pub" / "a.txt").write_bytes(DATA)
    (ftp.root / "pub" / "sub" / "b.txt").write_bytes(b"b")
    os.symlink("a.txt", ftp.root / "pub" / "cur")
    ftp.publish()
    result = fetch(pelmo, "-r", "-nH", "--no-passive-ftp", "--no-retr-symlinks",
                   ftp.url("/pub/"))
    assert result.status == 0, result.stderr
    assert tree(pelmo.cwd) == ["pub/", "pub/.hidden", "pub/a.txt", "pub/cur@", "pub/sub/",
                               "pub/sub/b.txt"]
    assert (pelmo.cwd / "pub" / "a.txt").read_bytes() == DATA
    assert "==> PORT ... done." in result.stderr and "PASV" not in result.stderr

    (pelmo.cwd / "part").write_bytes(DATA[:777])
    resumed = fetch(pelmo, "-c", "-O", "part", ftp.url("/pub/a.txt"))
    assert resumed.status == 0, resumed.stderr
    assert "==> REST 777 ... done." in resumed.stderr
    assert (pelmo.cwd / "part").read_bytes() == DATA
