"""The chart beside the report: one bar per contender that is timed whole
(probed runs are not), with min-max whiskers."""

import os
import shutil
import subprocess


def chart(rows, png, title):
    """Draws the PNG; returns what drew it, or None when nothing could."""
    rows = {k: r for k, r in rows.items() if "probe" not in r}
    labels = [name if target == "-" else f"{name} [{target}]" for (name, target) in rows]
    med = [r["median"] for r in rows.values()]
    lo = [r["median"] - r["min"] for r in rows.values()]
    hi = [r["max"] - r["median"] for r in rows.values()]
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(9, 0.45 * len(labels) + 1.6))
        y = list(range(len(labels)))[::-1]

        def colour(name):
            if name.startswith("launcher"):
                return "#b07aa1" if "wine" in name else "#54a24b"
            if "limit" in name:
                return "#e45756" if "wine" in name else "#4c78a8"
            return "#9d9d9d"
        ax.barh(y, med, xerr=[lo, hi], color=[colour(n) for n, _ in rows], ecolor="#333333",
                capsize=3)
        ax.set_yticks(y)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel("seconds (median; whiskers: min-max)")
        ax.set_title(title)
        for yi, m, r in zip(y, med, rows.values()):
            ax.text(r["max"], yi, f"  {m:.3f} s", va="center", fontsize=7)
        ax.set_xlim(0, max(r["max"] for r in rows.values()) * 1.25)
        fig.tight_layout()
        fig.savefig(png, dpi=110)
        return "matplotlib (Debian package python3-matplotlib)"
    except ImportError:
        pass
    if shutil.which("gnuplot"):
        data = png + ".dat"
        with open(data, "w") as f:
            for i, (l, m, a, b) in enumerate(zip(labels, med, lo, hi)):
                f.write(f'{i} {m} {m - a} {m + b} "{l}"\n')
        script = (f'set terminal png size 900,{40 * len(labels) + 120}; set output "{png}";'
                  f'set title "{title}"; set xlabel "seconds"; set style fill solid;'
                  f'set yrange [-1:{len(labels)}]; unset key;'
                  f'plot "{data}" using 2:1:(0):2:($1-0.3):($1+0.3):yticlabels(5) with boxxyerror,'
                  f' "{data}" using 2:1:3:4 with xerrorbars')
        subprocess.run(["gnuplot", "-e", script], check=False)
        os.remove(data)
        return "gnuplot (Debian package gnuplot-nox)"
    return None
