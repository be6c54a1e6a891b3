#!/usr/bin/env python3
"""A console build behaves in cmd.exe as a command-line program does: its PE
subsystem is the console's (3), cmd.exe waits for it, its redirected output
holds the application's bytes and its status is the application's; a failure
is printed where it was started, never shown in a box (a box would hold the
run until the guard below ends it).

    console_test.py SCRATCH EMULATOR... -- CONSOLE_EXE CONSOLE_BAD_TEMPLATE_EXE
"""

import os
import struct
import subprocess
import sys

HANG_GUARD_S = 60


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def subsystem(path):
    with open(path, "rb") as exe:
        image = exe.read(4096)
    pe = struct.unpack_from("<I", image, 60)[0]
    return struct.unpack_from("<H", image, pe + 4 + 20 + 68)[0]


def main():
    split = sys.argv.index("--")
    scratch, emulator = sys.argv[1], sys.argv[2:split]
    console, bad_template = sys.argv[split + 1:split + 3]
    os.makedirs(scratch, exist_ok=True)
    out, err = os.path.join(scratch, "out.txt"), os.path.join(scratch, "err.txt")
    environment = dict(os.environ)
    environment.pop("MORVEL_ONEFILE_NO_MESSAGE_BOX", None)
    faults = []
    for exe in (console, bad_template):
        if subsystem(exe) != 3:
            faults.append(f"{exe}: PE subsystem {subsystem(exe)}, expected 3 (console)")

    # cmd.exe returns only once the program has ended, with its status.
    line = [windows_path(console), "--exit", "7", ">", windows_path(out), "2>", windows_path(err)]
    run = subprocess.run(emulator + ["cmd.exe", "/c"] + line, stdin=subprocess.DEVNULL, capture_output=True,
                         env=environment, timeout=HANG_GUARD_S)
    with open(out, "rb") as f:
        written = f.read()
    with open(err, "rb") as f:
        errors = f.read()
    if run.returncode != 7:
        faults.append(f"cmd /c status {run.returncode}, expected 7")
    if not written.startswith(b"argc=3\n") or b"\narg2=7\n" not in written or not written.endswith(b"done=7\n"):
        faults.append(f"the redirected output is not the application's: {written[:200]!r}")
    if errors:
        faults.append(f"standard error holds {errors!r}")

    # A failure on the console that started it, and no box.
    try:
        run = subprocess.run(emulator + ["cmd.exe", "/c", windows_path(bad_template)], stdin=subprocess.DEVNULL,
                             capture_output=True, env=environment, timeout=HANG_GUARD_S)
        shown = run.stdout + run.stderr
        # The launcher's message for a template it cannot fill in names the template.
        if not shown.startswith(b"Error, ") or b"'{CACHE_DIR}\\{NOPE}'" not in shown or run.returncode == 0:
            faults.append(f"the failure was not printed: status {run.returncode}, output {shown[:300]!r}")
    except subprocess.TimeoutExpired:
        faults.append("the failing console build did not end (a message box?)")
    for fault in faults:
        print("FAILED " + fault, flush=True)
    sys.exit(1 if faults else 0)


main()
