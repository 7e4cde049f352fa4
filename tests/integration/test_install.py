"""make install / make uninstall, end to end: a Release build of the source tree in a temporary
directory, installed into a temporary prefix (and staged under a DESTDIR), then the installed
binary run from there: it reads the installed startup file, speaks German from the installed
catalogue, and bash-completion finds the installed completion on its own."""

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
INSTALLED = [
    "bin/pelmo",
    "etc/pelmorc",
    "share/man/man1/pelmo.1",
    "share/bash-completion/completions/pelmo",
    "share/locale/de/LC_MESSAGES/pelmo.mo",
]


def make(target, build, **variables):
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")
    env.pop("DESTDIR", None)
    argv = ["make", "-C", str(SOURCE), target, f"BUILD_DIR={build}"]
    argv += [f"{name}={value}" for name, value in variables.items()]
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=800)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if not p.is_dir())


def run(binary, *args, env=None, cwd=None):
    environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": str(cwd or "/nonexistent")}
    environment.update(env or {})
    return subprocess.run([str(binary), *args], env=environment, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    return tmp_path_factory.mktemp("build") / "release"


@pytest.fixture(scope="module")
def installed(build, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    make("install", build, PREFIX=prefix)
    return prefix


@pytest.fixture(scope="module")
def german(tmp_path_factory):
    """A de_DE.UTF-8 locale compiled into a directory of its own, for LOCPATH."""
    locales = tmp_path_factory.mktemp("locales")
    done = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return {"LOCPATH": str(locales), "LC_ALL": "de_DE.UTF-8"}


def test_install_puts_every_file_under_the_prefix(installed, build):
    assert files_under(installed) == sorted(INSTALLED)
    assert os.access(installed / "bin/pelmo", os.X_OK)
    assert (installed / "share/man/man1/pelmo.1").read_bytes() == \
        (SOURCE / "doc/pelmo.1").read_bytes()
    assert (installed / "share/bash-completion/completions/pelmo").read_bytes() == \
        (build / "generated/pelmo.bash").read_bytes()
    version = run(installed / "bin/pelmo", "--version")
    assert version.returncode == 0
    assert f"    {installed}/etc/pelmorc (system)\n" in version.stdout
    assert f"Locale: \n    {installed}/share/locale \n" in version.stdout


def test_installed_sample_lists_every_setting_and_is_read(installed, tmp_path):
    sample = (installed / "etc/pelmorc").read_text()
    assert f"installed as {installed}/etc/pelmorc." in sample
    tables = Path(os.environ["PELMO_TABLES"])
    expected = subprocess.run([tables, "pelmorc"], capture_output=True, text=True).stdout
    # The same table, so the same settings and defaults (the header names another path).
    setting = re.compile(r"#[a-z0-9]+ =( |$)")
    settings = [line for line in sample.splitlines() if setting.match(line)]
    assert len(settings) > 100
    assert settings == [line for line in expected.splitlines() if setting.match(line)]
    assert "#tries = 20" in settings and "#readtimeout = 900" in settings
    assert "#robots = on" in settings and "#accept =" in settings

    # Read as the system file, it sets nothing and raises no complaint.
    plain = run(installed / "bin/pelmo", cwd=tmp_path)
    assert plain.returncode == 1
    assert plain.stderr.startswith("pelmo: missing URL\n")

    # Every line that shows a value is accepted once uncommented.
    uncommented = tmp_path / "uncommented"
    uncommented.write_text("".join(
        line[1:] + "\n" for line in settings if not line.endswith("=")))
    checked = run(installed / "bin/pelmo", f"--config={uncommented}", "--version", cwd=tmp_path)
    assert checked.returncode == 0, checked.stderr
    assert checked.stderr == ""


def test_installed_binary_speaks_the_installed_catalogue(installed, german, tmp_path):
    binary = installed / "bin/pelmo"
    missing = run(binary, env=german, cwd=tmp_path)
    assert missing.returncode == 1
    assert missing.stderr == ("pelmo: URL fehlt\n"
                              "Aufruf: pelmo [OPTION]... [URL]...\n\n"
                              "„pelmo --help“ zeigt weitere Optionen.\n")
    refused = run(binary, "--tries=x", env=german, cwd=tmp_path)
    assert refused.returncode == 2
    assert refused.stderr == "pelmo: --tries: Ungültige Zahl „x“.\n"
    # Untranslated messages stay as written; the C locale stays English.
    english = run(binary, "--tries=x", cwd=tmp_path)
    assert english.stderr == "pelmo: --tries: Invalid number 'x'.\n"


def test_bash_completion_loads_the_installed_file_on_demand(installed):
    script = ("source /usr/share/bash-completion/bash_completion\n"
              "complete -p pelmo 2>/dev/null && exit 1\n"
              "_completion_loader pelmo\n"
              "complete -p pelmo\n")
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                          env={"PATH": "/usr/bin:/bin", "XDG_DATA_DIRS": f"{installed}/share",
                               "HOME": "/nonexistent"},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "complete -F _pelmo pelmo"


def test_staged_install_and_uninstall_stay_inside_destdir(build, tmp_path):
    stage = tmp_path / "stage"
    prefix = "/opt/pelmo-staged-test"
    make("install", build, DESTDIR=stage, PREFIX=prefix)
    assert not os.path.exists(prefix)
    root = stage / prefix.lstrip("/")
    assert files_under(stage) == [f"{prefix.lstrip('/')}/{f}" for f in sorted(INSTALLED)]
    version = run(root / "bin/pelmo", "--version")
    assert version.returncode == 0
    assert version.stdout.startswith("Vantor Pelmo ")
    # The binary is built for where the package will put it, not for the staging area.
    assert f"    {prefix}/etc/pelmorc (system)\n" in version.stdout
    assert f"installed as {prefix}/etc/pelmorc." in (root / "etc/pelmorc").read_text()
    make("uninstall", build, DESTDIR=stage, PREFIX=prefix)
    assert files_under(stage) == []
    assert not os.path.exists(prefix)


def test_an_edited_startup_file_survives_install_and_uninstall(build, tmp_path):
    prefix = tmp_path / "prefix"
    make("install", build, PREFIX=prefix)
    rc = prefix / "etc/pelmorc"
    list_file = tmp_path / "no-such-list"
    edited = rc.read_text() + f"input = {list_file}\n"
    rc.write_text(edited)
    out = make("install", build, PREFIX=prefix)
    assert f"Keeping: {rc}" in out
    assert rc.read_text() == edited
    # The installed binary reads its system startup file: the list it names is looked for.
    reading = run(prefix / "bin/pelmo", cwd=tmp_path)
    assert reading.returncode == 3
    assert str(list_file) in reading.stderr + reading.stdout
    make("uninstall", build, PREFIX=prefix)
    assert files_under(prefix) == ["etc/pelmorc"]
    assert rc.read_text() == edited

    # An unedited sample is replaced by a new install and removed by uninstall.
    rc.write_text("# only comments\n\n")
    make("install", build, PREFIX=prefix)
    assert rc.read_text().startswith("# Sample system startup file for pelmo")
    make("uninstall", build, PREFIX=prefix)
    assert files_under(prefix) == []
