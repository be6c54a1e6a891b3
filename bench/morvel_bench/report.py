"""The markdown report (and performance.json beside the state) from a run's
summarized rows, one function per section.

Each section takes the ReportedRun and returns its lines, ending with a blank
one; SECTIONS gives their order. A new figure is a function here and a place
in SECTIONS; a new target is a function in TARGET_CHECKS."""

import datetime
import json
import os
import re

from .chart import chart
from .common import HERE, WINDOW_LOG, ZSTD_DECOMPRESS
from .measuring import GNU_TIME

# The targets the report checks, in the order it lists them.
TARGET_VS_TAR = 0.65
TARGET_VS_TAR_FRAMES = 0.35            # with the payload in frames (--frame-size)
TARGET_VS_BOUND = 1.15                 # × (empty-payload run + max(decode, write))
TARGET_WINE_VS_NATIVE = 1.5            # whole run, ext4
TARGET_RSS_SLACK = 16_000_000          # bytes over 128 MiB + the blob
TARGET_WINE_OVERHEAD = 0.100           # seconds, start to run_code minus unpack
TARGET_STUB = 300 * 1024               # bytes, stripped
TARGET_REAL_VS_TAR = 0.30              # the real tree, the default build (frames chosen by the packer)
TARGET_REAL_BLOB = 1.07                # its blob × the one frame's
TARGET_FRAMES_BOUND = 1.25             # with frames: × (max(write, decode ÷ in flight) + removal)
TARGET_FRAMES_WINE = 1.2               # with frames, under Wine: × Wine's writes and removal
TARGET_SMALL_NATIVE = 0.77             # small files: launcher × a plain program's writes and removal
TARGET_SMALL_WINE = 0.91               # the same under Wine


class ReportedRun:
    """What every section reads: the run's inputs and the figures derived
    from them once."""

    def __init__(self, path, rows, facts, machine, args, notes, digest, sizes, launchers, loads, targets_fs):
        self.path, self.rows, self.facts, self.machine, self.args = path, rows, facts, machine, args
        self.notes, self.digest, self.sizes, self.launchers, self.loads = notes, digest, sizes, launchers, loads
        self.targets_fs = targets_fs
        self.kind = facts.get("kind", "synthetic")
        self.png = os.path.splitext(path)[0] + ("" if self.kind == "synthetic" else f"-{self.kind}") + ".png"
        self.mb = facts["bytes"] / 1e6
        self.title = {
            "synthetic": f"Starting a {self.mb:.0f} MB application in {facts['files']} files (scale {args.scale:g})",
            "real": f"The real tree: Wine's DLLs and Python's library, {self.mb:.0f} MB in {facts['files']} files "
                    f"(scale {args.scale:g})",
            "small": f"Per-file costs: {facts['files']} small files, {self.mb:.0f} MB",
        }[self.kind]
        self.blob_bytes = os.path.getsize(launchers["linux"]["blob"])
        self.decode = rows.get(("decode limit, launcher blob", "-"))
        self.limit_kb = (128 * 2**20 + self.blob_bytes + TARGET_RSS_SLACK) / 1024
        self.drawn = None  # what drew the chart, once it is drawn


