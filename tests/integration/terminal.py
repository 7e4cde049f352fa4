"""Pseudo-terminals for the end-to-end tests that run pelmo on one."""

import os
import pty
import select
import termios


def open_terminal():
    """A new pseudo-terminal as (master, slave) descriptors, both the caller's to close. Output
    passes as it is written: no CR is added before LF."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def drain(master):
    """What the terminal still holds after the program has exited."""
    data = b""
    while select.select([master], [], [], 0.1)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data
