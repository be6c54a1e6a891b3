#!/usr/bin/env python3
"""Generate a benchmark corpus shaped like a packaged desktop application.

The tree imitates a real payload: ~718 MB (decimal) in ~1468 files in ~138
directories nested at most 4 levels deep, one data pack holding ~44 % of the
bytes, and the rest spread over many small text/config and icon files, a body
of medium plugins and libraries and a few large ones.

Content is cut from binaries and text installed on this machine, so that it
compresses like real code and text does, and then mixed with near copies of
recently written content, the way libraries in one application share code,
resources and padding.  The mix is tuned so that `zstd -19 --long=27` gives
close to 10:1 on the whole tree, like the reference payload (718 MB -> 71 MB).

The application module itself is not generated: the runner (bench/run) puts a
real module built by the project at the top of the tree before packing, so the
slot at the top is left free.

Same --seed and same machine files give the same bytes: candidate source files
are listed from a fixed set of system directories, filtered by size and type,
ordered by a seeded hash of their path, and every random choice comes from a
self-contained PRNG (not `random`, whose algorithms may change between Python
versions).  The summary prints a fingerprint of the source files used, so two
corpora can be compared without diffing them.

    bench/make_corpus.py --out DIR [--seed N] [--scale F] [--check-ratio [LEVEL]]
"""

import argparse
import hashlib
import math
import os
import shutil
import subprocess
import sys

FULL_BYTES = 718_000_000
FULL_FILES = 1468
FULL_DIRS = 138          # not counting the top directory
MAX_DEPTH = 4
BIG_SHARE = 0.44

# Size tiers of the files other than the big pack, at full scale:
# (name, file count, size range in bytes, kind weights)
TIERS = [
    ("tiny",   620, (120, 4 << 10),         {"text": 75, "image": 25}),
    ("small",  450, (4 << 10, 64 << 10),    {"image": 35, "text": 35, "dll": 30}),
    ("medium", 300, (64 << 10, 1 << 20),    {"dll": 60, "data": 20, "text": 10, "image": 10}),
    ("large",   90, (1 << 20, 8 << 20),     {"dll": 70, "data": 30}),
    ("xlarge",   7, (8 << 20, 40 << 20),    {"dll": 60, "data": 40}),
]

# How content is made per kind: share of chunks cut fresh from the source
# files, share of short pattern fills (alignment padding, empty tables), the
# rest being near copies of recent output.  Tuned for ~10:1 overall.
MIX = {
    "dll":   (0.42, 0.06),
    "data":  (0.38, 0.08),
    "text":  (0.48, 0.02),
    "image": (0.95, 0.00),
}
HISTORY = 48 << 20       # near copies come from this much recent output,
                         # well inside the 128 MiB window of --long=27

BINARY_DIRS = ["/usr/lib/x86_64-linux-gnu", "/usr/lib/gcc", "/usr/x86_64-w64-mingw32",
               "/usr/bin", "/usr/sbin", "/usr/libexec"]
TEXT_DIRS = ["/usr/share/doc", "/usr/share/common-licenses", "/usr/include", "/usr/share/perl"]
IMAGE_DIRS = ["/usr/share/icons", "/usr/share/pixmaps"]
# Parts of those trees that are rewritten at run time or by package triggers.
SKIP_PARTS = ("__pycache__", "/python3", "/perl5/", ".cache", "/dist-packages/", "/site-packages/")


