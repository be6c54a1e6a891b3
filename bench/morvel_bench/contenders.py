"""What is measured: each contender is (name, target, out_dir, run) where
run(out_dir) returns a Measurement and leaves out_dir absent; target names
the file system written ("-" for the decode limits, which write nothing).

contenders_of() lists them in the order each round runs them (rotated by
run_rounds()); a new contender goes into that list where it should run."""

import os
import shutil
import subprocess
import tempfile
import time

from .common import ZSTD_DECOMPRESS, fields_of
from .measuring import STATUS_KEYS, Measurement, measure, sample_memory, settle


# Where the launcher unpacks. Natively it is $XDG_CACHE_HOME/Lumen/.run<pid>;
# under Wine %LOCALAPPDATA%\Lumen\.run<pid> inside the prefix. Either way the
# Lumen directory must be empty again after a run: the launcher removes its
# own directory, and a leftover is a failure, not noise.

def clear_lumen(lumen):
    """Removes what a run left in the Lumen directory; returns its names."""
    try:
        left = sorted(os.listdir(lumen))
    except FileNotFoundError:
        return []
    for name in left:
        path = os.path.join(lumen, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.remove(path)
    return left


class NativeCache:
    """An XDG_CACHE_HOME of the benchmark's own on the file system under test."""

    def __init__(self, root):
        self.root = root
        self.lumen = os.path.join(root, "Lumen")
        os.makedirs(root, exist_ok=True)

    def env(self, **extra):
        return dict(os.environ, XDG_CACHE_HOME=self.root, **extra)

    def select(self):
        pass


class WineCache:
    """%LOCALAPPDATA%\\Lumen inside the prefix is a symbolic link, pointed at
    a directory on the file system under test before each run (outside the
    timed part): one prefix and one server serve both file systems."""

    def __init__(self, wine, target):
        self.wine = wine
        self.lumen = target
        os.makedirs(target, exist_ok=True)

    def env(self, **extra):
        return dict(self.wine.env, **extra)

    def select(self):
        link = self.wine.lumen_link
        if os.path.islink(link):
            if os.readlink(link) == self.lumen:
                return
            os.remove(link)
        elif os.path.isdir(link):
            shutil.rmtree(link)
        os.symlink(self.lumen, link)


def decode_limit(tools, frame_file, offset=0):
    def run(_out_dir):
        return measure([os.path.join(tools, "decode_limit"), "--offset", str(offset), frame_file])
    return run


def write_limit(tools, tree, removal_timed=False):
    def run(out_dir):
        return measure([os.path.join(tools, "write_limit")] + (["--removal-timed"] if removal_timed else [])
                       + [tree, out_dir])
    return run


def tar_extract(archive):
    def run(out_dir):
        os.makedirs(out_dir)
        try:
            # --no-same-owner: extract as a user would; root would chown each file.
            return measure(["tar", "--no-same-owner", f"--use-compress-program={ZSTD_DECOMPRESS}",
                            "-xf", archive, "-C", out_dir])
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
    return run


def decode_limit_wine(wine, win_tools, frame_file, offset=0):
    def run(_out_dir):
        return wine.measure([os.path.join(win_tools, "decode_limit.exe"), "--offset", str(offset),
                             wine.path(frame_file)])
    return run


def write_limit_wine(wine, win_tools, tree, removal_timed=False):
    def run(out_dir):
        return wine.measure([os.path.join(win_tools, "write_limit.exe")]
                            + (["--removal-timed"] if removal_timed else []) + [wine.path(tree),
                             wine.path(out_dir)])
    return run


def measure_leaving_nothing(cmd, cache):
    """One timed launcher start; whatever it left in Lumen is cleared and
    makes the run fail."""
    try:
        m = measure(cmd, env=cache.env())
    finally:
        left = clear_lumen(cache.lumen)
    if left:
        raise RuntimeError(f"{' '.join(cmd)} left {', '.join(left)} in {cache.lumen}")
    return m


def launcher_run(cmd, cache):
    """The whole launcher process, timed through GNU time like the others."""
    def run(_out_dir):
        cache.select()
        return measure_leaving_nothing(cmd, cache)
    return run


def cached_run(cmd, cache, root, cold):
    """A start of the cached build, whose unpack lives in root (outside
    Lumen). A cold start finds root empty, a warm one the tree of an earlier
    start; both are arranged before the timed part, whatever ran before.
    Either way exactly one tree must stay."""
    def kept():
        return sorted(os.listdir(root)) if os.path.isdir(root) else []

    def run(_out_dir):
        cache.select()
        if cold and kept():
            shutil.rmtree(root)
            settle()
        if not cold and len(kept()) != 1:
            measure(cmd, env=cache.env())
            settle()
        m = measure_leaving_nothing(cmd, cache)
        if len(kept()) != 1:
            raise RuntimeError(f"{' '.join(cmd)} kept {kept()} in {root}, not one cached tree")
        return m
    return run


def probed_run(cmd, cache, probe_file, probe_value, want_hash=False, sample=True):
    """One launcher run with the module's probe on. The start is this
    runner's wall clock just before the spawn; the module reads the same
    clock at run_code's entry (CLOCK_REALTIME natively and under Wine). The
    spawned process is the launcher's parent, whose memory is sampled while it
    runs (natively; under Wine it is not sampled)."""
    def run(_out_dir):
        cache.select()
        if os.path.exists(probe_file):
            os.remove(probe_file)
        env = cache.env(BENCH_PROBE=probe_value)
        if want_hash:
            env["BENCH_PROBE_HASH"] = "1"
        with tempfile.TemporaryFile() as out:
            start_ns = time.time_ns()
            start = time.perf_counter()
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
            memory = sample_memory(proc) if sample else dict.fromkeys(STATUS_KEYS, 0)
            proc.wait()
            wall = time.perf_counter() - start
            out.seek(0)
            text = out.read().decode(errors="replace")
        left = clear_lumen(cache.lumen)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}:\n{text}")
        if left:
            raise RuntimeError(f"{' '.join(cmd)} left {', '.join(left)} in {cache.lumen}")
        try:
            with open(probe_file) as f:
                probe = fields_of(f.read())
        except OSError as e:
            raise RuntimeError(f"{' '.join(cmd)}: the module wrote no probe file ({e})")
        if "run_code_ns" not in probe:
            raise RuntimeError(f"{' '.join(cmd)}: probe failed: {open(probe_file).read()}")
        rc = int(probe["run_code_ns"])
        # The floor program unpacks nothing: all of its time is "before".
        first, last = (int(probe.get(k, rc)) for k in ("first_write_ns", "last_write_ns"))
        extra = {
            "to_run_code": (rc - start_ns) / 1e9,
            "before_unpack": (first - start_ns) / 1e9,
            "unpack": (last - first) / 1e9,
            "after_unpack": (rc - last) / 1e9,
            "overhead": (rc - start_ns - (last - first)) / 1e9,
            "files": int(probe.get("files", 0)), "bytes": int(probe.get("bytes", 0)),
            "tree": probe.get("tree"),
            "hwm_kb": memory["VmHWM"], "anon_kb": memory["RssAnon"], "file_kb": memory["RssFile"],
            "samples": memory.get("samples", 0),
        }
        return Measurement(wall, wall, 0, 0, 0, text, extra)
    return run


