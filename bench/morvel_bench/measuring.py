"""Spawning and timing one process, sampling its memory, and the rounds.

Every contender's run goes through measure() (or, for probed runs, its own
spawn with sample_memory()); run_rounds() decides the order, summarize() turns
the measurements into the rows the report reads."""

import os
import statistics
import subprocess
import tempfile
import time

from .common import fields_of, log


class Measurement:
    def __init__(self, wall, timed, user, sys_, maxrss_kb, output, extra=None):
        self.wall = wall          # spawn to exit, seconds
        self.timed = timed        # the tool's own timed part, or the wall time
        self.cpu = user + sys_
        self.maxrss_mb = maxrss_kb / 1024.0
        self.output = output
        self.extra = extra or {}  # probed runs: start-up breakdown and memory


GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def measure(cmd, env=None, cwd=None):
    """Runs cmd once: wall clock around spawn and exit, rusage from wait4.

    A child's ru_maxrss starts at its parent's RSS at fork (Linux keeps the
    high-water mark across exec), so the child is started through GNU time, a
    process of about 1 MB, rather than straight from this Python. On Linux the
    rusage covers the child and every descendant it waited for, and maxrss is
    the largest of them: for `tar -I zstd` the larger of tar and zstd, for the
    launcher the larger of parent and child."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as usage_file:
        full = cmd
        if GNU_TIME:
            full = [GNU_TIME, "-q", "-f", "%M %U %S", "-o", usage_file.name] + cmd
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode(errors="replace")
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}:\n{text}")
        if GNU_TIME:
            maxrss, user, sys_ = usage_file.read().split()[-3:]
            maxrss, user, sys_ = int(maxrss), float(user), float(sys_)
        else:
            maxrss, user, sys_ = usage.ru_maxrss, usage.ru_utime, usage.ru_stime
    fields = fields_of(text)
    timed = float(fields["seconds"]) if "seconds" in fields else wall
    return Measurement(wall, timed, user, sys_, maxrss, text)


STATUS_KEYS = ("VmHWM", "RssAnon", "RssFile")


def sample_memory(proc):
    """Polls /proc/PID/status of proc about every millisecond until it exits;
    returns the largest RssAnon and RssFile seen and the last VmHWM (the
    kernel's own high-water mark of RssAnon + RssFile + RssShmem), in kB."""
    peak = dict.fromkeys(STATUS_KEYS, 0)
    samples = 0
    path = f"/proc/{proc.pid}/status"
    while proc.poll() is None:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            break
        for line in text.splitlines():
            key, _, value = line.partition(":")
            if key in peak and value.split():
                peak[key] = max(peak[key], int(value.split()[0]))
        samples += 1
        time.sleep(0.001)
    peak["samples"] = samples
    return peak


def warm(paths):
    """Reads every file below the paths once, so the page cache holds them."""
    for top in paths:
        if os.path.isfile(top):
            files = [top]
        else:
            files = [os.path.join(r, f) for r, _, fs in os.walk(top) for f in fs]
        for path in files:
            with open(path, "rb", buffering=0) as f:
                while f.read(1 << 20):
                    pass


def settle():
    os.sync()


def run_rounds(contenders, rounds, warm_paths, loads):
    """contenders: [(name, target, out_dir, run)]. Returns {(name, target): [Measurement]}."""
    results = {(c[0], c[1]): [] for c in contenders}
    log("warm-up: one untimed run of each contender")
    for name, target, out_dir, run in contenders:
        warm(warm_paths)
        settle()
        run(out_dir)
    for r in range(rounds):
        loads.append(os.getloadavg()[0])
        shift = r % len(contenders)
        for name, target, out_dir, run in contenders[shift:] + contenders[:shift]:
            warm(warm_paths)
            settle()
            m = run(out_dir)
            results[(name, target)].append(m)
            log(f"round {r + 1}/{rounds}: {name} [{target}] {m.timed:.3f} s"
                + (f", run_code after {m.extra['to_run_code'] * 1e3:.0f} ms" if m.extra else ""))
    loads.append(os.getloadavg()[0])
    return results


def summarize(results):
    rows = {}
    for key, ms in results.items():
        times = [m.timed for m in ms]
        row = {
            "median": statistics.median(times), "min": min(times), "max": max(times),
            "wall": statistics.median(m.wall for m in ms),
            "cpu": statistics.median(m.cpu for m in ms),
            "rss": statistics.median(m.maxrss_mb for m in ms),
            "runs": times,
        }
        if ms[0].extra:
            row["probe"] = {}
            for k in ms[0].extra:
                values = [m.extra[k] for m in ms]
                if isinstance(values[0], (int, float)):
                    row["probe"][k] = {"median": statistics.median(values), "min": min(values),
                                       "max": max(values), "runs": values}
        rows[key] = row
    return rows