def report(path, corpora, args):
    """Writes the report of each corpus measured (a list of the report's
    inputs by keyword, the synthetic corpus first) to path, one after the
    other, each chart beside it; returns the charts' paths."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    lines, pngs, results = [], [], {}
    for measured in corpora:
        run = ReportedRun(path, **measured, args=args)
        run.drawn = chart(run.rows, run.png, run.title)
        for section in SECTIONS:
            lines += section(run)
        if run.drawn:
            pngs.append(run.png)
        results[run.kind] = {"corpus": run.facts, "machine": run.machine,
                             "sizes": {f"{a}/{b}": s for (a, b), s in run.sizes.items()},
                             "results": [{"contender": n, "target": t, **r} for (n, t), r in run.rows.items()]}
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(args.state_dir, "performance.json"), "w") as f:
        json.dump(results, f, indent=1)
    return pngs


def fmt_range(r, scale=1.0, digits=3):
    return f"{r['median'] * scale:.{digits}f} ({r['min'] * scale:.{digits}f}-{r['max'] * scale:.{digits}f})"


# ----------------------------------------------------------------------------
# Sections, in the report's order

def heading(run):
    args, machine, loads = run.args, run.machine, run.loads
    return [f"# {run.title}", "",
            f"Measured {machine.get('measured_at') or datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} with "
            f"`bench/run {args.command}`"
            + (f" (smoke mode: scale 1/64, one round, zstd level {args.level}; the figures "
               "check that everything works, they are not the project's numbers)"
               if args.smoke else "") + ".", "",
            f"Machine: {machine['cores']} cores ({machine['cpu']}), shared with other work; "
            f"load average (1 min) {min(loads):.2f}-{max(loads):.2f} over the rounds; kernel "
            f"{machine['kernel']}; build tree on {machine['fs']}"
            + (", tmpfs mounted for the run" if "tmpfs" in run.targets_fs else "") + ".", ""]


def targets(run):
    verdicts = [line for check in TARGET_CHECKS for line in check(run)]
    return ["## Targets", "", "| target | measured | |", "| --- | --- | --- |"] + verdicts + [""]


def times(run):
    lines = ["## Times", "",
             "Medians over the rounds, with min-max. For the limit tools the time is their own "
             "timed part (the decode only, or the writes only); for every other contender it is "
             "the whole process from spawn to exit (started through GNU time, about a "
             "millisecond). For the launcher that is the parent's start, the unpack, the "
             "child's start, run_code (which returns at once), the removal of the unpack "
             "directory and the exit; after each run the runner checks that the unpack "
             "directory is gone. MB/s is tree bytes per second. The serial bound is decode "
             "limit (of the launcher's own frame) + write limit, the overlapped bound the larger "
             "of the two. CPU is user + system time of the run's processes; peak RSS is that of "
             "the largest of them (GNU time; write_limit holds the whole tree in memory by "
             "design).", ""]
    for target in run.targets_fs:
        lines += times_written_to(run, target) + wine_ratios(run, target)
    return lines


def chart_note(run):
    if run.drawn:
        return [f"![chart]({os.path.basename(run.png)})", "", f"Chart drawn with {run.drawn}.", ""]
    return ["No chart: neither matplotlib (Debian package python3-matplotlib) nor gnuplot "
            "is installed.", ""]


def startup(run):
    lines = ["## Start-up", "",
             "From separate runs with the module's probe on (`BENCH_PROBE`): the runner reads "
             "the wall clock (CLOCK_REALTIME) just before it spawns the launcher; the module "
             "reads the same clock first thing in run_code (`clock_gettime`; under Wine "
             "`GetSystemTimePreciseAsFileTime`, which Wine serves from the same clock), then "
             "hands over to a probe library that takes the oldest and newest modification time "
             "of the unpacked files. *Unpack* is newest − oldest: the parent's writing, from "
             "its first file (the module, first in the archive) to its last bytes. *Before* is "
             "spawn to the first file (process start, reading the template, first decode), "
             "*after* is the last bytes to run_code (closing, starting the child, the child's "
             "role check and first decode, loading the module). *Start to run_code − unpack* "
             "= before + after: what the launcher adds to the unpack itself. File times come "
             "from the kernel's coarse clock (one tick, a few ms), so *unpack* may read up to "
             "a tick short and *after* up to a tick long. Under Wine the spawn is `wine` "
             "(Debian's shell wrapper) with the persistent server already running. "
             "Milliseconds, median (min-max).", "",
             "| run | written to | start to run_code | before | unpack | after | start to run_code − unpack | whole run |",
             "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for (name, t), r in run.rows.items():
        if "probe" in r:
            p = r["probe"]
            lines.append(f"| {name} | {t} | {fmt_range(p['to_run_code'], 1e3, 0)} | "
                         f"{fmt_range(p['before_unpack'], 1e3, 0)} | {fmt_range(p['unpack'], 1e3, 0)} | "
                         f"{fmt_range(p['after_unpack'], 1e3, 0)} | {fmt_range(p['overhead'], 1e3, 0)} | "
                         f"{fmt_range(r, 1e3, 0)} |")
    return lines + [""] + fixed_costs(run)


def cached_builds(run):
    first = run.targets_fs[0]
    cached_lines = []
    for system in ("native", "under wine"):
        base = run.rows.get((f"launcher {system}", first))
        got = {kind: run.rows.get((f"launcher {system}, {kind}", first))
               for kind in ("empty payload", "cached, cold", "cached, warm")}
        if base is None or None in got.values():
            continue
        warm_limit = 1.5 if system == "native" else 1.2
        warm_ratio = got["cached, warm"]["median"] / got["empty payload"]["median"]
        cold_ratio = got["cached, cold"]["median"] / base["median"]
        cached_lines.append(
            f"| {system} | {base['median']:.3f} | {got['cached, cold']['median']:.3f} | "
            f"{got['cached, warm']['median'] * 1e3:.1f} | {got['empty payload']['median'] * 1e3:.1f} | "
            f"{cold_ratio:.2f} ({'within' if cold_ratio <= 1.05 else 'over'} 1.05) | "
            f"{warm_ratio:.2f} ({'within' if warm_ratio <= warm_limit else 'over'} {warm_limit}) |")
    if not cached_lines:
        return []
    return ["## Cached builds: cold, warm and per-run starts", "",
            "The same corpus in a cached build (`CACHED`, see docs/applications.md). A cold "
            "start finds no cache (the tree of the run before is removed after it, outside "
            "the timed part), unpacks into a private directory, writes the marker and "
            "renames it into place; a warm start holds and checks the tree of the run "
            "before (marker, every file's size) and starts the application. Whole runs, "
            f"median, written to {first}.", "",
            "| launcher | per-run s | cold s | warm ms | empty payload ms | cold ÷ per-run | "
            "warm ÷ empty payload |",
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"] + cached_lines + [""]


def memory(run):
    lines = ["## Memory of the native parent", "",
             "Sampled from `/proc/PID/status` of the parent about every millisecond while it "
             "runs (the probed runs; the child is another process): the largest RssAnon "
             "(heap: the decoder's window and buffers) and the largest RssFile (file-backed: "
             "the executable's pages, the embedded blob among them, which are read in place, "
             "and shared libraries) seen, and the kernel's own high-water mark VmHWM (anon + "
             "file + shmem at one instant) read last. The limit is 128 MiB + the blob "
             f"({run.blob_bytes / 2**20:.1f} MiB) + 16 MB = {run.limit_kb / 1024:.1f} MiB. "
             "MiB, median (min-max).", "",
             "| run | written to | VmHWM | RssAnon | RssFile | samples |",
             "| --- | --- | ---: | ---: | ---: | ---: |"]
    for (name, t), r in run.rows.items():
        if "probe" in r and "native" in name:
            p = r["probe"]
            lines.append(f"| {name} | {t} | {fmt_range(p['hwm_kb'], 1 / 1024, 1)} | "
                         f"{fmt_range(p['anon_kb'], 1 / 1024, 1)} | "
                         f"{fmt_range(p['file_kb'], 1 / 1024, 1)} | {p['samples']['median']:.0f} |")
    return lines + [""]


def stub_size(run):
    lines = ["## Stub size", "",
             "The executable minus its payload blob: the launcher's own code, data, "
             "resources (Windows: version block, manifest, icons) and section alignment. "
             "Release builds link with `-s`; *stripped* is after `strip` "
             "(`x86_64-w64-mingw32-strip` for Windows) of a copy. The Linux launcher links "
             "the C library and libzstd dynamically, and no C++ runtime library; "
             "the Windows one is static.", "",
             "| system | payload | executable bytes | blob bytes | stub bytes | stripped stub |",
             "| --- | --- | ---: | ---: | ---: | ---: |"]
    for (system, kind), s in run.sizes.items():
        stripped = f"{s['stripped']} ({s['stripped'] / 1024:.1f} KiB)" if s["stripped"] is not None else "-"
        lines.append(f"| {system} | {kind} | {s['exe']} | {s['blob']} | {s['stub']} "
                     f"({s['stub'] / 1024:.1f} KiB) | {stripped} |")
    return lines + [""]


def analysis(run):
    """bench/analysis.md, written by hand for the committed full run."""
    path = os.path.join(HERE, "analysis.md")
    if run.args.smoke or run.kind != "synthetic" or not os.path.exists(path):
        return []
    with open(path) as f:
        return [f.read().rstrip(), ""]


def corpus(run):
    facts, args, blob_bytes = run.facts, run.args, run.blob_bytes
    ratio = facts["bytes"] / facts["archive_bytes"]
    if run.kind == "real":
        made = ("- Copied from the files of Debian packages (regular files, links left out"
                + (f", every {max(1, round(1 / args.scale))}th file in name order" if args.scale < 1 else "")
                + f"): {facts['summary']}; `bench/launcher/` put the module and its probe library, for "
                "both systems, at the top (four small files).")
    elif run.kind == "small":
        made = f"- Made by bench/morvel_bench/corpus.py (seeded): {facts['summary']}."
    else:
        made = (f"- Made by `bench/make_corpus.py --seed {args.seed} --scale {args.scale:g}` from "
                "binaries and text on this machine; `bench/launcher/` put the module and its probe "
                "library, for both systems, at the top (four small files).")
    frames = run.launchers["linux"].get("frames")
    one = facts.get("one_frame_bytes")
    return ["## Corpus", "",
            f"- {facts['files']} files, {facts['dirs']} directories, {facts['bytes']} bytes "
            f"({run.mb:.1f} MB), at most {facts['depth']} levels deep; the largest file holds "
            f"{100 * facts['largest_share']:.1f} % of the bytes.",
            made,
            f"- Launcher payload (morvel-pack level {args.level}"
            + (f", --frame-size {args.frame_size}" if getattr(args, "frame_size", None) else "")
            + f"): {blob_bytes} bytes "
            f"({blob_bytes / 1e6:.1f} MB, ratio {facts['bytes'] / blob_bytes:.2f}:1)"
            + (f"; {frames}" if frames else "")
            + (f"; as one frame {one} bytes, {blob_bytes / one:.3f} × that" if one else "") + ".",
            f"- Name-sorted tar: {facts['tar_bytes']} bytes; `zstd -{args.level} --long={WINDOW_LOG} "
            f"-T0`: {facts['archive_bytes']} bytes ({facts['archive_bytes'] / 1e6:.1f} MB), "
            f"ratio {ratio:.2f}:1.",
            f"- Tree hash (bench/limits/tree_hash): `{run.digest}`; the tar extraction, "
            "write_limit's output and the launchers' unpack directories (hashed inside a run by "
            "the probe) were checked against it before the rounds.", ""]


def method(run):
    machine = run.machine
    items = [f"- {run.args.rounds} round(s) after one untimed warm-up run of each contender; within a "
             "round the contenders run one after another, and the starting contender rotates "
             "from round to round.",
             "- Page cache: not dropped (that needs privileges many machines lack). Instead, "
             "before every run of every contender the tree, the archive and the launcher "
             "executables are read through once and `sync` flushes dirty data left by the "
             "previous run, so all contenders start equally warm and without foreign "
             "writeback. Outputs are removed after each run, outside the timed part.",
             ("- Writes land in the page cache: with the machine's dirty limits "
              f"({machine['dirty']}, {machine['available_gib']:.0f} GiB available) a tree of "
              "this size is not forced to the disk while a run is timed. The figures are those "
              "a user sees when an application starts, not disk throughput."
              if run.facts["bytes"] < machine["background_limit"] else
              f"- The tree is larger than the machine's background writeback threshold "
              f"({machine['dirty']}): the kernel starts writing to the disk during a run, so the "
              "disk's speed is part of these figures."),
             "- The native launcher unpacks below `XDG_CACHE_HOME`, set to a directory of the "
             "run's own on the file system under test. Under Wine the unpack directory is "
             "`%LOCALAPPDATA%\\Lumen` in the dedicated prefix `build/bench-wine` (made by "
             "`scripts/wine-prefix`); `Lumen` there is a symbolic link, pointed before each run "
             "at a directory on the file system under test (for tmpfs: on the tmpfs mounted "
             "for the run). One `wineserver -p` runs for all the rounds (WINEDEBUG=-all) and "
             "is stopped with `wineserver -k` at the end.",
             f"- Peer: `tar --no-same-owner --use-compress-program='{ZSTD_DECOMPRESS}' -xf "
             "tree.tar.zst -C OUT` (tar adds -d when extracting). `--no-same-owner` extracts "
             "as a user would, without a chown per file. tar and zstd run as two processes, "
             "so decoding and writing overlap; the launcher decodes and writes on one thread.",
             ]
    return ["## Method", ""] + items + [f"- {n}" for n in run.notes] + [""]


def machine_section(run):
    machine = run.machine
    return ["## Machine", "",
            f"- CPU: {machine['cpu']}, {machine['cores']} cores; memory {machine['memory_gib']:.0f} GiB; "
            f"kernel {machine['kernel']}; work directory on {machine['fs']}.",
            f"- {machine['zstd']}; {machine['tar']}"
            + (f"; {machine['wine']}" if machine["wine"] else "") + ".",
            "- Peak RSS of whole runs measured through GNU time (Debian package time)." if GNU_TIME else
            "- Peak RSS of whole runs from wait4 alone, without GNU time: each figure includes "
            "this runner's own RSS as a floor (Linux keeps it across exec).",
            f"- Load average (1, 5, 15 min) at the start: "
            f"{', '.join(f'{x:.2f}' for x in machine['load'])}; at the end: "
            f"{', '.join(f'{x:.2f}' for x in machine['load_end'])}; 1-minute figure at each "
            f"round's start: {', '.join(f'{x:.2f}' for x in run.loads)}. Other work on the "
            "machine shows up as spread between min and max.", ""]


def every_run(run):
    lines = ["## Every run", "",
             "| contender | written to | seconds, in round order |", "| --- | --- | --- |"]
    for (name, target), r in run.rows.items():
        lines.append(f"| {name} | {target} | {' '.join(f'{t:.3f}' for t in r['runs'])} |")
    return lines + [""]


SECTIONS = (heading, targets, times, chart_note, startup, cached_builds, memory, stub_size, analysis,
            corpus, method, machine_section, every_run)


# ----------------------------------------------------------------------------
# Parts of sections

def verdict(what, value, limit, text):
    """One row of the targets' table: met when value is at most limit."""
    return f"| {what} | {text} | {'met' if value <= limit else '**missed**'} |"


