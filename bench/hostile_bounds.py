#!/usr/bin/env python3
"""Loads every file of the given folders as the editor and the folder
browser do, one process per run, and checks each against the bounds for a
hostile file: the load and the thumbnail end, loaded or refused, within
10 s and 512 MB, and an abort raised during either ends it within 1 s.

    python3 bench/hostile_bounds.py [options] FOLDER_OR_FILE...

Runs per file (each under /usr/bin/time -v, in the release build's
bench_imageio_bounds):
  load        --load FILE                      (the editor's Open)
  layers      --layers FILE, PSD files only    (a layered document)
  thumb       --thumbnail FILE                 (the browser's 90 x 80)
  load-abort  --load FILE --abort-after MS     (the editor's Cancel)
  thumb-abort --thumbnail FILE --abort-after MS (leaving the folder)
  layers-abort --layers FILE --abort-after MS, PSD files only
A run past --timeout seconds or --kill-mb MB of resident memory is killed
(and fails). The table gives wall-clock and processor seconds; --clock cpu
judges by processor time, for a machine busy with other work. Prints a Markdown table, one row per file, and a summary by
class (the file name up to its first '-'); exits 1 when any run fails.
"""

import argparse
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BENCH = os.path.join(HERE, "..", "build", "release", "bench", "bench_imageio_bounds")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def run(bench, args, timeout, kill_mb):
    """One run under /usr/bin/time -v; returns a dict of what it measured."""
    cmd = ["/usr/bin/time", "-v", bench] + args
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    killed = None
    peak_seen = 0.0
    while proc.poll() is None:
        for child in children(proc.pid):
            peak_seen = max(peak_seen, rss_mb(child))
        if time.monotonic() - start > timeout:
            killed = f"killed after {timeout:g} s"
        elif peak_seen > kill_mb:
            killed = f"killed above {kill_mb} MB"
        if killed:
            # The program alone, so that time still reports what it used.
            for child in children(proc.pid):
                os.kill(child, signal.SIGKILL)
            break
        time.sleep(0.02)
    out, err = proc.communicate()
    wall = time.monotonic() - start
    r = {"outcome": "?", "kind": "-", "reason": "", "seconds": wall, "cpu": 0.0, "peak": peak_seen,
         "latency": -1.0, "killed": killed, "status": proc.returncode}
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    if m:
        r["peak"] = max(peak_seen, int(m.group(1)) / 1024)
    user = re.search(r"User time \(seconds\): ([\d.]+)", err)
    system = re.search(r"System time \(seconds\): ([\d.]+)", err)
    if user and system:
        r["cpu"] = float(user.group(1)) + float(system.group(1))
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    if m:
        r["seconds"] = int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
    status = re.search(r"Exit status: (\d+)", err)
    signalled = re.search(r"Command terminated by signal (\d+)", err)
    line = out.strip().splitlines()[-1] if out.strip() else ""
    m = re.match(r"(loaded|refused) kind=(\S+) seconds=([\d.]+) abort_latency_ms=(-?\d+) reason=(.*)", line)
    if killed:
        r["outcome"] = "killed"
    elif m:
        r["outcome"], r["kind"], r["latency"], r["reason"] = m.group(1), m.group(2), float(m.group(4)), m.group(5)
    elif signalled:
        r["outcome"] = f"crashed (signal {signalled.group(1)})"
    else:
        r["outcome"] = f"failed (exit {status.group(1) if status else proc.returncode})"
    return r


def verdict(r, max_s, max_mb, max_latency_ms, abort, clock):
    """What breaks the bounds in one run; empty when it passes."""
    bad = []
    seconds = r["cpu"] if clock == "cpu" else r["seconds"]
    if r["outcome"] == "killed":
        bad.append(r["killed"])
    elif r["outcome"] not in ("loaded", "refused"):
        bad.append(r["outcome"])
    if seconds > max_s and not abort:
        bad.append(f"{seconds:.1f} s" + (" processor" if clock == "cpu" else ""))
    if r["peak"] > max_mb:
        bad.append(f"{r['peak']:.0f} MB")
    if abort and r["outcome"] == "killed":
        bad.append("abort not seen")
    elif abort and r["latency"] > max_latency_ms:
        bad.append(f"abort after {r['latency']:.0f} ms")
    return bad


