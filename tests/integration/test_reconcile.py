"""Contradictory settings: the combinations refused at start-up, the ones repaired with a
warning, and the output document's checks. A run that gets past them fails at its refused URL
with status 4."""

import pytest

USAGE = "Usage: pelmo [OPTION]... [URL]...\n"
TRY = "\nTry `pelmo --help' for more options.\n"
URL = "{url}"  # replaced by the refused URL of the test

REFUSED = [
    (["-v", "-q"], "Can't be verbose and quiet at the same time.\n" + USAGE),
    (["-N", "-nc"], "Can't timestamp and not clobber old files at the same time.\n" + USAGE),
    (["-4", "-6"], "Cannot specify both --inet4-only and --inet6-only.\n" + USAGE),
    # The first conflict that holds is the one reported.
    (["-q", "-v", "-4", "-6"], "Can't be verbose and quiet at the same time.\n" + USAGE),
    (["-k", "-O", "out", URL],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["-k", "-O", "out", "-r"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["-k", "-O", "out", "-p"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n" + USAGE),
    (["--warc-file=w", "--spider"], "WARC output does not work with --spider.\n"),
    (["--ask-password", "--password=x"],
     "Cannot specify both --ask-password and --password.\n" + USAGE),
    (["--post-data=a", "--post-file=f"],
     "You cannot specify both --post-data and --post-file.\n"),
    (["--post-data=a", "--method=PUT"],
     "You cannot use --post-data or --post-file along with --method. --method expects data "
     "through --body-data and --body-file options"),
    (["--body-file=f"],
     "You must specify a method through --method=HTTPMethod to use with --body-data or "
     "--body-file.\n"),
    (["--body-data=a", "--body-file=f", "--method=PUT"],
     "You cannot specify both --body-data and --body-file.\n"),
    (["-O", "-", "-k"],
     "-k can be used together with -O only if outputting to a regular file.\n" + USAGE),
    (["-O", "/dev/null", "-k"],
     "-k can be used together with -O only if outputting to a regular file.\n" + USAGE),
]


def with_url(args, url):
    return [url if a == URL else a for a in args] + [url]


@pytest.mark.parametrize("args, message", REFUSED)
def test_refused_combinations(pelmo, refused_url, args, message):
    result = pelmo.run("--no-config", *with_url(args, refused_url))
    assert (result.status, result.stderr) == (1, message)


WARNED = [
    (["-nc", "-k"],
     "Both --no-clobber and --convert-links were specified, only --convert-links will be used.\n"),
    # No-clobber is off afterwards, so it no longer conflicts with time-stamping.
    (["-nc", "-k", "-N"],
     "Both --no-clobber and --convert-links were specified, only --convert-links will be used.\n"),
    (["-O", "out", "-r"],
     "WARNING: combining -O with -r or -p will mean that all downloaded content\n"
     "will be placed in the single file you specified.\n\n"),
    (["-O", "out", "-N"],
     "WARNING: timestamping does nothing in combination with -O. See the manual\n"
     "for details.\n\n"),
    (["--warc-file=w", "-nc"],
     "WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"),
    (["--warc-file=w", "-N"],
     "WARC output does not work with timestamping, timestamping will be disabled.\n"),
    (["--warc-file=w", "-c"],
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    (["--warc-file=w", "--start-pos=0"],
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    (["--warc-file=w", "--warc-dedup=x.cdx", "--no-warc-digests"],
     "Digests are disabled; WARC deduplication will not find duplicate records.\n"),
    (["--start-pos=5", "-c"],
     "Specifying both --start-pos and --continue is not recommended; --continue will be "
     "disabled.\n"),
]


# A deduplication file that cannot be read is refused when the archive is set up, before any
# retrieval.
def start_up_refusal(args):
    if "--warc-dedup=x.cdx" in args:
        return "Could not read CDX file 'x.cdx' for deduplication.\n"
    return None


@pytest.mark.parametrize("args, warning", WARNED)
def test_repaired_combinations_warn_and_go_on(pelmo, refused_url, args, warning):
    result = pelmo.run("--no-config", *with_url(args, refused_url))
    assert result.stderr.startswith(warning)
    refusal = start_up_refusal(args)
    if refusal:
        assert (result.status, result.stderr.endswith(refusal)) == (1, True)
    else:
        assert result.status == 4


def test_quiet_silences_the_output_document_warnings(pelmo, refused_url):
    result = pelmo.run("--no-config", "-q", "-O", "out", "-N", "-r", refused_url)
    assert (result.status, result.stderr) == (4, "")


def test_no_clobber_keeps_an_existing_output_document(pelmo, refused_url):
    out = pelmo.cwd / "out"
    out.write_text("precious")
    result = pelmo.run("--no-config", "-nc", "-O", "out", refused_url)
    assert (result.status, result.stderr) == (1, "File `out' already there; not retrieving.\n")
    assert pelmo.run("--no-config", "-nv", "-nc", "-O", "out", refused_url).status == 1
    assert out.read_text() == "precious"


def test_no_clobber_with_standard_output(pelmo, refused_url):
    # "-" is standard output, never a file of that name.
    (pelmo.cwd / "-").write_text("unrelated")
    result = pelmo.run("--no-config", "-nc", "-O", "-", refused_url)
    assert result.status == 4
    assert "already there" not in result.stderr


@pytest.mark.parametrize("options, kept", [([], ""), (["-c"], "old")])
def test_output_document_is_truncated_unless_continuing(pelmo, refused_url, options, kept):
    out = pelmo.cwd / "out"
    out.write_text("old")
    assert pelmo.run("--no-config", *options, "-O", "out", refused_url).status == 4
    assert out.read_text() == kept


def test_output_document_that_cannot_be_opened(pelmo, refused_url):
    target = pelmo.cwd / "no-such-dir" / "out"
    result = pelmo.run("--no-config", "-O", target, refused_url)
    assert (result.status, result.stderr) == (1, f"{target}: No such file or directory\n")


def debug_settings(result):
    return [line for line in result.stderr.splitlines() if line.startswith("Setting ")]


def test_head_method_means_spider(pelmo, refused_url):
    result = pelmo.run("--no-config", "-d", "--method=hEaD", refused_url)
    assert debug_settings(result)[-1] == "Setting --spider (spider) to 1"


def test_post_data_becomes_a_post_body(pelmo, refused_url):
    result = pelmo.run("--no-config", "-d", "--post-data=a=1", refused_url)
    assert debug_settings(result)[-2:] == ["Setting --method (method) to POST",
                                           "Setting --body-data (bodydata) to a=1"]
    result = pelmo.run("--no-config", "-d", "--post-file=body", refused_url)
    assert debug_settings(result)[-2:] == ["Setting --method (method) to POST",
                                           "Setting --body-file (bodyfile) to body"]


def test_missing_url_is_refused_unless_an_input_file_is_given(pelmo):
    result = pelmo.run("--no-config")
    assert (result.status, result.stderr) == (1, "pelmo: missing URL\n" + USAGE + TRY)
    (pelmo.cwd / "list").write_text("")
    result = pelmo.run("--no-config", "-i", "list")
    assert result.status != 1
    assert "missing URL" not in result.stderr


@pytest.mark.parametrize("user, prompt", [(None, "Password: "),
                                          ("bob", "Password for user 'bob': ")])
def test_ask_password_prompts_on_the_terminal(pelmo, refused_url, user, prompt):
    args = ["--no-config", "--ask-password", refused_url]
    if user:
        args.insert(1, f"--user={user}")
    result = pelmo.run(*args, pty=True, answers=[(prompt, "secret\n")])
    assert result.status == 4
    assert result.stdout.startswith(prompt)
    assert "secret" not in result.stdout


def test_empty_password_answer_ends_the_run(pelmo, refused_url):
    result = pelmo.run("--no-config", "--ask-password", refused_url, pty=True,
                       answers=[("Password: ", "\n")])
    assert result.status == 1


@pytest.mark.parametrize("args", [["--accept-regex=("],
                                  ["--regex-type=pcre", "--reject-regex=("],
                                  ["--accept-regex=a", "--reject-regex=[b"]])
def test_patterns_that_do_not_compile_end_the_run(pelmo, refused_url, args):
    result = pelmo.run("--no-config", *args, refused_url)
    assert result.status == 1
    assert result.stderr.startswith("Invalid regular expression '")
    assert result.stderr.count("\n") == 1


def test_patterns_that_compile_let_the_run_go_on(pelmo, refused_url):
    for dialect in ("posix", "pcre"):
        result = pelmo.run("--no-config", f"--regex-type={dialect}", "--accept-regex=a.*b",
                           "--reject-regex=x|y", refused_url)
        assert result.status == 4, result.stderr


def test_unusable_local_encoding_is_dropped(pelmo, refused_url):
    result = pelmo.run("--no-config", "--local-encoding=no such", refused_url)
    assert result.status == 4
    assert "Encoding 'no such' isn't valid" in result.stderr
