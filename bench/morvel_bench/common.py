"""What every part of the runner shares: where things are, logging, commands."""

import hashlib
import os
import re
import subprocess
import sys

# The bench directory and the repository above it.
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(HERE)
WINDOW_LOG = 27
ZSTD_DECOMPRESS = f"zstd --long={WINDOW_LOG}"


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def run_checked(cmd, quiet=False, **kw):
    """Runs cmd; with quiet, its output is shown only when it fails."""
    log("$ " + " ".join(cmd))
    if not quiet:
        return subprocess.run(cmd, check=True, **kw)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stdout)
        raise subprocess.CalledProcessError(r.returncode, cmd)
    return r


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def fields_of(text):
    return dict(re.findall(r"(\w+)=([0-9a-f.\-]+)", text))
