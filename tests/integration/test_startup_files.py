"""Startup files: which are read, in which order, and how their errors end the program.

A conflict that the driver refuses serves as the probe of what a file set: timestamping together
with no-clobber ends the run with status 1 and a fixed message, so a test can tell whether both
settings were in force after all layers were applied.
"""

USAGE = "Usage: pelmo [OPTION]... [URL]...\n"
CONFLICT = "Can't timestamp and not clobber old files at the same time.\n" + USAGE


def rc(pelmo, name, text):
    path = pelmo.root / name
    path.write_text(text)
    return path


def user_rc(pelmo, text):
    path = pelmo.home / ".pelmorc"
    path.write_text(text)
    return path


def test_user_file_errors_name_file_and_line(pelmo, refused_url):
    path = user_rc(pelmo, "tries = x\n"
                          "bogus = 1\n"
                          "no equals sign\n"
                          "# a comment\n"
                          "\n"
                          "   \t\n"
                          "timestamping = on # trailing comments are part of the value\n")
    result = pelmo.run(refused_url, env={"SYSTEM_PELMORC": pelmo.empty_rc})
    assert result.status == 2
    assert result.stderr == (
        "pelmo: tries: Invalid number 'x'.\n"
        f"pelmo: Error in {path} at line 1.\n"
        f"pelmo: Unknown command 'bogus' in {path} at line 2.\n"
        f"pelmo: Syntax error in {path} at line 3.\n"
        "pelmo: timestamping: Invalid boolean 'on # trailing comments are part of the value'; "
        "use `on' or `off'.\n"
        f"pelmo: Error in {path} at line 7.\n")


def test_names_ignore_case_dashes_and_underscores(pelmo, refused_url):
    user_rc(pelmo, "  Time-Stamping = on\nNO_CLOBBER=on  \n")
    result = pelmo.run(refused_url, env={"SYSTEM_PELMORC": pelmo.empty_rc})
    assert (result.status, result.stderr) == (1, CONFLICT)


def test_layers_override_in_order(pelmo, refused_url):
    system = rc(pelmo, "system-rc", "timestamping = on\nnoclobber = on\n")
    user_rc(pelmo, "timestamping = off\n")
    env = {"SYSTEM_PELMORC": system}
    # The user file overrides the system file...
    assert pelmo.run(refused_url, env=env).status == 4
    # ...and the command line overrides both.
    result = pelmo.run("--timestamping", refused_url, env=env)
    assert (result.status, result.stderr) == (1, CONFLICT)
    assert pelmo.run("-e", "noclobber=off", "-N", refused_url, env=env).status == 4


def test_pelmorc_variable_replaces_the_home_file(pelmo, refused_url):
    user_rc(pelmo, "this line is broken\n")
    chosen = rc(pelmo, "chosen-rc", "timestamping = on\nnoclobber = on\n")
    result = pelmo.run(refused_url, env={"SYSTEM_PELMORC": pelmo.empty_rc, "PELMORC": chosen})
    assert (result.status, result.stderr) == (1, CONFLICT)


def test_pelmorc_pointing_nowhere(pelmo, refused_url):
    missing = pelmo.root / "nowhere"
    result = pelmo.run(refused_url, env={"SYSTEM_PELMORC": pelmo.empty_rc, "PELMORC": missing})
    assert result.status == 1
    assert result.stderr == f"pelmo: PELMORC points to {missing}, which doesn't exist.\n"


def test_broken_system_file_from_environment(pelmo, refused_url):
    system = rc(pelmo, "system-rc", "tries = many\n")
    result = pelmo.run(refused_url, env={"SYSTEM_PELMORC": system})
    assert result.status == 2
    assert result.stderr == (
        "pelmo: tries: Invalid number 'many'.\n"
        f"pelmo: Error in {system} at line 1.\n"
        "Parsing system pelmorc file (env SYSTEM_PELMORC) failed.  Please check\n"
        f"'{system}',\n"
        "or specify a different file using --config.\n")


def test_no_config_skips_every_startup_file(pelmo, refused_url):
    system = rc(pelmo, "system-rc", "broken\n")
    user_rc(pelmo, "broken\n")
    for args in (["--no-config", refused_url], ["-N", refused_url, "--tries=2", "--no-config"]):
        result = pelmo.run(*args, env={"SYSTEM_PELMORC": system})
        assert result.status == 4, args
        assert "broken" not in result.stderr and "pelmorc" not in result.stderr


def test_config_file_replaces_the_startup_files(pelmo, refused_url):
    system = rc(pelmo, "system-rc", "broken\n")
    user_rc(pelmo, "broken\n")
    chosen = rc(pelmo, "chosen", "timestamping = on\n")
    result = pelmo.run("-nc", f"--config={chosen}", refused_url, env={"SYSTEM_PELMORC": system})
    assert (result.status, result.stderr) == (1, CONFLICT)


def test_config_file_with_errors(pelmo, refused_url):
    chosen = rc(pelmo, "chosen", "tries = 1\nwhat is this\n")
    result = pelmo.run("--config", chosen, refused_url)
    assert result.status == 2
    assert result.stderr == (f"pelmo: Syntax error in {chosen} at line 2.\n"
                             f"Exiting due to error in {chosen}\n")


def test_unreadable_config_file_is_reported_and_skipped(pelmo, refused_url):
    user_rc(pelmo, "broken\n")
    missing = pelmo.root / "missing"
    result = pelmo.run(f"--config={missing}", refused_url,
                       env={"SYSTEM_PELMORC": pelmo.empty_rc})
    assert result.status == 4
    assert result.stderr.startswith(
        f"pelmo: Cannot read {missing} (No such file or directory).\n")
    assert "broken" not in result.stderr


def test_directory_as_config_file_is_reported(pelmo, refused_url):
    result = pelmo.run(f"--config={pelmo.root}", refused_url)
    assert result.status == 4
    assert result.stderr.startswith(f"pelmo: Cannot read {pelmo.root} (Is a directory).\n")
