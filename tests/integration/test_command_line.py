"""Command-line options: how each form reaches its setting, and how bad ones end the program.

With --debug on, every setting written shows as "Setting <shown name> (<command>) to <value>",
which tells which option reached which command with which value.
"""

import pytest

USAGE = "Usage: pelmo [OPTION]... [URL]...\n"
TRY = "\nTry `pelmo --help' for more options.\n"
CONFLICT = "Can't timestamp and not clobber old files at the same time.\n" + USAGE


def setting_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("Setting ")]


@pytest.mark.parametrize("args, line", [
    # Short letters of the value kind take an argument, attached or separate.
    (["-A", "gif"], "Setting --accept (accept) to gif"),
    (["-Bhttp://b/"], "Setting --base (base) to http://b/"),
    (["-D", "a.org"], "Setting --domains (domains) to a.org"),
    (["-I", "/pub"], "Setting --include-directories (includedirectories) to /pub"),
    (["-O", "out"], "Setting --output-document (outputdocument) to out"),
    (["-P", "dl"], "Setting --directory-prefix (dirprefix) to dl"),
    (["-Q", "5m"], "Setting --quota (quota) to 5m"),
    (["-R", "exe"], "Setting --reject (reject) to exe"),
    (["-T", "9"], "Setting --timeout (timeout) to 9"),
    (["-U", "agent"], "Setting --user-agent (useragent) to agent"),
    (["-X", "/tmp"], "Setting --exclude-directories (excludedirectories) to /tmp"),
    (["-i", "list"], "Setting --input-file (input) to list"),
    (["-l", "inf"], "Setting --level (reclevel) to inf"),
    (["-o", "log"], "Setting --output-file (logfile) to log"),
    (["-t", "3"], "Setting --tries (tries) to 3"),
    (["-w", "1"], "Setting --wait (wait) to 1"),
    (["-Y", "off"], "Setting --proxy__compat (useproxy) to off"),
    (["-a", "log"], "Setting --append-output (logfile) to log"),
    # Boolean letters never take one.
    (["-4"], "Setting --inet4-only (inet4only) to 1"),
    (["-6"], "Setting --inet6-only (inet6only) to 1"),
    (["-E"], "Setting --html-extension (adjustextension) to 1"),
    (["-F"], "Setting --force-html (forcehtml) to 1"),
    (["-H"], "Setting --span-hosts (spanhosts) to 1"),
    (["-K"], "Setting --backup-converted (backupconverted) to 1"),
    (["-L"], "Setting --relative (relativeonly) to 1"),
    (["-N"], "Setting --timestamping (timestamping) to 1"),
    (["-S"], "Setting --server-response (serverresponse) to 1"),
    (["-c"], "Setting --continue (continue) to 1"),
    (["-k"], "Setting --convert-links (convertlinks) to 1"),
    (["-m"], "Setting --mirror (mirror) to 1"),
    (["-p"], "Setting --page-requisites (pagerequisites) to 1"),
    (["-r"], "Setting --recursive (recursive) to 1"),
    (["-x"], "Setting --force-directories (dirstruct) to 1"),
    (["-dv"], "Setting --verbose (verbose) to 1"),
    # Long forms of the other kinds.
    (["--backups=3"], "Setting --backups (backups) to 3"),
    (["--backups"], "Setting --backups (backups) to 1"),
    (["--no-backups"], "Setting --backups (backups) to 0"),
    (["--clobber"], "Setting --clobber (noclobber) to 0"),
    (["--clobber=no"], "Setting --clobber (noclobber) to 1"),
    (["--clobber=On"], "Setting --clobber (noclobber) to 0"),
    (["--parent=off"], "Setting --parent (noparent) to 1"),
    (["--parent=yes"], "Setting --parent (noparent) to 0"),
    (["--no-proxy"], "Setting --proxy (useproxy) to 0"),
    (["--proxy__compat=off"], "Setting --proxy__compat (useproxy) to off"),
    (["--dont-remove-listing"], "Setting --dont-remove-listing (removelisting) to 0"),
    (["--report-speed=bits"], "Setting --report-speed (reportspeed) to bits"),
    (["--restrict-file-names=windows"],
     "Setting --restrict-file-names (restrictfilenames) to windows"),
    (["-e", "Tries = 7"], "Setting Tries (tries) to 7"),
    (["--no=v"], "Setting --no (verbose) to 0"),
])
def test_option_reaches_its_command(pelmo, refused_url, args, line):
    result = pelmo.run("--no-config", "-d", *args, refused_url)
    assert line in setting_lines(result), result.stderr