def speed_targets(run):
    rows, first, decode = run.rows, run.targets_fs[0], run.decode
    verdicts = []
    if run.kind == "small":
        return per_file_targets(run)
    for target in run.targets_fs:
        nat, tar_t = rows.get(("launcher native", target)), rows.get(("tar + zstd", target))
        write_t = rows.get(("write limit", target))
        # Measured on the first file system only: a fixed cost.
        empty = rows.get(("launcher native, empty payload", first))
        if nat and tar_t:
            r = nat["median"] / tar_t["median"]
            goal = TARGET_VS_TAR_FRAMES if getattr(run.args, "frame_size", None) else TARGET_VS_TAR
            if run.kind == "real" and not getattr(run.args, "frame_size", None):
                goal = TARGET_REAL_VS_TAR
            verdicts.append(verdict(f"native launcher ≤ {goal:.2f} × tar [{target}]", r, goal,
                                    f"{r:.2f} × ({nat['median']:.3f} s vs {tar_t['median']:.3f} s)"))
        if nat and write_t and decode and empty:
            bound = empty["median"] + max(decode["median"], write_t["median"])
            r = nat["median"] / bound
            verdicts.append(verdict(
                f"native launcher ≤ {TARGET_VS_BOUND:.2f} × (empty-payload run + max(decode, write)) "
                f"[{target}]", r, TARGET_VS_BOUND,
                f"{r:.2f} × ({nat['median']:.3f} s vs {bound:.3f} s; the tree's removal is not in the bound)"))
        frames_bound = real_frames_bound(run, target)
        if nat and frames_bound:
            bound, text = frames_bound
            r = nat["median"] / bound
            verdicts.append(verdict(f"native launcher with frames ≤ {TARGET_FRAMES_BOUND:.2f} × (max(write, decode ÷ "
                                    f"frames in flight) + removal) [{target}]", r, TARGET_FRAMES_BOUND,
                                    f"{r:.2f} × ({nat['median']:.3f} s vs {bound:.3f} s: {text})"))
        wine_t, wine_write = rows.get(("launcher under wine", target)), rows.get(("write and removal (wine)", target))
        if wine_t and wine_write and run.kind == "real":
            r = wine_t["median"] / wine_write["median"]
            verdicts.append(verdict(f"under Wine ≤ {TARGET_FRAMES_WINE:.2f} × Wine's write limit + removal [{target}]",
                                    r, TARGET_FRAMES_WINE,
                                    f"{r:.2f} × ({wine_t['median']:.3f} s vs {wine_write['median']:.3f} s)"))
        if nat and wine_t and target == "ext4":
            r = wine_t["median"] / nat["median"]
            verdicts.append(verdict(f"Wine whole run ≤ {TARGET_WINE_VS_NATIVE:.1f} × native [{target}]", r,
                                    TARGET_WINE_VS_NATIVE,
                                    f"{r:.2f} × ({wine_t['median']:.3f} s vs {nat['median']:.3f} s)"))
    return verdicts


