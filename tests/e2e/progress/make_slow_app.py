#!/usr/bin/env python3
"""Makes the application whose first start is slow: the probe's module and
library, and 6000 small files in 60 folders (incompressible, as an
application's data often is), which take more than a second to unpack under
Wine. The same bytes on every build.

    make_slow_app.py APP_DIR STAMP FILE...   (FILE: copied into APP_DIR)
"""

import os
import random
import shutil
import sys


def main():
    app_dir, stamp, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(app_dir, exist_ok=True)
    for path in files:
        shutil.copy(path, app_dir)
    numbers = random.Random(24)
    for folder in range(60):
        directory = os.path.join(app_dir, "data", f"d{folder:02}")
        os.makedirs(directory, exist_ok=True)
        for index in range(100):
            with open(os.path.join(directory, f"f{index:03}.bin"), "wb") as out:
                out.write(numbers.randbytes(2048))
    open(stamp, "w").close()


main()