@pytest.mark.parametrize("letters", [["-nc", "-nH", "-nd", "-np", "-nv"], ["-ncHdpv"]])
def test_no_letter_group(pelmo, refused_url, letters):
    result = pelmo.run("--no-config", "-d", *letters, refused_url)
    assert setting_lines(result) == [
        "Setting --no (noclobber) to 1",
        "Setting --no (addhostdir) to 0",
        "Setting --no (dirstruct) to 0",
        "Setting --no (noparent) to 1",
        "Setting --no (verbose) to 0",
    ]


def test_unknown_no_letter(pelmo, refused_url):
    result = pelmo.run("--no-config", "-d", "-nvx", refused_url)
    assert result.status == 1
    # Letters before the bad one have taken effect.
    assert result.stderr == ("Setting --no (verbose) to 0\n"
                             "pelmo: illegal option -- `-nx'\n" + USAGE + TRY)


@pytest.mark.parametrize("form", ["--debug", "--debug=on", "--debug=yes", "--debug=1", "-d"])
def test_debug_switched_on(pelmo, refused_url, form):
    result = pelmo.run("--no-config", form, "--tries=3", refused_url)
    assert "Setting --tries (tries) to 3" in setting_lines(result)


@pytest.mark.parametrize("form, value", [("--no-debug", "0"), ("--debug=off", "off")])
def test_debug_switched_off(pelmo, refused_url, form, value):
    result = pelmo.run("--no-config", "-d", form, "--tries=3", refused_url)
    assert setting_lines(result) == [f"Setting --debug (debug) to {value}"]


@pytest.mark.parametrize("args, diagnostic", [
    (["--bogus"], "unrecognized option '--bogus'"),
    (["--no-debug=on"], "option '--no-debug' doesn't allow an argument"),
    (["-j"], "invalid option -- 'j'"),
    (["--tries"], "option '--tries' requires an argument"),
    (["-dt"], "option requires an argument -- 't'"),
])
def test_parser_errors(pelmo, args, diagnostic):
    result = pelmo.run("--no-config", "http://unused/", *args)
    assert result.status == 2
    assert diagnostic in result.stderr
    assert result.stderr.endswith(USAGE + TRY)


@pytest.mark.parametrize("option, diagnostic", [
    ("--tries", "option '--tries' requires an argument"),
    ("-O", "option requires an argument -- 'O'"),
])
def test_missing_argument_after_the_url_takes_no_other_word(pelmo, http_server, option,
                                                             diagnostic):
    # The first pass must not reorder the arguments that the second pass reads: the option
    # at the end has no argument, whatever stood before it.
    from servers.http_server import Response
    http_server.route("GET", "/one", Response(body=b"one"))
    result = pelmo.run("--no-config", http_server.url("/one"), option)
    assert result.status == 2
    assert result.stderr.count(diagnostic) == 1
    assert result.stderr.endswith(USAGE + TRY)
    assert "Invalid" not in result.stderr
    assert http_server.requests == []