def real_frames_bound(run, target):
    """max(write limit, decode limit ÷ frames in flight) + removal, for a blob
    in frames (the layout `morvel-pack list` printed), with the removal taken
    as the plain program's write and removal less its writes."""
    found = re.search(r"decoded (\d+) at a time", run.launchers["linux"].get("layout", ""))
    write_t, both = run.rows.get(("write limit", target)), run.rows.get(("write and removal", target))
    if not (found and write_t and both and run.decode):
        return None
    at_once = int(found.group(1))
    removal = max(0.0, both["median"] - write_t["median"])
    bound = max(write_t["median"], run.decode["median"] / at_once) + removal
    return bound, (f"write {write_t['median']:.3f} s, decode {run.decode['median']:.3f} s ÷ {at_once}, "
                   f"removal {removal:.3f} s")


def per_file_targets(run):
    """Small files: the launcher's whole run against a plain program that
    writes the tree and removes it (write_limit --removal-timed)."""
    verdicts = []
    for target in run.targets_fs:
        for launcher, plain, goal, where in (("launcher native", "write and removal", TARGET_SMALL_NATIVE, "native"),
                                             ("launcher under wine", "write and removal (wine)", TARGET_SMALL_WINE,
                                              "under Wine")):
            a, b = run.rows.get((launcher, target)), run.rows.get((plain, target))
            if a and b:
                r = a["median"] / b["median"]
                verdicts.append(verdict(f"{run.facts['files']} small files, {where}: launcher ≤ {goal:.2f} × a plain "
                                        f"program's writes and removal [{target}]", r, goal,
                                        f"{r:.2f} × ({a['median']:.3f} s vs {b['median']:.3f} s)"))
    return verdicts