# ----------------------------------------------------------------------------
# The list. Within a round the contenders run in this order (the first one
# rotating from round to round): the decode limits, then for each file system
# the write limit, the peer and the launchers; the fixed costs and the cached
# builds on the first file system only.

def contenders_of(setup, targets):
    """setup: tools, win_tools, launchers, facts, tree, scratch, probe_file and
    wine (None without Wine); targets: [(label, directory)], the first one the
    file system of the work directory. Returns (contenders, checks): checks are
    (label, run) pairs of untimed runs that hash the launcher's unpack inside
    the run, each to be verified before the rounds."""
    contenders = decode_limits(setup)
    checks = []
    for label, where in targets:
        first = label == targets[0][0]
        out = os.path.join(where, "out")
        contenders += native_contenders(setup, label, where, out, first, checks)
        if setup.wine:
            contenders += wine_contenders(setup, label, where, out, first, checks)
    return contenders, checks


def decode_limits(setup):
    nat = setup.launchers["linux"]
    contenders = [("decode limit, launcher blob", "-", setup.scratch, decode_limit(setup.tools, nat["blob"], 3)),
                  ("decode limit, tar.zst", "-", setup.scratch, decode_limit(setup.tools, setup.facts["archive"]))]
    if setup.wine:
        win = setup.launchers["windows"]
        contenders.append(("decode limit (wine), launcher blob", "-", setup.scratch,
                           decode_limit_wine(setup.wine, setup.win_tools, win["blob"], 3)))
    return contenders