@pytest.mark.parametrize("args, message", [
    (["--tries=5x"], "pelmo: --tries: Invalid number '5x'.\n"),
    (["-t", "-1"], "pelmo: --tries: Invalid number '-1'.\n"),
    (["--quota=INF"], "pelmo: --quota: Invalid byte value 'INF'\n"),
    (["--limit-rate=-1k"], "pelmo: --limit-rate: Invalid byte value '-1k'\n"),
    (["--wait=1e3"], "pelmo: --wait: Invalid time period '1e3'\n"),
    (["--debug=maybe"], "pelmo: --debug: Invalid boolean 'maybe'; use `on' or `off'.\n"),
    (["--header=NoColon"], "pelmo: --header: Invalid header 'NoColon'.\n"),
    (["--warc-header=: x"], "pelmo: --warc-header: Invalid WARC header ': x'.\n"),
    (["--restrict-file-names"],
     "pelmo: --restrict-file-names: Invalid restriction '1',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
    (["--report-speed"], "pelmo: --report-speed: Invalid value '1'.\n"),
    (["--progress=x"], "pelmo: --progress: Invalid progress type 'x'.\n"),
    (["--secure-protocol=tls9"], "pelmo: --secure-protocol: Invalid value 'tls9'.\n"),
    (["--method=PO ST"], "pelmo: --method: Invalid value 'PO ST'.\n"),
    (["--method=GET\r\nX: y"], "pelmo: --method: Invalid value 'GET\\r\\nX: y'.\n"),
    (["--method="], "pelmo: --method: Invalid value ''.\n"),
    (["-e", "method=(get)"], "pelmo: method: Invalid value '(get)'.\n"),
    (["-nH", "-e", "tries=x"], "pelmo: tries: Invalid number 'x'.\n"),
    (["-e", "bogus=1"], "pelmo: Invalid --execute command 'bogus=1'\n"),
    (["-e", "# only a comment"], "pelmo: Invalid --execute command '# only a comment'\n"),
    (["-e", "tries"], "pelmo: Invalid --execute command 'tries'\n"),
])
def test_refused_values(pelmo, refused_url, args, message):
    result = pelmo.run("--no-config", *args, refused_url)
    assert (result.status, result.stderr) == (2, message)


def test_execute_and_options_apply_in_command_line_order(pelmo, refused_url):
    run = lambda *args: pelmo.run("--no-config", *args, "-nc", refused_url)  # noqa: E731
    assert run("-e", "timestamping=on", "--no-timestamping").status == 4
    assert (run("--no-timestamping", "-e", "timestamping=on").stderr) == CONFLICT
    assert run("-N", "--execute", "timestamping = off").status == 4


def test_options_after_urls_count_unless_posixly_correct(pelmo, refused_url):
    result = pelmo.run("--no-config", refused_url, "-N", "-nc")
    assert (result.status, result.stderr) == (1, CONFLICT)
    # With POSIXLY_CORRECT the options end at the first URL; the rest are URLs too.
    result = pelmo.run("--no-config", refused_url, "-N", "-nc",
                       env={"POSIXLY_CORRECT": "1"})
    assert result.status == 4
    assert "unable to resolve host address '-nc'" in result.stderr


def test_password_values_are_masked_in_debug_output(pelmo, refused_url):
    result = pelmo.run("--no-config", "-d", "--password=s3cret", "--http-passwd=s3cret",
                       "-e", "passwd=s3cret", "-e", "proxy_password=s3cret", refused_url)
    assert setting_lines(result) == [
        "Setting --password (password) to *password*",
        "Setting --http-passwd (httppassword) to *password*",
        "Setting passwd (passwd) to *password*",
        "Setting proxy_password (proxypassword) to *password*",
    ]
    assert "s3cret" not in result.stderr


def test_missing_url(pelmo):
    result = pelmo.run("--no-config")
    assert result.status == 1
    assert result.stderr == "pelmo: missing URL\n" + USAGE + TRY


@pytest.mark.parametrize("args, reported", [
    (["--no-config", "--bad"], "--bad"),           # only the second pass reaches it
    (["--bad", "--no-config", "--worse"], "--bad"),  # the first pass has reported it
    (["--bad", "--worse"], "--bad"),               # the first pass reports both...
])
def test_parser_errors_are_reported_once(pelmo, args, reported):
    result = pelmo.run(*args, "http://unused/")
    assert result.status == 2
    assert result.stderr.count(f"unrecognized option '{reported}'") == 1
    assert result.stderr.count("unrecognized option") == (2 if "--no-config" not in args else 1)


def test_unparsable_url_is_reported_and_the_run_goes_on(pelmo, refused_url):
    result = pelmo.run("--no-config", "http://host:99999/", refused_url)
    assert result.stderr.startswith("http://host:99999/: Bad port number.\n")
    assert refused_url in result.stderr
    # The network failure outranks the generic one of the bad URL...
    assert result.status == 4
    # ...which alone gives status 1.
    assert pelmo.run("--no-config", "http://host:99999/").status == 1
