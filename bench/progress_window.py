#!/usr/bin/env python3
"""What the start-up window costs, under Wine: the same executables started
in turns with the window and without it (MORVEL_ONEFILE_NO_PROGRESS=1), one
run each way per round, and the medians compared.

    bench/progress_window.py [--build build/windows] [--rounds 30]

- slow: the tests' slow first start (6000 small files, over a second under
  Wine), where the window shows after half a second and takes user32, gdi32
  and comctl32 in while the unpack goes on. The goal: with / without <= 1.02.
- quick: the demo (examples/hello), which unpacks in well under the delay:
  the window's waiting thread is started and stopped and nothing is loaded.
  The goal: within 2 ms of the start without it.

A desktop is kept up by a window of its own for the whole run (as the tests
do): under Wine the launcher makes no window where none is up. Needs the
windows build with its tests built (cmake --build --preset windows).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/windows")
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    e2e = os.path.join(build, "tests", "e2e")
    programs = {
        "slow": [os.path.join(e2e, "slow_launcher.exe"), "--exit", "0"],
        "quick": [os.path.join(build, "examples", "hello", "Lumen.exe")],
    }
    helper = os.path.join(e2e, "session_end.exe")
    for path in [command[0] for command in programs.values()] + [helper]:
        if not os.path.exists(path):
            sys.exit(f"progress_window: {path} is missing; build the windows preset with its tests first")

    prefix = os.path.join(build, "wine")
    environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.pop("MORVEL_ONEFILE_NO_PROGRESS", None)
    without = dict(environment, MORVEL_ONEFILE_NO_PROGRESS="1")
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scratch = os.path.join(build, "bench-progress")
    os.makedirs(scratch, exist_ok=True)
    ready, stop = os.path.join(scratch, "ready"), os.path.join(scratch, "stop")
    for path in (ready, stop):
        if os.path.exists(path):
            os.remove(path)

    subprocess.run([os.path.join(os.path.dirname(__file__), "..", "scripts", "wine-prefix"), prefix], **quiet)
    subprocess.Popen(["wineserver", "-p"], env=environment, **quiet)
    time.sleep(0.3)
    subprocess.run(["wine", "cmd.exe", "/c", "exit", "0"], env=environment, **quiet)
    window = subprocess.Popen(["wine", helper, "window", "Z:" + ready, "Z:" + stop], env=environment, **quiet)
    try:
        while not os.path.exists(ready):
            if window.poll() is not None:
                sys.exit("progress_window: the window that keeps the desktop up did not show")
            time.sleep(0.05)

        def timed(command, env):
            started = time.perf_counter()
            subprocess.run(["wine"] + command, env=env, check=True, **quiet)
            return time.perf_counter() - started

        times = {(name, shown): [] for name in programs for shown in (True, False)}
        for name, command in programs.items():
            timed(command, environment)  # warm the page cache and Wine's own files
            for round_number in range(args.rounds):
                # Each way first in every other round.
                order = (True, False) if round_number % 2 == 0 else (False, True)
                for shown in order:
                    times[(name, shown)].append(timed(command, environment if shown else without))
    finally:
        open(stop, "w").close()
        window.wait(60)
        subprocess.run(["wineserver", "-k"], env=environment, **quiet)

    # The machine's other work only ever adds time: the fastest start of each
    # kind says what it costs; the median says what it costs on a busy machine.
    print(f"{args.rounds} rounds, wall time of one start under Wine (median / fastest)")
    for name in programs:
        for label, pick in (("median", statistics.median), ("fastest", min)):
            shown, hidden = pick(times[(name, True)]), pick(times[(name, False)])
            print(f"  {name:5} {label:7}  with the window {shown * 1000:8.1f} ms   without {hidden * 1000:8.1f} ms   "
                  f"ratio {shown / hidden:.3f}   difference {(shown - hidden) * 1000:+.1f} ms")
        # The two starts of a round ran next to each other: their ratio
        # leaves out what the machine's load did between rounds.
        paired = statistics.median(a / b for a, b in zip(times[(name, True)], times[(name, False)]))
        print(f"  {name:5} paired   median of the rounds' ratios {paired:.3f}")


main()