def files_of(paths):
    found = []
    for p in paths:
        if os.path.isdir(p):
            found += [os.path.join(p, n) for n in sorted(os.listdir(p)) if os.path.isfile(os.path.join(p, n))]
        elif os.path.isfile(p):
            found.append(p)
        else:
            sys.exit(f"no such file or folder: {p}")
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("paths", nargs="+", help="folders or files to load; with --from-json, saved measures")
    ap.add_argument("--bench", default=DEFAULT_BENCH, help="bench_imageio_bounds of a release build")
    ap.add_argument("--modes", default="load,layers,thumb,load-abort,thumb-abort,layers-abort")
    ap.add_argument("--abort-after", type=int, default=300, help="ms into the work the abort is raised")
    ap.add_argument("--max-seconds", type=float, default=10)
    ap.add_argument("--max-mb", type=float, default=512)
    ap.add_argument("--max-abort-ms", type=float, default=1000)
    ap.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                    help="judge the seconds by the wall clock or by processor time (on a busy machine)")
    ap.add_argument("--timeout", type=float, default=30, help="kill a run after this many seconds")
    ap.add_argument("--kill-mb", type=float, default=3072, help="kill a run above this resident memory")
    ap.add_argument("--jobs", type=int, default=2, help="runs at a time (each measured alone still)")
    ap.add_argument("--out", help="also write the table to this file")
    ap.add_argument("--json", help="also write every run's measures to this file")
    ap.add_argument("--from-json", action="store_true",
                    help="run nothing: judge the measures of earlier --json files (a later file's runs win)")
    args = ap.parse_args()
    if args.from_json:
        results = {}
        for path in args.paths:
            with open(path) as f:
                for entry in json.load(f):
                    key = (entry.pop("file"), entry.pop("mode"))
                    results.pop(key, None)
                    results[key] = entry
        files = list(dict.fromkeys(f for f, _ in results))
        return report(args, files, results)
    bench = os.path.abspath(args.bench)
    if not os.access(bench, os.X_OK):
        sys.exit(f"{bench} not found: cmake --preset release && cmake --build --preset release "
                 "--target bench_imageio_bounds")
    modes = args.modes.split(",")
    flags = {"load": ["--load"], "layers": ["--layers"], "thumb": ["--thumbnail"],
             "load-abort": ["--load"], "thumb-abort": ["--thumbnail"], "layers-abort": ["--layers"]}
    files = files_of(args.paths)
    jobs = []
    for f in files:
        for mode in modes:
            if mode.startswith("layers") and not f.lower().endswith((".psd", ".psb")):
                continue
            extra = ["--abort-after", str(args.abort_after)] if mode.endswith("-abort") else []
            jobs.append((f, mode, flags[mode] + [f] + extra))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run, bench, a, args.timeout, args.kill_mb): (f, mode) for f, mode, a in jobs}
        for fut in concurrent.futures.as_completed(futures):
            results[futures[fut]] = fut.result()
            print(f"  {len(results)}/{len(jobs)} {os.path.basename(futures[fut][0])} {futures[fut][1]}",
                  file=sys.stderr, flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([dict(file=k[0], mode=k[1], **v) for k, v in sorted(results.items())], f, indent=1)
    return report(args, files, results)


def report(args, files, results):
    """Prints the table and the summary by class; 1 when any run fails."""

    def cell(r):
        what = r["outcome"] if r["kind"] in ("-", "none") else f"{r['outcome']} ({r['kind']})"
        return f"{what}, {r['seconds']:.1f} s ({r['cpu']:.1f} cpu), {r['peak']:.0f} MB"

    lines = ["| file | load | layers | thumbnail | abort: load / thumbnail (/ layers) ms | verdict |",
             "|---|---|---|---|---|---|"]
    classes = {}
    failures = 0
    for f in files:
        row, bad = [], []
        for mode in ("load", "layers", "thumb"):
            r = results.get((f, mode))
            row.append(cell(r) if r else "")
            if r:
                bad += [f"{mode}: {b}" for b in verdict(r, args.max_seconds, args.max_mb, args.max_abort_ms, False, args.clock)]
        lat = []
        for mode in ("load-abort", "thumb-abort", "layers-abort"):
            r = results.get((f, mode))
            if not r:
                if mode != "layers-abort":
                    lat.append("")
                continue
            lat.append("killed" if r["outcome"] == "killed" else
                       ("ended first" if r["latency"] < 0 else f"{r['latency']:.0f}"))
            bad += [f"{mode}: {b}" for b in verdict(r, args.max_seconds, args.max_mb, args.max_abort_ms, True, args.clock)]
        name = os.path.basename(f)
        cls = name.split("-")[0]
        c = classes.setdefault(cls, [0, 0, set()])
        c[0] += 1
        if bad:
            failures += 1
            c[1] += 1
            c[2].update(b.split(":")[0] for b in bad)
        lines.append(f"| {name} | {row[0]} | {row[1]} | {row[2]} | {' / '.join(lat)} | "
                     f"{'FAIL: ' + '; '.join(bad) if bad else 'PASS'} |")
    lines += ["", "| class | files | fail | failing runs |", "|---|---|---|---|"]
    for cls, (n, bad, kinds) in sorted(classes.items()):
        lines.append(f"| {cls} | {n} | {bad} | {', '.join(sorted(kinds))} |")
    lines.append("")
    lines.append(f"{failures} of {len(files)} files break a bound "
                 f"({args.max_seconds:g} s {'processor time' if args.clock == 'cpu' else 'wall clock'}, "
                 f"{args.max_mb:g} MB, abort {args.max_abort_ms:g} ms after {args.abort_after} ms)")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