def native_contenders(setup, label, where, out, first, checks):
    nat, probe_file = setup.launchers["linux"], setup.probe_file
    cache = NativeCache(os.path.join(where, "xdg-cache"))
    contenders = [
        ("write limit", label, out, write_limit(setup.tools, setup.tree)),
        ("tar + zstd", label, out, tar_extract(setup.facts["archive"])),
        ("launcher native", label, out, launcher_run([nat["exe"]], cache)),
        ("launcher native, probed", label, out, probed_run([nat["exe"]], cache, probe_file, probe_file)),
    ]
    if setup.kind in ("small", "real"):
        # Per-file costs and the removal's share: a plain program that writes
        # the tree and removes it, as the launcher does.
        contenders.insert(1, ("write and removal", label, out, write_limit(setup.tools, setup.tree, True)))
    if not first or setup.kind == "small":
        if first:
            checks.append(("launcher native",
                           probed_run([nat["exe"]], cache, probe_file, probe_file, want_hash=True)))
        return contenders
    checks.append(("launcher native", probed_run([nat["exe"]], cache, probe_file, probe_file, want_hash=True)))
    cached_root = os.path.join(cache.root, "MorvelCached")
    return contenders + [
        ("launcher native, empty payload", label, out, launcher_run([nat["empty"]], cache)),
        ("launcher native, empty payload, probed", label, out,
         probed_run([nat["empty"]], cache, probe_file, probe_file)),
        ("floor native: process + child", label, out, launcher_run([nat["floor"]], cache)),
        ("launcher native, cached, cold", label, out, cached_run([nat["cached"]], cache, cached_root, True)),
        ("launcher native, cached, warm", label, out, cached_run([nat["cached"]], cache, cached_root, False)),
        ("floor native: process + child, probed", label, out,
         probed_run([nat["floor"]], cache, probe_file, probe_file)),
    ]


def wine_contenders(setup, label, where, out, first, checks):
    wine, win, probe_file = setup.wine, setup.launchers["windows"], setup.probe_file
    cache = WineCache(wine, os.path.join(where, "wine-lumen"))
    wine_probe = wine.path(probe_file)

    def probed(exe, **kw):
        return probed_run(["wine", exe], cache, probe_file, wine_probe, sample=False, **kw)

    contenders = [
        ("write limit (wine)", label, out, write_limit_wine(wine, setup.win_tools, setup.tree)),
        ("launcher under wine", label, out, launcher_run(["wine", win["exe"]], cache)),
        ("launcher under wine, probed", label, out, probed(win["exe"])),
    ]
    if setup.kind in ("small", "real"):
        contenders.insert(1, ("write and removal (wine)", label, out,
                              write_limit_wine(wine, setup.win_tools, setup.tree, True)))
    if not first or setup.kind == "small":
        if first:
            checks.append(("launcher under wine", probed(win["exe"], want_hash=True)))
        return contenders
    checks.append(("launcher under wine", probed(win["exe"], want_hash=True)))
    cached_root = os.path.join(wine.local, "MorvelCached")
    return contenders + [
        ("launcher under wine, empty payload", label, out, launcher_run(["wine", win["empty"]], cache)),
        ("launcher under wine, empty payload, probed", label, out, probed(win["empty"])),
        ("floor under wine: process + child", label, out, launcher_run(["wine", win["floor"]], cache)),
        ("launcher under wine, cached, cold", label, out, cached_run(["wine", win["cached"]], cache, cached_root, True)),
        ("launcher under wine, cached, warm", label, out,
         cached_run(["wine", win["cached"]], cache, cached_root, False)),
        ("floor under wine: process + child, probed", label, out, probed(win["floor"])),
    ]
