"""The manual page doc/pelmo.1: it formats without a single groff warning, man renders it, and
it documents every long option of the option table, each in the section named after the
--help group that lists it."""

import os
import re
import subprocess
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
MANUAL = SOURCE / "doc" / "pelmo.1"


def plain_source():
    """The manual's source with font changes and escapes undone, so that an option written
    \\fB\\-\\-tries=\\fInumber\\fR reads --tries=number."""
    text = MANUAL.read_text()
    text = re.sub(r"\\f(\[[A-Z]*\]|[A-Z])", "", text)
    for escape, plain in ((r"\-", "-"), (r"\&", ""), (r"\e", "\\")):
        text = text.replace(escape, plain)
    return text


def sections(text):
    """{subsection title: its text} for the .SS headings of the OPTIONS section."""
    options = text.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    parts = re.split(r'^\.SS "?([^"\n]*)"?$', options, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def mentions(text, option):
    return re.search(re.escape(option) + r"(?![A-Za-z0-9_-])", text) is not None


def help_groups():
    """[(heading, [long options])] as `pelmo --help` prints them."""
    out = subprocess.run([os.environ["PELMO"], "--help"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"},
                         check=True).stdout
    groups = []
    for line in out.splitlines():
        if re.fullmatch(r"[A-Z][^:]*:", line):
            groups.append((line[:-1], []))
        elif groups and (m := re.match(r"\s+(?:-\S+,\s+)?(--[a-z0-9_-]+)", line)):
            groups[-1][1].append(m.group(1))
    return groups


def test_groff_formats_it_without_warnings():
    done = subprocess.run(["groff", "-man", "-ww", "-z", str(MANUAL)], capture_output=True,
                          text=True)
    assert done.returncode == 0
    assert done.stderr == ""


def test_man_renders_it():
    done = subprocess.run(["man", "-l", str(MANUAL)], capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "LC_ALL": "C",
                               "MANPAGER": "cat", "PAGER": "cat", "HOME": "/nonexistent"})
    assert done.returncode == 0, done.stderr
    page = re.sub(".\b", "", done.stdout)
    assert page.startswith("PELMO(1)")
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "STARTUP FILES", "ENVIRONMENT",
                    "EXIT STATUS", "FILES", "EXAMPLES"):
        assert re.search(rf"^{heading}$", page, re.M), heading
    assert re.search(r"^\s+--warc-cdx$", page, re.M)
    assert "pelmo -m -k -p -E -np https://www.example.org/docs/" in page


def test_every_long_option_of_the_table_is_documented():
    text = plain_source()
    tables = os.environ["PELMO_TABLES"]
    entries = subprocess.run([tables, "long-options"], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    assert len(entries) > 100
    # A switch may be documented in either form: --cookies or --no-cookies.
    missing = [e for e in entries if not any(mentions(text, name) for name in e.split())]
    assert missing == []


def test_options_are_grouped_as_help_groups_them():
    manual = sections(plain_source())
    groups = help_groups()
    assert len(groups) >= 10
    titles = list(manual)
    assert titles[:len(groups)] == [heading for heading, _ in groups]
    for heading, options in groups:
        tags = "\n".join(re.findall(r"^\.TP\n(.*)$", manual[heading], re.M))
        undocumented = [o for o in options if not mentions(tags, o)]
        assert undocumented == [], heading


def test_the_sections_a_user_needs_are_there():
    text = plain_source()
    for variable in ("PELMORC", "SYSTEM_PELMORC", "HOME", "TMPDIR", "http_proxy", "https_proxy",
                     "ftp_proxy", "no_proxy"):
        assert re.search(rf"^\.(TP\n\.B|BR) .*\b{variable}\b", text, re.M), variable
    exits = text.split("\n.SH \"EXIT STATUS\"\n", 1)[1].split("\n.SH ", 1)[0]
    assert re.findall(r"^\.TP\n\.B (\d)$", exits, re.M) == [str(n) for n in range(9)]
    for order in ("/usr/local/etc/pelmorc", "~/.pelmorc", "--no-config", "--config="):
        assert order in text.split('\n.SH "STARTUP FILES"\n', 1)[1]
