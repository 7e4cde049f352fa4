"""The message template po/pelmo.pot and the catalogues po/*.po stay current with the sources:
the template holds exactly the messages that xgettext finds in them now, and every catalogue
has been merged with it. When this fails, `make pot` brings both up to date."""

import re
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
CATALOGUES = sorted((SOURCE / "po").glob("*.po"))


def message_ids(path, include_obsolete=False):
    """The msgids of a PO file (escapes left as written), without the header entry."""
    ids, current, in_id = [], None, False
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("#~"):
            if not include_obsolete:
                in_id = False
                continue
            line = line[2:].lstrip()
        if line.startswith("msgid "):
            current, in_id = line[len("msgid "):].strip()[1:-1], True
            ids.append(None)
        elif line.startswith('"') and in_id:
            current += line.strip()[1:-1]
        else:
            if in_id:
                ids[-1] = current
            in_id = False
    if in_id:
        ids[-1] = current
    return [i for i in ids if i]


def translations(path):
    done = subprocess.run(["msgattrib", "--translated", "--no-fuzzy", "--no-obsolete", str(path)],
                          capture_output=True, text=True, check=True)
    return done.stdout


@pytest.fixture(scope="module")
def fresh_template(tmp_path_factory):
    out = tmp_path_factory.mktemp("pot") / "pelmo.pot"
    done = subprocess.run([str(SOURCE / "scripts/update-pot.sh"), str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "", done.stderr
    return out


def test_template_holds_exactly_the_messages_of_the_sources(fresh_template):
    committed = message_ids(SOURCE / "po/pelmo.pot")
    fresh = message_ids(fresh_template)
    assert len(fresh) == len(set(fresh))
    missing = sorted(set(fresh) - set(committed))
    stale = sorted(set(committed) - set(fresh))
    assert (missing, stale) == ([], []), "run `make pot`"
    # Messages the program prints are in it, the help lines included.
    for text in (r"Usage: %s [OPTION]... [URL]...\n", r"%s: missing URL\n", "`", "'",
                 r"  -h,  --help                      print this help.\n"):
        assert text in fresh


@pytest.mark.parametrize("catalogue", CATALOGUES, ids=lambda p: p.name)
def test_catalogues_are_merged_with_the_template_and_compile(catalogue):
    assert set(message_ids(catalogue)) == set(message_ids(SOURCE / "po/pelmo.pot")), \
        "run `make pot`"
    done = subprocess.run(["msgfmt", "--check", "-o", "/dev/null", str(catalogue)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "charset=UTF-8" in catalogue.read_text(encoding="utf-8")


def test_the_german_catalogue_translates_what_the_install_test_shows():
    text = translations(SOURCE / "po/de.po")
    for msgid in (r"%s: missing URL\n", r"Usage: %s [OPTION]... [URL]...\n",
                  r"%s: %s: Invalid number %s.\n", "`", "'"):
        assert re.search(r'^msgid "' + re.escape(msgid) + '"$', text, re.M), msgid


def test_the_message_reader_sees_every_entry(tmp_path):
    sample = tmp_path / "sample.po"
    sample.write_text('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                      '#: src/a.cc\nmsgid "one"\nmsgstr ""\n\n'
                      'msgid ""\n"two\\n"\n"lines"\nmsgstr ""\n\n'
                      '#~ msgid "gone"\n#~ msgstr "weg"\n')
    assert message_ids(sample) == ["one", r"two\nlines"]
    assert message_ids(sample, include_obsolete=True) == ["one", r"two\nlines", "gone"]
