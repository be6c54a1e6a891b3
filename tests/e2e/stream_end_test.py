#!/usr/bin/env python3
"""A reader of the launcher's standard output and error, each on a pipe of its
own, sees both end when the launcher exits: nothing the launcher started may
keep them open. A Linux reader on purpose: Wine hands a process's Unix
standard error down to every process it starts, which a Windows-side reader
of Windows pipes never sees.

    stream_end_test.py [EMULATOR...] LAUNCHER

The launcher is the probe application's; under Wine the emulator is the
build's wine command, run against the test run's warmed persistent server.
"""

import os
import subprocess
import sys
import threading
import time

# Only a guard against a hang: the end is expected within milliseconds.
HANG_GUARD_S = 20

CASES = [
    ("short run", ["--exit", "3"], 3),
    ("run of a few seconds", ["--sleep-ms", "2500", "--exit", "4"], 4),
]


def read_to_end(stream, result):
    result["bytes"] = stream.read()
    result["end"] = time.monotonic()


def pipe_holders(inodes):
    """Processes (other than this one) holding one of the pipes, by pid."""
    wanted = {f"pipe:[{inode}]" for inode in inodes}
    holders = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
            if wanted.intersection(links):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    holders[int(pid)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours to look at
    return holders


def run_case(command, name, arguments, status):
    process = subprocess.Popen(command + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    inodes = [os.fstat(process.stdout.fileno()).st_ino, os.fstat(process.stderr.fileno()).st_ino]
    results = {"stdout": {}, "stderr": {}}
    readers = [threading.Thread(target=read_to_end, args=(process.stdout, results["stdout"]), daemon=True),
               threading.Thread(target=read_to_end, args=(process.stderr, results["stderr"]), daemon=True)]
    for reader in readers:
        reader.start()
    process.wait()
    exited = time.monotonic()
    # The wine server closes the exited process's handles on its own time;
    # any other holder is a process the launcher caused to start.
    holders = {pid: line for pid, line in pipe_holders(inodes).items() if "wineserver" not in line}
    for reader in readers:
        reader.join(HANG_GUARD_S)

    faults = []
    if process.returncode != status:
        faults.append(f"exit status {process.returncode}, expected {status}")
    if b"argc=" not in results["stdout"].get("bytes", b""):
        faults.append(f"no output from the application: {results['stdout'].get('bytes')!r}")
    if holders:
        faults.append("still holding the launcher's streams after its exit: " +
                      "; ".join(f"{pid} {line}" for pid, line in holders.items()))
    ends = []
    for stream in ("stdout", "stderr"):
        if "end" not in results[stream]:
            faults.append(f"{stream} did not end within {HANG_GUARD_S} s of the exit")
        else:
            ends.append(f"{stream} {(results[stream]['end'] - exited) * 1000:+.0f} ms")
    print(f"{name}: end of the streams after the exit: {', '.join(ends) or 'none'}", flush=True)
    return [f"{name}: {fault}" for fault in faults]


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit("usage: stream_end_test.py [EMULATOR...] LAUNCHER")
    faults = []
    for name, arguments, status in CASES:
        faults += run_case(command, name, arguments, status)
    for fault in faults:
        print("FAILED " + fault, flush=True)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
