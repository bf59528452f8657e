#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal and answers its first password prompt, as a user at a
terminal answers polkit's text agent. Prints what the terminal showed; exits with the command's
status (or 124 when no prompt came within the time limit).

    pty_password.py PASSWORD SECONDS COMMAND...
"""
import os
import pty
import select
import sys
import termios
import time


def echo_is_off(fd, deadline):
    """Waits until the prompting program has switched echo off: doing so discards what was typed
    before (TCSAFLUSH), so the password must come after it."""
    while time.monotonic() < deadline:
        if not termios.tcgetattr(fd)[3] & termios.ECHO:
            return True
        time.sleep(0.05)
    return False


def main():
    password, seconds, command = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    seen = b""
    answered = False
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if not answered and left <= 0:
            os.kill(pid, 9)
            sys.stdout.write(seen.decode(errors="replace"))
            return 124
        ready, _, _ = select.select([fd], [], [], max(0.1, min(left, 1.0)) if not answered else 1.0)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            if not answered and b"Password:" in seen and echo_is_off(fd, deadline):
                os.write(fd, password.encode() + b"\n")
                answered = True
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(seen.decode(errors="replace"))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