class Rng:
    """splitmix64: tiny, fast enough per chunk, identical on every Python."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next64(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next64() % n if n > 0 else 0

    def uniform(self):
        return (self.next64() >> 11) / float(1 << 53)

    def log_uniform(self, lo, hi):
        return int(math.exp(math.log(lo) + self.uniform() * (math.log(hi) - math.log(lo))))

    def weighted(self, weights):
        """Pick a key of a {key: weight} dict; keys are iterated sorted."""
        keys = sorted(weights)
        total = sum(weights[k] for k in keys)
        x = self.uniform() * total
        for k in keys:
            x -= weights[k]
            if x < 0:
                return k
        return keys[-1]


def looks_binary(head):
    return head.startswith(b"\x7fELF") or head.startswith(b"MZ") or head.startswith(b"!<arch>")


def looks_text(head):
    if not head or b"\0" in head:
        return False
    printable = sum(1 for b in head if 32 <= b < 127 or b in (9, 10, 13))
    return printable >= 0.97 * len(head)


def looks_image(head):
    return head.startswith(b"\x89PNG\r\n\x1a\n")


class Pool:
    """Concatenation of candidate files in seeded-hash order, read lazily.

    Files are checked for their type only when the cursor reaches them, so
    listing stays a cheap directory walk.  When the pool runs out it starts
    over; mutation keeps the second pass from repeating the first exactly, and
    it lies far beyond the compressor's window anyway.
    """

    def __init__(self, name, dirs, accept, size_range, seed, fallback=None):
        self.name = name
        self.accept = accept
        self.fallback = fallback
        lo, hi = size_range
        seen = set()
        found = []
        for top in dirs:
            if not os.path.isdir(top):
                continue
            for root, subdirs, files in os.walk(top):
                subdirs.sort()
                for f in sorted(files):
                    path = os.path.join(root, f)
                    if any(p in path for p in SKIP_PARTS):
                        continue
                    try:
                        st = os.lstat(path)
                    except OSError:
                        continue
                    if not (st.st_mode & 0o170000 == 0o100000) or not lo <= st.st_size <= hi:
                        continue
                    if (st.st_dev, st.st_ino) in seen:
                        continue
                    seen.add((st.st_dev, st.st_ino))
                    found.append((path, st.st_size))
        key = lambda item: hashlib.sha256(f"{seed}:{item[0]}".encode()).digest()
        self.files = sorted(found, key=key)
        self.index = 0
        self.data = b""
        self.offset = 0
        self.used = []           # (path, size) in the order they were consumed
        self.rejected = set()

    def _load_next(self):
        tried = 0
        while tried < len(self.files):
            path, size = self.files[self.index]
            self.index = (self.index + 1) % len(self.files)
            tried += 1
            if path in self.rejected:
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                self.rejected.add(path)
                continue
            if len(data) != size or not self.accept(data[:8192]):
                self.rejected.add(path)
                continue
            self.used.append((path, size))
            self.data, self.offset = data, 0
            return True
        return False

    def take(self, n):
        out = bytearray()
        while len(out) < n:
            if self.offset >= len(self.data):
                if not self._load_next():
                    if self.fallback is None:
                        raise SystemExit(f"make_corpus: no usable {self.name} source files")
                    out += self.fallback.take(n - len(out))
                    break
            piece = self.data[self.offset:self.offset + n - len(out)]
            self.offset += len(piece)
            out += piece
        return out


class History:
    """Ring of the most recent output, source of near copies."""

    def __init__(self, size):
        self.buf = bytearray(size)
        self.size = size
        self.pos = 0
        self.filled = 0

    def add(self, chunk):
        if len(chunk) >= self.size:
            chunk = chunk[-self.size:]
        end = self.pos + len(chunk)
        if end <= self.size:
            self.buf[self.pos:end] = chunk
        else:
            cut = self.size - self.pos
            self.buf[self.pos:] = chunk[:cut]
            self.buf[:end - self.size] = chunk[cut:]
        self.pos = end % self.size
        self.filled = min(self.size, self.filled + len(chunk))

    def copy(self, n, rng):
        n = min(n, self.filled)
        start = (self.pos - self.filled + rng.below(self.filled - n + 1)) % self.size
        end = start + n
        if end <= self.size:
            return bytearray(self.buf[start:end])
        return bytearray(self.buf[start:]) + self.buf[:end - self.size]


# ----------------------------------------------------------------------------
# The tree's shape

TOP_DIRS = {
    "plugins": "dll", "lib": "dll", "qml": "mixed", "resources": "data",
    "translations": "text", "locales": "text", "share": "mixed", "icons": "image",
    "data": "data", "python": "mixed", "styles": "mixed", "scripts": "text",
}
SUB_NAMES = ["platforms", "imageformats", "styles", "iconengines", "sqldrivers", "tls",
             "multimedia", "printsupport", "network", "position", "render", "sensors",
             "controls", "dialogs", "layouts", "effects", "shapes", "particles", "models",
             "templates", "themes", "fonts", "shaders", "scenes", "codecs", "filters",
             "core", "extras", "private", "impl", "basic", "fusion", "material", "universal",
             "designer", "help", "assets", "config", "schemas", "samples", "drivers"]
SYLLABLES = ["core", "gui", "net", "sql", "media", "web", "view", "quick", "print", "svg",
             "xml", "text", "font", "image", "sound", "video", "shape", "graph", "chart",
             "data", "sync", "crypt", "zip", "json", "script", "engine", "render", "paint",
             "input", "touch", "pdf", "scene", "model", "layout", "style", "theme", "util",
             "base", "kit", "frame", "widget", "dock", "menu", "tool", "task", "geo", "map"]
EXTENSIONS = {
    "dll": [".dll"] * 6 + [".pyd"],
    "data": [".dat", ".pak", ".bin", ".db", ".res"],
    "text": [".json", ".ini", ".txt", ".xml", ".qml", ".js", ".qm", ".conf", ".css", ".py"],
    "image": [".png", ".ico", ".png", ".cur"],
}
THEME_WEIGHTS = {  # how likely a file of a kind lands in a directory of a theme
    "dll":   {"dll": 6, "mixed": 2, "data": 0.5, "text": 0.2, "image": 0.2},
    "data":  {"dll": 0.5, "mixed": 2, "data": 6, "text": 0.5, "image": 0.5},
    "text":  {"dll": 0.4, "mixed": 3, "data": 1, "text": 6, "image": 0.5},
    "image": {"dll": 0.3, "mixed": 2, "data": 2, "text": 0.3, "image": 6},
}
ROOT_WEIGHT = {"dll": 10, "data": 1, "text": 1.5, "image": 0.3}


def scaled_count(full, scale, floor):
    return max(floor, int(round(full * scale)))


def plan_dirs(rng, n_dirs):
    """Directories as relative paths; parent before child. The first few form
    one chain down to MAX_DEPTH so the depth holds at every scale."""
    tops = sorted(TOP_DIRS)
    dirs = []          # (path, depth, theme)
    children = {"": set()}
    first_top = tops[rng.below(len(tops))]
    chain, parent = [first_top], first_top
    while len(chain) < min(MAX_DEPTH, n_dirs):
        name = SUB_NAMES[rng.below(len(SUB_NAMES))]
        parent = parent + "/" + name
        chain.append(parent)
    for i, path in enumerate(chain):
        dirs.append((path, i + 1, TOP_DIRS[first_top]))
        children[path] = set()
        children[path.rsplit("/", 1)[0] if "/" in path else ""].add(path.rsplit("/", 1)[-1])
    depth_weight = {0: 4.0, 1: 3.0, 2: 1.6, 3: 0.7}
    while len(dirs) < n_dirs:
        candidates = [("", 0, None)] + [d for d in dirs if d[1] < MAX_DEPTH]
        weights = {i: depth_weight[c[1]] for i, c in enumerate(candidates)}
        parent, depth, theme = candidates[rng.weighted(weights)]
        if depth == 0:
            free = [t for t in tops if t not in children[""]]
            if free:
                name = free[rng.below(len(free))]
                theme = TOP_DIRS[name]
            else:
                continue
        else:
            name = SUB_NAMES[rng.below(len(SUB_NAMES))]
            if name in children[parent]:
                name = f"{name}{len(children[parent])}"
            if name in children[parent]:
                continue
        path = f"{parent}/{name}" if parent else name
        children[parent].add(name)
        children[path] = set()
        dirs.append((path, depth + 1, theme))
    return dirs


def quota(weights, n):
    """n items split by weight, largest remainder first: small samples keep
    the mix of kinds instead of drifting with chance."""
    keys = sorted(weights)
    total = sum(weights.values())
    exact = {k: n * weights[k] / total for k in keys}
    counts = {k: int(exact[k]) for k in keys}
    for k in sorted(keys, key=lambda k: counts[k] - exact[k])[:n - sum(counts.values())]:
        counts[k] += 1
    return [k for k in keys for _ in range(counts[k])]


def tier_sizes(rng, scale, n_files, rest):
    """[[size, kind]] for the files other than the big pack.

    Each tier keeps its share of the bytes at every scale; a tier that rounds
    down to no file hands its bytes to the smaller tiers that have files, in
    proportion to theirs. Sizes sit on spaced quantiles of a log-uniform
    spread (with jitter), not on free draws, so a tier of five files still
    spans its range."""
    counts = [max(0, int(round(t[1] * scale))) for t in TIERS]
    # The count is fixed on the smallest tier, which holds the fewest bytes.
    counts[0] = max(0, counts[0] + n_files - sum(counts))
    means = [(hi - lo) / math.log(hi / lo) for _, _, (lo, hi), _ in TIERS]
    budgets = [t[1] * m for t, m in zip(TIERS, means)]
    budgets = [b * rest / sum(budgets) for b in budgets]
    for i in range(len(TIERS) - 1, -1, -1):
        if counts[i] == 0:
            takers = [j for j in range(len(TIERS)) if counts[j] and (j < i or not any(
                counts[k] for k in range(i)))]
            share = sum(budgets[j] for j in takers)
            for j in takers:
                budgets[j] += budgets[i] * budgets[j] / share
            budgets[i] = 0
    sizes = []
    for (_, _, (lo, hi), kinds), count, budget in zip(TIERS, counts, budgets):
        if count == 0:
            continue
        raw = [math.exp(math.log(lo) + (i + 0.5 + 0.8 * (rng.uniform() - 0.5)) / count
                        * math.log(hi / lo)) for i in range(count)]
        kind_list = quota(kinds, count)
        for i in range(count - 1, 0, -1):
            j = rng.below(i + 1)
            kind_list[i], kind_list[j] = kind_list[j], kind_list[i]
        factor = budget / sum(raw)
        sizes += [[max(1, int(r * factor)), k] for r, k in zip(raw, kind_list)]
    sizes[-1][0] += rest - sum(s for s, _ in sizes)    # exact total
    return sizes


def plan_files(rng, scale, dirs):
    """[(relative path, size, kind)]: the big pack first, then the tiers."""
    total = int(FULL_BYTES * scale)
    big = int(total * BIG_SHARE)
    n_files = scaled_count(FULL_FILES, scale, 16)
    sizes = tier_sizes(rng, scale, n_files - 1, total - big)

    used_names = {d[0]: set() for d in dirs}
    used_names[""] = set(d[0] for d in dirs if d[1] == 1)
    big_dir = next((d[0] for d in dirs if d[2] == "data" and d[1] == 1), dirs[0][0])
    files = [(f"{big_dir}/app_resources.pak", big, "data")]
    used_names[big_dir].add("app_resources.pak")

    def pick_dir(kind):
        weights = {"": ROOT_WEIGHT[kind] * max(1, len(dirs)) / 12}
        for i, (path, depth, theme) in enumerate(dirs):
            weights[path] = THEME_WEIGHTS[kind][theme] / depth
        return rng.weighted(weights)

    def name_for(kind, directory):
        for attempt in range(100):
            stem = SYLLABLES[rng.below(len(SYLLABLES))]
            if rng.below(2):
                stem += SYLLABLES[rng.below(len(SYLLABLES))]
            if kind == "dll" and rng.below(3) == 0:
                stem = "lib" + stem
            if attempt > 3:
                stem += str(attempt)
            ext = EXTENSIONS[kind][rng.below(len(EXTENSIONS[kind]))]
            name = stem + ext
            if name not in used_names[directory]:
                used_names[directory].add(name)
                return name
        raise AssertionError("no free name")

    placed = []
    for size, kind in sizes:
        placed.append([pick_dir(kind), size, kind])
    # Every directory holds at least one file where there are files enough:
    # real payloads have no empty folders to speak of.
    per_dir = {}
    for p in placed:
        per_dir[p[0]] = per_dir.get(p[0], 0) + 1
    per_dir[big_dir] = per_dir.get(big_dir, 0) + 1
    for path, _, _ in dirs:
        if per_dir.get(path):
            continue
        donors = [p for p in placed if p[0] == "" or per_dir[p[0]] > 2]
        if not donors:
            break
        smallest = min(donors, key=lambda p: p[1])
        per_dir[smallest[0]] -= 1
        smallest[0] = path
        per_dir[path] = 1
    for directory, size, kind in placed:
        name = name_for(kind, directory)
        files.append((f"{directory}/{name}" if directory else name, size, kind))
    return files


def tar_order(paths):
    """Order in which `tar --sort=name` visits the tree: depth first, names
    compared as bytes within each directory.  Generating in this order keeps
    near copies close to their originals in a sorted tar stream."""
    return sorted(paths, key=lambda p: [c.encode() for c in p.split("/")])


# ----------------------------------------------------------------------------
# Content

DOS_STUB = (b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00" + b"\0" * 44
            + b"\x80\x00\x00\x00" + b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21"
            + b"This program cannot be run in DOS mode.\r\r\n$" + b"\0" * 7)
PNG_HEAD = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"


class Maker:
    def __init__(self, seed):
        self.rng = Rng(seed * 0x100000001B3 + 17)
        binary = Pool("binary", BINARY_DIRS, looks_binary, (16 << 10, 64 << 20), seed)
        text = Pool("text", TEXT_DIRS, looks_text, (1 << 10, 16 << 20), seed, fallback=binary)
        image = Pool("image", IMAGE_DIRS, looks_image, (256, 4 << 20), seed, fallback=binary)
        self.pools = {"binary": binary, "text": text, "image": image}
        self.history = History(HISTORY)

    def fresh(self, kind, n):
        if kind == "dll":
            return self.pools["binary"].take(n)
        if kind == "text":
            return self.pools["text"].take(n)
        if kind == "image":
            return self.pools["image"].take(n)
        # data packs carry compiled code, scripts and assets alike
        return self.pools["binary" if self.rng.below(3) else "text"].take(n)

    def fill(self, n):
        rng = self.rng
        unit = bytes([rng.below(256) if rng.below(2) else 0 for _ in range(1 + rng.below(8))])
        return bytearray((unit * (n // len(unit) + 1))[:n])

    def mutate(self, chunk, span):
        rng = self.rng
        for _ in range(max(1, len(chunk) // span)):
            chunk[rng.below(len(chunk))] = rng.below(256)

    def make(self, kind, size, write):
        """Writes `size` bytes of a file of `kind` through `write`, chunk by
        chunk, so even the big pack never sits in memory whole."""
        rng = self.rng
        p_fresh, p_fill = MIX[kind]
        head = DOS_STUB if kind == "dll" else PNG_HEAD if kind == "image" else b""
        head = head[:size]
        write(head)
        done = len(head)
        while done < size:
            n = min(size - done, rng.log_uniform(2 << 10, 64 << 10))
            r = rng.uniform()
            if r < p_fresh or self.history.filled == 0:
                chunk = self.fresh(kind, n)
                self.mutate(chunk, 16 << 10)
            elif r < p_fresh + p_fill:
                chunk = self.fill(n)
            else:
                chunk = self.history.copy(n, rng)
                self.mutate(chunk, 1 << 10)
            self.history.add(chunk)
            write(chunk)
            done += len(chunk)


def generate(out_dir, seed, scale):
    rng = Rng(seed)
    n_dirs = scaled_count(FULL_DIRS, scale, MAX_DEPTH + 2)
    dirs = plan_dirs(rng, n_dirs)
    files = plan_files(rng, scale, dirs)
    by_path = {p: (s, k) for p, s, k in files}

    if os.path.exists(out_dir):
        if os.listdir(out_dir):
            raise SystemExit(f"make_corpus: {out_dir} exists and is not empty")
    os.makedirs(out_dir, exist_ok=True)
    for path, _, _ in dirs:
        os.makedirs(os.path.join(out_dir, path), exist_ok=True)

    maker = Maker(seed)
    for path in tar_order(by_path):
        size, kind = by_path[path]
        with open(os.path.join(out_dir, path), "wb") as f:
            maker.make(kind, size, f.write)

    fingerprint = hashlib.sha256()
    for pool in ("binary", "text", "image"):
        for path, size in maker.pools[pool].used:
            fingerprint.update(f"{pool}\0{path}\0{size}\n".encode())
    return dirs, files, maker, fingerprint.hexdigest()[:16]


def summarize(out_dir):
    n_files = n_dirs = total = largest = depth = 0
    for root, subdirs, names in os.walk(out_dir):
        rel = os.path.relpath(root, out_dir)
        d = 0 if rel == "." else rel.count(os.sep) + 1
        depth = max(depth, d)
        n_dirs += len(subdirs)
        for n in names:
            s = os.path.getsize(os.path.join(root, n))
            n_files += 1
            total += s
            largest = max(largest, s)
    return {"files": n_files, "dirs": n_dirs, "bytes": total, "depth": depth,
            "largest_share": largest / total if total else 0.0}


def check_ratio(out_dir, level):
    """Sorted tar of the tree through zstd, as the runner's peer does it."""
    tar = subprocess.Popen(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                            "--mtime=@0", "-cf", "-", "-C", out_dir, "."], stdout=subprocess.PIPE)
    zstd = subprocess.Popen(["zstd", "-q", f"-{level}", "--long=27", "-T0", "-c"],
                            stdin=tar.stdout, stdout=subprocess.PIPE)
    tar.stdout.close()
    compressed = 0
    while True:
        block = zstd.stdout.read(1 << 20)
        if not block:
            break
        compressed += len(block)
    if zstd.wait() != 0 or tar.wait() != 0:
        raise SystemExit("make_corpus: tar | zstd failed")
    return compressed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="directory to create (must be absent or empty)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0,
                    help="fraction of the full corpus: bytes and file counts scale together "
                         "(0.125 for quick runs, 0.015625 for smoke tests)")
    ap.add_argument("--check-ratio", nargs="?", type=int, const=19, metavar="LEVEL",
                    help="compress a sorted tar of the tree with zstd -LEVEL --long=27 -T0 "
                         "(default level 19) and report the ratio")
    ap.add_argument("--force", action="store_true", help="remove --out first if it exists")
    args = ap.parse_args()
    if not 0 < args.scale <= 4:
        ap.error("--scale must be in (0, 4]")
    if args.force and os.path.exists(args.out):
        shutil.rmtree(args.out)

    dirs, files, maker, fingerprint = generate(args.out, args.seed, args.scale)
    s = summarize(args.out)
    used = sum(len(p.used) for p in maker.pools.values())
    print(f"corpus {args.out}: seed {args.seed}, scale {args.scale:g}")
    print(f"  files {s['files']}, dirs {s['dirs']}, bytes {s['bytes']} ({s['bytes'] / 1e6:.1f} MB), "
          f"depth {s['depth']}, largest file {100 * s['largest_share']:.1f} % of bytes")
    print(f"  sources: {used} system files, fingerprint {fingerprint}")
    print("  the application module is not included: bench/run places the project's own at the top")
    if args.check_ratio is not None:
        c = check_ratio(args.out, args.check_ratio)
        print(f"  zstd -{args.check_ratio} --long=27 -T0 of a sorted tar: {c} bytes "
              f"({c / 1e6:.1f} MB), ratio {s['bytes'] / c:.2f}:1")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
