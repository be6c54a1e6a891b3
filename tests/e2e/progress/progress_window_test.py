#!/usr/bin/env python3
"""Under Wine, with a desktop up: a first start that unpacks for more than a
second shows the start-up window until the application shows its own; a quick
start, a warm cached start, a start with MORVEL_ONEFILE_NO_PROGRESS, a build
made with NO_PROGRESS and a console build show none. A build with a splash
shows its picture in the same window from the start, a quick start too, and
takes it down the same way. The application (the
probe) looks for the window itself, by its class, from inside the run.

    progress_window_test.py shown|suppressed|splash_console SCRATCH SESSION_END_EXE EMULATOR... -- \
        SLOW NO_PROGRESS CACHED CONSOLE QUICK SLOW_SPLASH QUICK_SPLASH

The cases are three runs, each well within a test's time.
"""

import glob
import os
import shutil
import subprocess
import sys
import time

HANG_GUARD_S = 60


def windows_path(path):
    return "Z:" + path


def seen_values(command, environment):
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=environment, timeout=HANG_GUARD_S, text=True)
    values = dict(line.partition("=")[::2] for line in run.stdout.splitlines())
    return run.returncode, values


def main():
    split = sys.argv.index("--")
    group, scratch, tool, emulator = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:split]
    slow, no_progress, cached, console, quick, slow_splash, quick_splash = sys.argv[split + 1:split + 8]
    scratch = os.path.join(scratch, group)
    os.makedirs(scratch, exist_ok=True)
    ready, stop = os.path.join(scratch, "window-ready"), os.path.join(scratch, "window-stop")
    for path in (ready, stop):
        if os.path.exists(path):
            os.remove(path)
    # The cached build unpacks below {TEMP}, Wine's own (it sets TEMP from the
    # prefix): taken away, so that its first start is cold.
    prefix = next(word.partition("=")[2] for word in emulator if word.startswith("WINEPREFIX="))
    for cache in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", "SlowCached")):
        shutil.rmtree(cache)
    plain = dict(os.environ)
    plain.pop("MORVEL_ONEFILE_NO_PROGRESS", None)
    quiet = dict(plain, MORVEL_ONEFILE_NO_PROGRESS="1")

    # A window of its own keeps the desktop up (without one the launcher
    # makes none under Wine); its streams go nowhere, so the desktop holds none of ours.
    window = subprocess.Popen(emulator + [tool, "window", windows_path(ready), windows_path(stop)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    faults = []
    try:
        deadline = time.monotonic() + HANG_GUARD_S
        while not os.path.exists(ready):
            if window.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"FAILED the window that keeps the desktop up did not show (status {window.poll()})")
            time.sleep(0.05)

        # Where the window is due the probe waits for it (it is drawn on a
        # thread of its own, and a loaded machine may draw it late); where it
        # must not show, the probe looks once, as the application starts.
        due, never = "--await-progress-window", "--progress-window"
        cases = {
            "shown": [
                ("a slow first start", slow, plain, [due, "--own-window"],
                 {"progress_window": "1", "progress_window_after_own": "0"}),
                ("a slow first start of a cached build", cached, plain, [due], {"progress_window": "1"}),
                ("a warm start of the cached build", cached, plain, [never], {"progress_window": "0"}),
            ],
            "suppressed": [
                ("a slow start with MORVEL_ONEFILE_NO_PROGRESS", slow, quiet, [never], {"progress_window": "0"}),
                ("a slow start of a NO_PROGRESS build", no_progress, plain, [never], {"progress_window": "0"}),
                ("a quick start", quick, plain, [never], {"progress_window": "0"}),
            ],
            "splash_console": [
                ("a slow start of a console build", console, plain, [never], {"progress_window": "0"}),
                ("a slow start with a splash", slow_splash, plain, [due, "--own-window"],
                 {"progress_window": "1", "progress_window_after_own": "0"}),
                ("a quick start with a splash", quick_splash, plain, [due, "--own-window"],
                 {"progress_window": "1", "progress_window_after_own": "0"}),
            ],
        }[group]
        for what, launcher, environment, more, expected in cases:
            status, values = seen_values(emulator + [launcher] + more + ["--exit", "5"], environment)
            got = {key: values.get(key, "(missing)") for key in expected}
            if status != 5 or got != expected:
                faults.append(f"{what}: status {status}, saw {got}, expected {expected}")
    finally:
        open(stop, "w").close()
        try:
            window.wait(HANG_GUARD_S)
        except subprocess.TimeoutExpired:
            window.kill()
    for fault in faults:
        print("FAILED " + fault, flush=True)
    sys.exit(1 if faults else 0)


main()
