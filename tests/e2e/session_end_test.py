#!/usr/bin/env python3
"""Under Wine, on a desktop that shows a window already, the launcher makes its
session window, and a log-off sent to it cleans up as a console event does:
the child is given its grace and then ended, the unpack directory removed.

    session_end_test.py SCRATCH_DIR SESSION_END_EXE EMULATOR... LAUNCHER

SESSION_END_EXE shows the window that keeps the desktop up (its standard
streams go nowhere, so the desktop it starts holds none of this test's) and
sends the session's end; see session_end.cpp.
"""

import os
import subprocess
import sys
import time

# Only guards against a hang; the log-off takes the child's grace of 5 s.
HANG_GUARD_S = 60


def windows_path(path):
    return "Z:" + path


def main():
    scratch, tool, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    emulator, launcher = command[:-1], command[-1]
    os.makedirs(scratch, exist_ok=True)
    ready, stop = os.path.join(scratch, "window-ready"), os.path.join(scratch, "window-stop")
    for path in (ready, stop):
        if os.path.exists(path):
            os.remove(path)

    window = subprocess.Popen(emulator + [tool, "window", windows_path(ready), windows_path(stop)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    faults = []
    try:
        deadline = time.monotonic() + HANG_GUARD_S
        while not os.path.exists(ready):
            if window.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"FAILED the window that keeps the desktop up did not show (status {window.poll()})")
            time.sleep(0.05)

        run = subprocess.Popen(command + ["--sleep-ms", "30000", "--exit", "5"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        seen = {}
        for line in run.stdout:
            key, _, value = line.rstrip("\n").partition("=")
            seen[key] = value
            if "module" in seen and "MORVEL_ONEFILE_PARENT" in seen:
                break
        directory = seen.get("module", "").rpartition("\\")[0]
        if not directory or not seen.get("MORVEL_ONEFILE_PARENT", "").isdigit():
            faults.append(f"the application did not report its directory and parent: {seen}")
        else:
            sent = subprocess.run(emulator + [tool, "log-off", seen["MORVEL_ONEFILE_PARENT"], directory],
                                  stdin=subprocess.DEVNULL, timeout=HANG_GUARD_S)
            meaning = {0: None, 3: "the launcher showed no session window", 5: "the window refused the log-off",
                       4: f"{directory} still exists after the log-off"}
            if sent.returncode != 0:
                faults.append(meaning.get(sent.returncode, f"session_end failed with {sent.returncode}"))
        try:
            status = run.wait(HANG_GUARD_S)
            # Ended by the clean-up (the child after its grace), 0; the child's own end would give 5.
            if status != 0:
                faults.append(f"launcher exit status {status}, expected 0 (child ended by the clean-up)")
        except subprocess.TimeoutExpired:
            run.kill()
            faults.append(f"the launcher did not end within {HANG_GUARD_S} s of the log-off")
    finally:
        open(stop, "w").close()
        try:
            window.wait(HANG_GUARD_S)
        except subprocess.TimeoutExpired:
            window.kill()
    for fault in faults:
        print("FAILED " + fault, flush=True)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
