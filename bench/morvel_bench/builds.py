"""Builds: the limit tools, the launchers for a corpus (bench/launcher/,
natively and for Windows), and the stubs' sizes."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from .common import HERE, REPO, log, run_checked


def build_tools(work, windows=False):
    build = os.path.join(work, "limits-win" if windows else "limits")
    cmd = ["cmake", "-S", os.path.join(HERE, "limits"), "-B", build, "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        cmd += ["-G", "Ninja"]
    if windows:
        cmd += ["-DCMAKE_SYSTEM_NAME=Windows", "-DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix"]
    run_checked(cmd, quiet=True)
    run_checked(["cmake", "--build", build], quiet=True)
    return build


def have_windows_toolchain():
    return (shutil.which("wine") is not None and shutil.which("x86_64-w64-mingw32-g++-posix")
            and os.path.exists(os.path.join(REPO, "build", "deps", "zstd-mingw", "libzstd.a")))


def frames_choice(build_output, build):
    """What the packer's --frame-size auto chose for the tree (its line in
    the build's output), kept beside the build for runs that do not pack
    again; with the blob's size both ways when it tried frames."""
    saved = os.path.join(build, "frames-choice.txt")
    found = re.findall(r"frame size auto: [^\n]*", build_output or "")
    if found:
        with open(saved, "w") as f:
            f.write(found[-1])
    if not os.path.exists(saved):
        return {}
    with open(saved) as f:
        line = f.read().strip()
    out = {"frames": line}
    kept = re.search(r"(\d+) bytes against (\d+) as one frame", line)
    dropped = re.search(r"one frame, (\d+) bytes; .* would take (\d+)", line)
    if kept:
        out.update(frames_bytes=int(kept.group(1)), one_frame_bytes=int(kept.group(2)))
    elif dropped:
        out.update(one_frame_bytes=int(dropped.group(1)), frames_bytes=int(dropped.group(2)))
    return out


def build_launchers(tree, tag, level, windows, frame_size=None):
    """Configures and builds bench/launcher for each system. First every
    build copies its module and probe to the top of the tree, then each packs
    it (each names its own module first), so that the native and the Windows
    launcher carry the same tree."""
    builds = [("linux", os.path.join(REPO, "build", f"bench-launcher-linux-{tag}"), [], "")]
    if windows:
        builds.append(("windows", os.path.join(REPO, "build", f"bench-launcher-windows-{tag}"),
                       [f"-DCMAKE_TOOLCHAIN_FILE={REPO}/cmake/toolchain-mingw64.cmake",
                        f"-DMORVEL_ZSTD_MINGW_DIR={REPO}/build/deps/zstd-mingw"], ".exe"))
    for _, build, extra, _ in builds:
        cmd = ["cmake", "-S", os.path.join(HERE, "launcher"), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
               f"-DBENCH_CORPUS_DIR={tree}", f"-DBENCH_LEVEL={level}",
               f"-DBENCH_FRAME_SIZE={frame_size or ''}"] + extra
        if shutil.which("ninja"):
            cmd += ["-G", "Ninja"]
        run_checked(cmd, quiet=True)
    for _, build, _, _ in builds:
        run_checked(["cmake", "--build", build, "--target", "bench_app_files"], quiet=True)
    out = {}
    for system, build, _, suffix in builds:
        start = time.perf_counter()
        r = run_checked(["cmake", "--build", build], quiet=True)
        log(f"{system} launchers ready in {time.perf_counter() - start:.0f} s")
        out[system] = {
            "build": build,
            # morvel_add_onefile() puts a Linux launcher named after its
            # target into bin/: ninja calls the target itself by that name.
            "exe": os.path.join(build, "bench_launcher.exe" if suffix else os.path.join("bin", "bench_launcher")),
            "empty": os.path.join(build, "bench_launcher_empty.exe" if suffix else os.path.join("bin", "bench_launcher_empty")),
            "cached": os.path.join(build, "bench_launcher_cached.exe" if suffix else os.path.join("bin", "bench_launcher_cached")),
            "blob": os.path.join(build, "bench_launcher.onefile", "payload.zpk"),
            "empty_blob": os.path.join(build, "bench_launcher_empty.onefile", "payload.zpk"),
            "floor": os.path.join(build, "floor" + suffix),
        }
        if system == "linux":
            out[system].update(frames_choice(r.stdout, build))
            listed = subprocess.run([os.path.join(build, "morvel", "tools", "pack", "morvel-pack"), "list",
                                     out[system]["blob"]], stdout=subprocess.PIPE, text=True, check=True)
            out[system]["layout"] = listed.stdout.strip().splitlines()[-1]
    return out


def stub_sizes(launchers):
    """Executable minus payload blob, as built (Release links with -s) and
    after strip(1) of a copy, for the full and the empty launcher."""
    sizes = {}
    for system, l in launchers.items():
        strip = "x86_64-w64-mingw32-strip" if system == "windows" else "strip"
        for kind, exe, blob in (("full", l["exe"], l["blob"]), ("empty", l["empty"], l["empty_blob"])):
            with tempfile.TemporaryDirectory() as d:
                copy = os.path.join(d, os.path.basename(exe))
                shutil.copy(exe, copy)
                stripped = None
                if shutil.which(strip):
                    subprocess.run([strip, copy], check=True)
                    stripped = os.path.getsize(copy) - os.path.getsize(blob)
            sizes[(system, kind)] = {"exe": os.path.getsize(exe), "blob": os.path.getsize(blob),
                                     "stub": os.path.getsize(exe) - os.path.getsize(blob),
                                     "stripped": stripped}
    return sizes
