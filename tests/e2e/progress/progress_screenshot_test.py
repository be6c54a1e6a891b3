#!/usr/bin/env python3
"""The start-up window as a user sees it: Wine draws it on a virtual display
(Xvfb), where it is found as an X window by its title, the product's name,
and kept as a picture.

    progress_screenshot_test.py PREFIX SCRATCH SESSION_END_EXE SLOW_EXE PRODUCT PICTURE
    progress_screenshot_test.py PREFIX --prepare

PREFIX is a Wine prefix of this test's own (the other tests' prefix uses
Wine's null display driver, which draws nothing), made by --prepare on the
first run, and on the display it draws on.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HANG_GUARD_S = 60
# The status CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77


def windows_path(path):
    return "Z:" + path


def wait_for(what, check, process=None):
    deadline = time.monotonic() + HANG_GUARD_S
    while True:
        found = check()
        if found:
            return found
        if (process is not None and process.poll() is not None) or time.monotonic() > deadline:
            sys.exit(f"FAILED {what}" + (f" (status {process.poll()})" if process is not None else ""))
        time.sleep(0.05)


def main():
    prefix = sys.argv[1]
    prepare = sys.argv[2] == "--prepare"
    if not prepare:
        scratch, tool, slow, product, picture = sys.argv[2:7]
    environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.pop("MORVEL_ONEFILE_NO_PROGRESS", None)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if not prepare:
        os.makedirs(scratch, exist_ok=True)
        ready, stop, go = (os.path.join(scratch, name) for name in ("window-ready", "window-stop", "go"))
        for path in (ready, stop, go):
            if os.path.exists(path):
                os.remove(path)

    read_end, write_end = os.pipe()
    display = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                               pass_fds=(write_end,), **quiet)
    os.close(write_end)
    number = os.read(read_end, 32).decode().strip()
    os.close(read_end)
    environment["DISPLAY"] = ":" + number
    helper = run = None
    try:
        if prepare:
            if not os.path.exists(os.path.join(prefix, ".morvel-display-ready")):
                shutil.rmtree(prefix, ignore_errors=True)
                subprocess.run(["wineboot", "-i"], env=environment, timeout=HANG_GUARD_S, **quiet)
                subprocess.run(["wineserver", "-w"], env=environment, timeout=HANG_GUARD_S, **quiet)
                open(os.path.join(prefix, ".morvel-display-ready"), "w").close()
            return
        # Nothing of an earlier run may be left: its desktop would draw on a
        # display that is gone.
        subprocess.run(["wineserver", "-k"], env=environment, **quiet)
        subprocess.run(["wineserver", "-w"], env=environment, timeout=HANG_GUARD_S, **quiet)
        subprocess.Popen(["wineserver", "-p"], env=environment, **quiet)
        time.sleep(0.3)
        subprocess.run(["wine", "cmd.exe", "/c", "exit", "0"], env=environment, timeout=HANG_GUARD_S, **quiet)
        # A prefix's first window on a display may fail while Wine still sets
        # the display up (seen on a busy two-core machine): again, a few
        # times, after a pause.
        for attempt in range(5):
            if attempt > 0:
                time.sleep(1)
            helper = subprocess.Popen(["wine", tool, "window", windows_path(ready), windows_path(stop)],
                                      env=environment, **quiet)
            while not os.path.exists(ready) and helper.poll() is None:
                time.sleep(0.05)
            if os.path.exists(ready):
                break
        if not os.path.exists(ready):
            # No window can be drawn here at all: a fault of the machine's
            # display, not of the launcher, whose window the other tests check
            # on Wine's null display. Counted as skipped.
            print("SKIPPED Wine could draw no window on the virtual display (status "
                  f"{helper.poll()}); no picture is kept")
            sys.exit(SKIPPED)

        run = subprocess.Popen(["wine", slow, "--await-progress-window", "--wait-for", windows_path(go)], env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        seen = run.stdout.readline()
        while seen and not seen.startswith("progress_window="):
            seen = run.stdout.readline()
        if seen.strip() != "progress_window=1":
            sys.exit("FAILED the application did not see the start-up window: " + seen.strip())

        def window_id():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=environment, capture_output=True, text=True)
            found = re.search(r"^\s*(0x[0-9a-f]+) \"" + re.escape(product) + "\"", tree.stdout, re.M)
            return found.group(1) if found else None

        window = wait_for(f"no X window titled {product}", window_id)
        subprocess.run(["import", "-window", window, picture], env=environment, check=True, timeout=HANG_GUARD_S)
        print(f"kept {picture}")
    finally:
        for path in () if prepare else (go, stop):
            open(path, "w").close()
        for process in (run, helper):
            if process is not None:
                try:
                    process.wait(HANG_GUARD_S)
                except subprocess.TimeoutExpired:
                    process.kill()
        subprocess.run(["wineserver", "-k"], env=environment, **quiet)
        subprocess.run(["wineserver", "-w"], env=environment, timeout=HANG_GUARD_S, **quiet)
        display.terminate()
        display.wait()


main()
