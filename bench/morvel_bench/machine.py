"""Facts about the machine the report states, and the tmpfs a run may mount."""

import datetime
import os
import platform
import shutil
import subprocess


def machine_facts(work):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), cpu)
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30

    def first_line(cmd):
        try:
            return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True).stdout.strip().splitlines()[0]
        except (OSError, IndexError):
            return "unavailable"

    def sysctl(name):
        try:
            with open("/proc/sys/vm/" + name) as f:
                return f.read().strip()
        except OSError:
            return "?"

    available = 0
    try:
        with open("/proc/meminfo") as f:
            available = next(int(l.split()[1]) * 1024 for l in f if l.startswith("MemAvailable"))
    except (OSError, StopIteration):
        pass
    try:
        background = int(sysctl("dirty_background_bytes")) or \
            available * int(sysctl("dirty_background_ratio")) // 100
    except ValueError:
        background = 0

    return {
        # When the measuring began: a report written again from the state
        # says when the figures were taken, not when it was written.
        "measured_at": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "available_gib": available / 2**30, "background_limit": background,
        "cpu": cpu, "cores": os.cpu_count(), "memory_gib": mem, "kernel": platform.release(),
        "fs": first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", work]),
        "zstd": first_line(["zstd", "--version"]), "tar": first_line(["tar", "--version"]),
        "wine": (first_line(["sh", "-c", "WINEDEBUG=-all wine --version 2>/dev/null"])
                 if shutil.which("wine") else None),
        "dirty": f"dirty_ratio {sysctl('dirty_ratio')} %, dirty_background_ratio "
                 f"{sysctl('dirty_background_ratio')} %, dirty_bytes {sysctl('dirty_bytes')}",
        "load": os.getloadavg(),
    }


class Tmpfs:
    def __init__(self, path, size_bytes):
        self.path = path
        self.size = size_bytes
        self.mounted = False

    def mount(self):
        os.makedirs(self.path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size}", "tmpfs", self.path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.mounted = r.returncode == 0
        return self.mounted, r.stdout.strip()

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=False)
            self.mounted = False