def frames_targets(run):
    """The default build's frames: chosen on the real tree within the blob's
    allowance, one frame on the synthetic corpus."""
    if getattr(run.args, "frame_size", None) or run.kind == "small":
        return []
    line = run.launchers["linux"].get("frames", "")
    one = run.facts.get("one_frame_bytes")
    if run.kind == "real":
        if not one:
            return []
        r = run.blob_bytes / one
        return [verdict(f"real tree, default build: blob ≤ {TARGET_REAL_BLOB:.2f} × one frame", r, TARGET_REAL_BLOB,
                        f"{r:.3f} × ({run.blob_bytes} vs {one} bytes; {line or 'no auto line'})")]
    layout = run.launchers["linux"].get("layout", "")
    one_frame = layout.startswith("one frame")
    return [verdict("synthetic corpus, default build: one frame", 0 if one_frame else 1, 0,
                    line or layout.split(":")[0] or "not listed")]


def memory_targets(run):
    verdicts = []
    for target in run.targets_fs:
        p = run.rows.get(("launcher native, probed", target))
        if p:
            hwm = p["probe"]["hwm_kb"]["max"]
            verdicts.append(verdict(f"parent's peak RSS ≤ 128 MiB + blob + 16 MB [{target}]", hwm, run.limit_kb,
                                    f"{hwm / 1024:.1f} MiB (largest of the runs) vs {run.limit_kb / 1024:.1f} MiB"))
    return verdicts


