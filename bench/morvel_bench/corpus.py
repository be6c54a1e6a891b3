"""The corpus tree, the peer's archive of it, and the untimed checks that
what the contenders write is that tree byte for byte."""

import json
import os
import random
import shutil
import subprocess
import sys
import time

from .common import HERE, WINDOW_LOG, ZSTD_DECOMPRESS, log, run_checked, sha256_file


def make_tree(work, scale, seed):
    """Generates the corpus tree once per generator, seed and scale."""
    base = os.path.join(work, f"corpus-seed{seed}-scale{scale:g}")
    tree = os.path.join(base, "tree")
    stamp_path = os.path.join(base, "tree.json")
    stamp = {"generator": sha256_file(os.path.join(HERE, "make_corpus.py")), "seed": seed,
             "scale": scale}
    if os.path.exists(stamp_path):
        with open(stamp_path) as f:
            saved = json.load(f)
        if saved.get("stamp") == stamp and os.path.isdir(tree):
            return base, tree, saved["summary"]
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    gen = run_checked([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", tree,
                       "--seed", str(seed), "--scale", repr(scale)],
                      stdout=subprocess.PIPE, text=True)
    sys.stderr.write(gen.stdout)
    with open(stamp_path, "w") as f:
        json.dump({"stamp": stamp, "summary": gen.stdout.strip()}, f, indent=1)
    return base, tree, gen.stdout.strip()


# The real application tree: files nobody here wrote, installed by
# scripts/bootstrap. Wine's 64-bit Windows DLLs (large, real machine code) and
# Python's standard library with its compiled modules (many small files).
REAL_SOURCES = (("wine/x86_64-windows", "libwine", "x86_64-windows"),
                ("python3.11", "libpython3.11-stdlib", "python3.11"))


def package_version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def real_source_dir(package, leaf):
    """The directory of that name the package installs (dpkg -L), else None."""
    r = subprocess.run(["dpkg", "-L", package], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    for line in r.stdout.splitlines():
        if os.path.basename(line) == leaf and os.path.isdir(line) and not os.path.islink(line):
            return line
    return None


def real_tree_missing():
    """The sources of the real tree that are not installed, by package."""
    return [package for _, package, leaf in REAL_SOURCES if real_source_dir(package, leaf) is None]


def make_real_tree(work, scale):
    """Copies the real tree once per package versions and scale: the regular
    files (Python's library has three links, left out); below scale 1 every
    k-th file in name order is kept, so that a smoke run still packs both
    kinds."""
    base = os.path.join(work, f"corpus-real-scale{scale:g}")
    tree = os.path.join(base, "tree")
    stamp_path = os.path.join(base, "tree.json")
    sources = []
    for into, package, leaf in REAL_SOURCES:
        path = real_source_dir(package, leaf)
        if path is None:
            raise SystemExit(f"bench: the real tree needs {leaf} from Debian's {package} "
                             "(scripts/bootstrap installs it)")
        sources.append({"into": into, "package": package, "version": package_version(package), "path": path})
    stamp = {"sources": sources, "scale": scale, "kind": "real", "links": "left out"}
    if os.path.exists(stamp_path):
        with open(stamp_path) as f:
            saved = json.load(f)
        if saved.get("stamp") == stamp and os.path.isdir(tree):
            return base, tree, saved["summary"]
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(tree)
    every = max(1, round(1 / scale)) if scale < 1 else 1
    index = 0
    for source in sources:
        for root, dirs, files in os.walk(source["path"]):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                index += 1
                if (index - 1) % every or os.path.islink(path) or not os.path.isfile(path):
                    continue  # not taken at this scale, or a link (the packer takes regular files)
                out = os.path.join(tree, source["into"], os.path.relpath(path, source["path"]))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                shutil.copyfile(path, out)
    summary = ", ".join(f"{s['package']} {s['version']} ({s['path']})" for s in sources)
    with open(stamp_path, "w") as f:
        json.dump({"stamp": stamp, "summary": summary}, f, indent=1)
    return base, tree, summary


SMALL_FILES = 20_000
SMALL_PER_DIRECTORY = 100


def make_small_tree(work, scale):
    """20,000 files of 1-4 KiB (scaled, at least 200) in directories of a
    hundred: a tree where the per-file costs are all there is. Text-like
    bytes from a seeded generator, so the tree is the same everywhere."""
    count = max(200, round(SMALL_FILES * scale))
    base = os.path.join(work, f"corpus-small-{count}")
    tree = os.path.join(base, "tree")
    stamp_path = os.path.join(base, "tree.json")
    stamp = {"kind": "small", "files": count, "version": 1}
    if os.path.exists(stamp_path):
        with open(stamp_path) as f:
            saved = json.load(f)
        if saved.get("stamp") == stamp and os.path.isdir(tree):
            return base, tree, saved["summary"]
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(tree)
    rng = random.Random(20000)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) + b" "
             for _ in range(4000)]
    for i in range(count):
        folder = os.path.join(tree, f"d{i // SMALL_PER_DIRECTORY:03d}")
        if i % SMALL_PER_DIRECTORY == 0:
            os.makedirs(folder)
        size = rng.randint(1024, 4096)
        data = bytearray()
        while len(data) < size:
            data += rng.choice(words)
        with open(os.path.join(folder, f"f{i:05d}.txt"), "wb") as f:
            f.write(bytes(data[:size]))
    summary = f"{count} files of 1-4 KiB in {(count + SMALL_PER_DIRECTORY - 1) // SMALL_PER_DIRECTORY} directories"
    with open(stamp_path, "w") as f:
        json.dump({"stamp": stamp, "summary": summary}, f, indent=1)
    return base, tree, summary


