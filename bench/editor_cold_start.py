#!/usr/bin/env python3
"""The editor's cold start with a picture, as a user who opens one at once
meets it, in two builds as interleaved pairs: from the launch until the
picture is painted, File > Open sent as soon as the main window maps (the
file's path typed into the dialog a fifth of a second after it shows,
then Return; the editor started in an empty folder, which the dialog
lists). Each run is a fresh
editor with a fresh configuration, pinned to --cpus (taskset), started
with LF_TRACE_PAINT=1, which has it write the wall clock at the end of
every paint of a view to its standard error: the first such line is the
picture on screen. Also timed: the launch until the window maps.

Needs a running X server with a window manager and xdotool, e.g.
    Xvfb :72 -screen 0 1600x1000x24 & DISPLAY=:72 openbox &

    DISPLAY=:72 python3 bench/editor_cold_start.py --before ../base/build/release/app/lumaforge \\
        --after build/release/app/lumaforge --cpus 2,3 --pairs 8 PICTURE...

Prints a Markdown table: per picture (and the window alone) the median
before and after, the median of the pairs' ratios after / before, their
range, and the ratios of every picture pooled.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def xdotool(*args, timeout=30):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def window_mapped(pid, until):
    """Waits for a visible window of the process; its id."""
    while time.time() < until:
        found = xdotool("search", "--onlyvisible", "--pid", str(pid)).stdout.split()
        if found:
            return found[0]
        time.sleep(0.002)
    raise RuntimeError("the editor's window did not map")


def once(editor, cpus, picture):
    """(seconds to the window's map, seconds to the painted picture)."""
    with tempfile.TemporaryDirectory() as home:
        log = os.path.join(home, "stderr")
        env = dict(os.environ, HOME=home, LF_TRACE_PAINT="1")
        env.pop("QT_QPA_PLATFORM", None)
        with open(log, "wb") as err:
            start = time.time()
            # Started in an empty folder, which the open dialog lists.
            proc = subprocess.Popen(["taskset", "-c", cpus, editor], stdout=subprocess.DEVNULL, stderr=err, env=env,
                                    cwd=home)
            try:
                until = start + 60
                window = window_mapped(proc.pid, until)
                mapped = time.time() - start
                xdotool("windowactivate", "--sync", window)
                xdotool("key", "ctrl+o")
                # The open dialog, given a moment to take keys (the same on
                # both sides).
                while time.time() < until:
                    if xdotool("search", "--onlyvisible", "--name", "^Open Picture$").stdout.split():
                        break
                    time.sleep(0.002)
                time.sleep(0.2)
                xdotool("type", "--delay", "0", picture)
                xdotool("key", "Return")
                painted = None
                while painted is None and time.time() < until:
                    with open(log, "rb") as f:
                        m = re.search(rb"^paint ([\d.]+) ", f.read(), re.M)
                    if m:
                        painted = float(m.group(1)) - start
                    else:
                        time.sleep(0.005)
                if painted is None:
                    raise RuntimeError("no paint of the picture")
                return mapped, painted
            finally:
                proc.kill()
                proc.wait()


def main():
    p = argparse.ArgumentParser(description="the editor's cold start with a picture, two builds in pairs")
    p.add_argument("--before", required=True, help="the editor before the change")
    p.add_argument("--after", required=True, help="the editor after it")
    p.add_argument("--cpus", default="2,3", help="taskset's list of processors")
    p.add_argument("--pairs", type=int, default=8)
    p.add_argument("pictures", nargs="+")
    a = p.parse_args()
    builds = {"before": os.path.realpath(a.before), "after": os.path.realpath(a.after)}
    seconds = {}  # (line, side) -> list
    for i in range(a.pairs):
        order = ("before", "after") if i % 2 == 0 else ("after", "before")
        for picture in a.pictures:
            got = {}
            for side in order:
                try:
                    got[side] = once(builds[side], a.cpus, os.path.realpath(picture))
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print(f"{side} {picture}: {e}", file=sys.stderr)
            if len(got) == 2:
                for side in order:
                    seconds.setdefault(("window", side), []).append(got[side][0])
                    seconds.setdefault((os.path.basename(picture), side), []).append(got[side][1])
        print(f"pair {i + 1} of {a.pairs} done", file=sys.stderr)
    rows = ["| line | before | after | after / before (median) | pairs' range |", "|---|---|---|---|---|"]
    pooled = []
    for line in ["window"] + [os.path.basename(x) for x in a.pictures]:
        before, after = seconds.get((line, "before"), []), seconds.get((line, "after"), [])
        if not before:
            continue
        ratios = [x / y for x, y in zip(after, before)]
        if line != "window":
            pooled += ratios
        rows.append(f"| {line} | {statistics.median(before) * 1000:.0f} ms | {statistics.median(after) * 1000:.0f} ms | "
                    f"{statistics.median(ratios):.3f} | {min(ratios):.2f}–{max(ratios):.2f} |")
    if pooled:
        rows.append(f"| pooled pictures | | | {statistics.median(pooled):.3f} | {min(pooled):.2f}–{max(pooled):.2f} |")
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