def wine_overhead_targets(run):
    verdicts = []
    for target in run.targets_fs:
        p = run.rows.get(("launcher under wine, probed", target))
        if p:
            o = p["probe"]["overhead"]["median"]
            floor = run.rows.get(("floor under wine: process + child, probed", run.targets_fs[0]))
            share = (f"; Wine's floor of two process starts (spawn to the child's main) "
                     f"{floor['probe']['to_run_code']['median'] * 1e3:.0f} ms of it"
                     if floor else "")
            verdicts.append(verdict(f"Wine: start to run_code minus unpack ≤ {TARGET_WINE_OVERHEAD * 1e3:.0f} ms "
                                    f"[{target}]", o, TARGET_WINE_OVERHEAD, f"{o * 1e3:.0f} ms (median){share}"))
    return verdicts


def stub_targets(run):
    verdicts = []
    for system in ("windows", "linux"):
        s = run.sizes.get((system, "full"))
        if s and s["stripped"] is not None:
            verdicts.append(verdict(f"stub ≤ 300 KiB stripped ({system})", s["stripped"], TARGET_STUB,
                                    f"{s['stripped'] / 1024:.1f} KiB"))
    return verdicts


TARGET_CHECKS = (speed_targets, frames_targets, memory_targets, wine_overhead_targets, stub_targets)


