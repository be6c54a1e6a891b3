#!/usr/bin/env python3
"""On a terminal, a slow first start shows one progress line on standard
error and erases it before the application starts; never when standard error
is a pipe, with MORVEL_ONEFILE_NO_PROGRESS, or in a NO_PROGRESS build. The
start is made slow from outside, by strace holding back every directory the
unpack makes.

    progress_line_test.py SLOW NO_PROGRESS PRODUCT
"""

import os
import pty
import subprocess
import sys

HANG_GUARD_S = 60
# 15 ms for each of the 60-odd directories: well past the launcher's delay.
SLOW = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=mkdir,mkdirat",
        "-e", "inject=mkdir,mkdirat:delay_enter=15000"]


def on_terminal(command, environment):
    """The bytes written to standard error, a pseudo-terminal, and the status."""
    primary, secondary = pty.openpty()
    run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=secondary,
                           env=environment)
    os.close(secondary)
    seen = b""
    while True:
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the terminal's last writer is gone
            break
        if not chunk:
            break
        seen += chunk
    os.close(primary)
    output = run.stdout.read()
    return run.wait(HANG_GUARD_S), seen, output


def main():
    slow, no_progress, product = sys.argv[1:4]
    plain = dict(os.environ)
    plain.pop("MORVEL_ONEFILE_NO_PROGRESS", None)
    line = ("Starting " + product + "\u2026").encode()
    faults = []

    status, seen, output = on_terminal(SLOW + [slow, "--exit", "5"], plain)
    if status != 5 or not output.endswith(b"done=5\n"):
        faults.append(f"a slow start on a terminal: status {status}, output {output[-80:]!r}")
    if line not in seen:
        faults.append(f"a slow start on a terminal showed no progress line: {seen[:200]!r}")
    elif not seen.endswith(b"\r\x1b[K") or seen.rfind(line) > seen.rfind(b"\r\x1b[K"):
        faults.append(f"the progress line was not erased at its end: {seen[-120:]!r}")

    for what, command, environment in [
        ("with MORVEL_ONEFILE_NO_PROGRESS", SLOW + [slow, "--exit", "5"], dict(plain, MORVEL_ONEFILE_NO_PROGRESS="1")),
        ("of a NO_PROGRESS build", SLOW + [no_progress, "--exit", "5"], plain),
    ]:
        status, seen, _ = on_terminal(command, environment)
        if status != 5 or seen:
            faults.append(f"a slow start {what}: status {status}, the terminal saw {seen[:200]!r}")

    piped = subprocess.run(SLOW + [slow, "--exit", "5"], stdin=subprocess.DEVNULL, capture_output=True, env=plain,
                           timeout=HANG_GUARD_S)
    if piped.returncode != 5 or piped.stderr:
        faults.append(f"a slow start with standard error on a pipe: status {piped.returncode}, "
                      f"it saw {piped.stderr[:200]!r}")
    for fault in faults:
        print("FAILED " + fault, flush=True)
    sys.exit(1 if faults else 0)


main()
