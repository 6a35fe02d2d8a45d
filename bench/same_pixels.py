#!/usr/bin/env python3
"""Loads every picture of the given folders in two release builds, before
and after a change, and lists the files whose outcome differs: loaded in
one and refused in the other, another reason, or other pixels (the
digest that `bench_imageio_bounds --load` prints of the picture's pixels
and alpha channel).

    python3 bench/same_pixels.py --before ../base/build/release \
        --after build/release FOLDER_OR_FILE...

Both builds should hold the same bench program (check out this bench/
folder in the other tree), so that only the code under it differs. Exits
1 when a file loads differently.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

PROGRAM = os.path.join("bench", "bench_imageio_bounds")


def outcome(build, path, timeout):
    """(outcome word, reason kind, pixels line) of one load."""
    try:
        out = subprocess.run([os.path.join(build, PROGRAM), "--load", path], capture_output=True, text=True,
                             timeout=timeout, env=dict(os.environ, QT_QPA_PLATFORM="offscreen")).stdout
    except subprocess.TimeoutExpired:
        return ("timeout", "", "")
    pixels = re.search(r"^pixels (.*)$", out, re.M)
    result = re.search(r"^(loaded|refused) kind=(\S+)", out, re.M)
    if not result:
        return ("crashed", "", "")
    return (result.group(1), result.group(2), pixels.group(1) if pixels else "")


def files(roots):
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, _, names in os.walk(root):
            for name in sorted(names):
                yield os.path.join(folder, name)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--before", required=True, help="the release build folder before the change")
    p.add_argument("--after", required=True, help="the release build folder after it")
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("roots", nargs="+")
    args = p.parse_args()
    paths = list(files(args.roots))

    def both(path):
        return path, outcome(args.before, path, args.timeout), outcome(args.after, path, args.timeout)

    differ = 0
    loaded = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for path, before, after in pool.map(both, paths):
            loaded += before[0] == "loaded"
            if before != after:
                differ += 1
                print(f"{path}\n  before: {' '.join(before)}\n  after:  {' '.join(after)}")
    print(f"{len(paths)} files, {loaded} loaded before; {differ} load differently")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
