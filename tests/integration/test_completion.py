"""The bash completion generated from the option table, driven through bash with Debian's
bash-completion loaded: the words are split at COMP_WORDBREAKS as bash splits them, and each
reply is applied as bash applies it (it replaces the last of those words)."""

import os
import subprocess
from pathlib import Path

import pytest

BREAKS = "\"'><=;|&(:"
DRIVER = r"""
source /usr/share/bash-completion/bash_completion
source "$1"
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
shift 2
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
registered=$(complete -p pelmo) || exit 3
function=${registered#*-F }
function=${function%% *}
"$function" pelmo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}"
"""


def script():
    return Path(os.environ["PELMO_BUILD_DIR"]) / "generated" / "pelmo.bash"


def split_words(line):
    """COMP_WORDS for `line`, the cursor at its end: blanks separate words, and each run of
    word-break characters is a word of its own."""
    words, current = [], ""
    for c in line:
        if c in " \t":
            if current:
                words.append(current)
            current = ""
        elif c in BREAKS:
            if current and current[-1] not in BREAKS:
                words.append(current)
                current = ""
            current += c
        else:
            if current and current[-1] in BREAKS:
                words.append(current)
                current = ""
            current += c
    words.append(current)
    return words


def complete(line, cwd=None):
    """The last word of `line` as each reply would leave it."""
    words = split_words(line)
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", str(script()),
                           line, *words],
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}, cwd=cwd,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    replies = [r for r in done.stdout.split("\n") if r]
    kept = line[:len(line) - len(words[-1])]
    last_word = kept.split(" ")[-1]
    return sorted(last_word + reply for reply in replies)


def table_options():
    tables = os.environ["PELMO_TABLES"]
    out = subprocess.run([tables, "long-options"], capture_output=True, text=True, check=True)
    return [line.split() for line in out.stdout.splitlines()]


def accepted(option, value):
    done = subprocess.run([os.environ["PELMO"], "--no-config", f"{option}={value}", "--version"],
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": "/nonexistent"},
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0


def test_every_long_option_of_the_table_is_offered():
    offered = complete("pelmo --")
    names = {name for entry in table_options() for name in entry} - {"--no"}
    assert {o.rstrip("=") for o in offered} == names
    assert len(offered) == len(names)
    # Options that need a value come with "=", the others without.
    for option in ("--tries=", "--output-document=", "--execute=", "--append-output=",
                   "--debug", "--no-debug", "--clobber", "--help", "--dont-remove-listing"):
        assert option in offered


@pytest.mark.parametrize("line, expected", [
    ("pelmo --warc-c", ["--warc-cdx", "--warc-compression"]),
    ("pelmo --no-warc-k", ["--no-warc-keep-log"]),
    ("pelmo --progr", ["--progress="]),
    ("pelmo -t 3 --inet", ["--inet4-only", "--inet6-only"]),
    ("pelmo --nothing-like-this", []),
])
def test_long_option_prefixes(line, expected):
    assert complete(line) == expected


@pytest.mark.parametrize("line, expected", [
    ("pelmo --regex-type=", ["--regex-type=pcre", "--regex-type=posix"]),
    ("pelmo --regex-type=p", ["--regex-type=pcre", "--regex-type=posix"]),
    ("pelmo --prefer-family=IPv", ["--prefer-family=IPv4", "--prefer-family=IPv6"]),
    ("pelmo --progress=d", ["--progress=dot", "--progress=dot:binary", "--progress=dot:default",
                            "--progress=dot:giga", "--progress=dot:mega"]),
    # ":" is a word break too.
    ("pelmo --progress=bar:", ["--progress=bar:force", "--progress=bar:force:noscroll",
                               "--progress=bar:noscroll"]),
    ("pelmo --progress=bar:force:n", ["--progress=bar:force:noscroll"]),
    ("pelmo --secure-protocol=TLSv1_", ["--secure-protocol=TLSv1_1", "--secure-protocol=TLSv1_2"]),
    ("pelmo --report-speed=", ["--report-speed=bits"]),
    # The words of a comma-separated list, one after the other.
    ("pelmo --restrict-file-names=windows,lo", ["--restrict-file-names=windows,lowercase"]),
    ("pelmo --restrict-file-names=u", ["--restrict-file-names=unix",
                                       "--restrict-file-names=uppercase"]),
    # A value in the next word.
    ("pelmo --regex-type ", ["pcre", "posix"]),
    ("pelmo -r --certificate-type ", ["DER", "PEM"]),
])
def test_values_of_the_fixed_set_settings(line, expected):
    offered = complete(line)
    if "TLSv1_" in line:
        # A build whose TLS layer knows a newer version offers it as well.
        offered = [o for o in offered if o in expected or accepted(*o.split("=", 1))]
        assert set(expected) <= set(offered)
    else:
        assert offered == expected


@pytest.mark.parametrize("option", [
    "--progress", "--dot-style", "--restrict-file-names", "--secure-protocol", "--regex-type",
    "--prefer-family", "--certificate-type", "--private-key-type", "--report-speed",
])
def test_every_offered_value_is_accepted_by_the_program(option):
    offered = complete(f"pelmo {option}=")
    assert offered
    for word in offered:
        value = word.split("=", 1)[1]
        assert accepted(option, value), word


def test_files_for_free_values_and_arguments(tmp_path):
    for name in ("log-a.txt", "log-b.txt", "other"):
        (tmp_path / name).write_text("")
    assert complete("pelmo --output-file=log-", cwd=tmp_path) == [
        "--output-file=log-a.txt", "--output-file=log-b.txt"]
    assert complete("pelmo -o log-", cwd=tmp_path) == ["log-a.txt", "log-b.txt"]
    assert complete("pelmo --input-file log-", cwd=tmp_path) == ["log-a.txt", "log-b.txt"]
    assert complete("pelmo oth", cwd=tmp_path) == ["other"]