def times_written_to(run, target):
    """The table of one file system: every contender timed whole, except the
    fixed costs and the warm cached start, against the peer and the bounds."""
    rows, decode, mb = run.rows, run.decode, run.mb
    tar_t = rows.get(("tar + zstd", target))
    write_t = rows.get(("write limit", target))
    serial = decode["median"] + write_t["median"] if decode and write_t else None
    lines = [f"### Written to {target}", "",
             "| contender | median s | min-max s | MB/s | × tar | × serial bound | CPU s | "
             "peak RSS MB |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]

    def line(label, med, lo=None, hi=None, cpu=None, rss=None):
        spread = f"{lo:.3f}-{hi:.3f}" if lo is not None else ""
        vs_tar = f"{med / tar_t['median']:.2f}" if tar_t else ""
        vs_serial = f"{med / serial:.2f}" if serial else ""
        return (f"| {label} | {med:.3f} | {spread} | {mb / med:.0f} | {vs_tar} | {vs_serial} | "
                + (f"{cpu:.2f}" if cpu is not None else "") + " | "
                + (f"{rss:.0f}" if rss is not None else "") + " |")

    for (name, t), r in rows.items():
        if t in ("-", target) and "probe" not in r and "empty" not in name \
                and not name.startswith("floor") and "warm" not in name:
            lines.append(line(name, r["median"], r["min"], r["max"], r["cpu"], r["rss"]))
    if serial:
        lines.append(line("*serial bound: decode + write*", serial))
        lines.append(line("*overlapped bound: max(decode, write)*",
                          max(decode["median"], write_t["median"])))
    return lines + [""]


def wine_ratios(run, target):
    rows, ratios = run.rows, []
    for a, b, what in (("launcher under wine", "launcher native", "launcher"),
                       ("write limit (wine)", "write limit", "write limit")):
        ra, rb = rows.get((a, target)), rows.get((b, target))
        if ra and rb:
            ratios.append(f"{what} {ra['median'] / rb['median']:.2f}")
    da, db = rows.get(("decode limit (wine), launcher blob", "-")), run.decode
    if da and db:
        ratios.append(f"decode limit {da['median'] / db['median']:.2f}")
    if not ratios:
        return []
    return ["Wine ÷ native: " + ", ".join(ratios) + ".", ""]


def fixed_costs(run):
    """The runs that carry nothing to unpack: empty payloads and floors."""
    fixed = [(k, r) for k, r in run.rows.items()
             if ("empty" in k[0] or k[0].startswith("floor")) and "probe" not in r]
    if not fixed:
        return []
    return ["Fixed costs, whole run from spawn to exit, ms, median (min-max): "
            + "; ".join(f"{n} {fmt_range(r, 1e3, 1)}" for (n, _), r in fixed) + ". "
            "The empty payload holds the module and its probe library alone: its run is "
            "two process starts, the role check, loading the module and removing a "
            "directory. The floor (`bench/launcher/floor.cpp`, built like the launcher) "
            "starts a copy of itself and waits for it, nothing else: what the system, or "
            "Wine, charges for the two processes any launcher run needs. For the floor's "
            "probed row, *start to run_code* is spawn to the child's `main`.", ""]
