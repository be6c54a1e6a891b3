"""What a run leaves in state.json: everything the report is written from,
so that --rerender writes the same report again without measuring."""

import argparse
import json
import os


def save_state(path, args, out_path, measured):
    """measured: the report's inputs (see report.report) by keyword."""
    m = measured
    with open(path, "w") as f:
        json.dump({"args": {k: v for k, v in vars(args).items() if k not in ("rerender", "state_dir")},
                   "out": os.path.abspath(out_path), "facts": m["facts"], "machine": m["machine"],
                   "notes": m["notes"], "digest": m["digest"], "launchers": m["launchers"], "loads": m["loads"],
                   "targets": m["targets_fs"],
                   "rows": [[n, t, r] for (n, t), r in m["rows"].items()],
                   "sizes": [[a, b, v] for (a, b), v in m["sizes"].items()]}, f, indent=1)


def load_state(path):
    """Returns the run's arguments (state_dir: the state file's directory),
    the report path it wrote, and the report's inputs by keyword."""
    with open(path) as f:
        state = json.load(f)
    args = argparse.Namespace(**state["args"])
    args.state_dir = os.path.dirname(os.path.abspath(path))
    measured = {"rows": {(n, t): r for n, t, r in state["rows"]}, "facts": state["facts"],
                "machine": state["machine"], "notes": state["notes"], "digest": state["digest"],
                "sizes": {(a, b): v for a, b, v in state["sizes"]}, "launchers": state["launchers"],
                "loads": state["loads"], "targets_fs": state["targets"]}
    return args, state["out"], measured