def tree_hash(tools, path):
    return subprocess.run([os.path.join(tools, "tree_hash"), path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def make_archive(base, tree, digest, level):
    """The peer's archive of the finished tree (modules included), made once
    per tree and level."""
    archive = os.path.join(base, f"tree-l{level}.tar.zst")
    stamp_path = archive + ".json"
    stamp = {"tree": digest, "level": level}
    if os.path.exists(stamp_path) and os.path.exists(archive):
        with open(stamp_path) as f:
            saved = json.load(f)
        if saved.get("stamp") == stamp:
            return saved
    tar = os.path.join(base, "tree.tar")
    run_checked(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                 "--mtime=@0", "--format=gnu", "-cf", tar, "-C", tree, "."])
    start = time.perf_counter()
    run_checked(["zstd", "-q", "-f", f"-{level}", f"--long={WINDOW_LOG}", "-T0", tar, "-o", archive])
    compress_seconds = time.perf_counter() - start
    tar_bytes = os.path.getsize(tar)
    os.remove(tar)
    sizes = [os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(tree) for f in fs]
    depth = max(0 if r == tree else os.path.relpath(r, tree).count(os.sep) + 1
                for r, _, _ in os.walk(tree))
    facts = {"stamp": stamp, "archive": archive, "files": len(sizes),
             "dirs": sum(len(d) for _, d, _ in os.walk(tree)), "bytes": sum(sizes),
             "depth": depth, "largest_share": max(sizes) / sum(sizes),
             "tar_bytes": tar_bytes, "archive_bytes": os.path.getsize(archive),
             "compress_seconds": compress_seconds}
    with open(stamp_path, "w") as f:
        json.dump(facts, f, indent=1)
    return facts


def verify(tools, facts, tree, scratch, digest):
    """Untimed: the peer and the write limit really produce the tree."""
    out = os.path.join(scratch, "verify")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["tar", "--no-same-owner", f"--use-compress-program={ZSTD_DECOMPRESS}", "-xf",
                    facts["archive"], "-C", out], check=True)
    got_tar = tree_hash(tools, out)
    shutil.rmtree(out)
    subprocess.run([os.path.join(tools, "write_limit"), "--keep", tree, out], check=True,
                   stdout=subprocess.DEVNULL)
    got_write = tree_hash(tools, out)
    shutil.rmtree(out)
    if not digest == got_tar == got_write:
        raise SystemExit(f"bench: unpacked trees differ: source {digest}, tar {got_tar}, "
                         f"write_limit {got_write}")


def verify_launcher(label, run, digest, files):
    """Untimed: what the launcher unpacked, hashed by the probe inside the
    run, is the tree byte for byte; and it removed its directory."""
    m = run(None)
    if m.extra["tree"] != digest or m.extra["files"] != files:
        raise SystemExit(f"bench: {label} unpacked a different tree: {m.extra['tree']} "
                         f"({m.extra['files']} files), want {digest} ({files} files)")
    log(f"{label}: unpacked tree verified")
