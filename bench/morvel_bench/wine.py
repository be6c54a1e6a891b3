"""The dedicated Wine prefix and its one server for the whole run."""

import os
import pwd
import shutil
import subprocess
import time

from .common import REPO, run_checked
from .measuring import measure


class Wine:
    """The dedicated prefix build/bench-wine (made once by scripts/wine-prefix)
    with one persistent wineserver for all runs, so that neither the prefix's
    creation nor the server's start is charged to a measured run."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server = None
        user = pwd.getpwuid(os.getuid()).pw_name
        self.local = os.path.join(prefix, "drive_c", "users", user, "AppData", "Local")
        self.lumen_link = os.path.join(self.local, "Lumen")

    def start(self):
        if shutil.which("wine") is None:
            raise RuntimeError("wine is not installed")
        run_checked([os.path.join(REPO, "scripts", "wine-prefix"), self.prefix], quiet=True)
        if not os.path.isdir(self.local):
            raise RuntimeError(f"the prefix has no {self.local}")
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if self.server.poll() is not None:
            raise RuntimeError("wineserver -p exited at once: is another server running for "
                               f"{self.prefix}?")

    def stop(self):
        # The link may point into a tmpfs that is about to go away.
        if os.path.islink(self.lumen_link):
            os.remove(self.lumen_link)
        if self.server is not None:
            subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
            self.server = None

    @staticmethod
    def path(unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def measure(self, args):
        return measure(["wine"] + args, env=self.env)
