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
  last        --last FILE                      (the last frame or page, as the
                                                frame dialog asks it)
  load-abort  --load FILE --abort-after MS     (the editor's Cancel)
  thumb-abort --thumbnail FILE --abort-after MS (leaving the folder)
  layers-abort --layers FILE --abort-after MS, PSD files only
  last-abort  --last FILE --abort-after MS
A run past --timeout seconds or --kill-mb MB of resident memory is killed
(and fails). The table gives wall-clock and processor seconds; --clock cpu
judges by processor time, for a machine busy with other work, and --clock
work by the processor time of the work alone (without the start-up of the
bench and of its first worker). Prints a Markdown table, one row per file, and a summary by
class (the file name up to its first '-'); exits 1 when any run fails.

    python3 bench/hostile_bounds.py --two-sizes OUT_DIR [--class NAME ...]

The growth check: writes every class of fuzz/hostile/make_hostile.py (or
the ones named) at scale 1 and at --scale (4) into OUT_DIR/x1 and
OUT_DIR/x4, runs the load, the thumbnail (and a PSD's layered load) of
both files of each pair, and compares the processor time of the work
alone (work_cpu_seconds, without the process's start-up): a pair whose
time at the larger scale is more than --max-growth (6) times its time at
scale 1, when that time is above --growth-floor (0.2 s), fails its class.
A failing pair is run --confirm (3) more times, one run at a time, and
judged by the fastest run of each side. A pair refused at scale 1 and loaded at the larger size
(its claim justified by the larger data) cannot be compared and is shown
as such.
Prints the pairs and a summary by class; exits 1 when any class fails.

    python3 bench/hostile_bounds.py --largest OUT_DIR [--class NAME ...]

The bound at size: a growth check passes a class that is linear with a
huge constant, so each class is also written at the scale that makes its
largest member about --target-kb (2 MB), and that member is held to the
bounds of a hostile file: every run (the load, the thumbnail, the last
frame or page and their aborts) within --max-seconds of processor time of
the work (--clock work),
--max-mb and an abort within --max-abort-ms. Prints one row a class and
exits 1 when a class breaks a bound.

Metafiles are drawn and video frames decoded in the editor's worker
process, in the bench as in the editor: a run's processor time is the
bench's and its workers' (time's figure, which counts the workers the
bench reaps on its way out), and its memory what they hold at once: the
largest the bench saw of its process tree (sampled every few
milliseconds) with the memory files (memfds) its processes hold, each
file once (a video frame handed over in one is mapped by neither side,
and so in no process's resident memory), or the bench's own peak where
that is larger. The bench's peak and the largest worker's together count
what moves from the worker to the editor (a frame the worker decoded and
the editor then holds as its picture) twice, though no moment holds it
twice: they judge a run only where the bench sampled no tree (a build
before the worker, LF_BENCH_NO_TREE_SAMPLES). A run that reports none
(killed, crashed) is judged by the largest such sum seen from here while
it ran, which also counts the idle worker started ahead and, in each
process, the libraries they share.
"""

import argparse
import concurrent.futures
import importlib.util
import itertools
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
    """The running children of a process, started by any of its threads."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def descendants(pid):
    """Every running process below `pid`: the bench and its workers."""
    found, todo = [], children(pid)
    while todo:
        p = todo.pop()
        found.append(p)
        todo += children(p)
    return found


def status_kb(pid, *fields):
    """Fields of /proc/PID/status in kB (0 for those it lacks)."""
    found = dict.fromkeys(fields, 0)
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in found:
                    found[key] = int(line.split()[1])
    except OSError:
        pass
    return [found[k] for k in fields]


def memory_files(pid, files, mapped):
    """Adds the memory files (memfds) `pid` holds open to `files` (bytes of
    pages by inode, once per file); answers the kB of its mapped memory
    files' resident pages, which its RssShmem counts, adding each to
    `files` as well (a file mapped and not held open)."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        fds = []
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:"):
                st = os.stat(f"/proc/{pid}/fd/{fd}")
                files[st.st_ino] = max(files.get(st.st_ino, 0), st.st_blocks * 512)
        except OSError:
            pass
    mapped_kb, inode = 0, None
    if not mapped:
        return 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                    inode = int(parts[4]) if len(parts) >= 6 and parts[5].startswith("/memfd:") else None
                elif inode is not None and parts[0] == "Rss:":
                    kb = int(parts[1])
                    mapped_kb += kb
                    files[inode] = max(files.get(inode, 0), kb * 1024)
    except OSError:
        pass
    return mapped_kb


def tree_mb(pids):
    """What the processes hold together, in MB: each one's resident memory
    but its memory files, and every memory file they hold open or map
    (memfds: a frame or a band handed between the editor and its workers,
    often never mapped) once, at the pages it holds."""
    total_kb, files = 0, {}
    for p in pids:
        rss, shmem = status_kb(p, "VmRSS", "RssShmem")
        total_kb += rss - min(memory_files(p, files, shmem > 0), shmem)
    return (total_kb * 1024 + sum(files.values())) / (1 << 20)


def run(bench, args, timeout, kill_mb):
    """One run under /usr/bin/time -v; returns a dict of what it measured."""
    cmd = ["/usr/bin/time", "-v", bench] + args
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    killed = None
    peak_seen = 0.0
    while proc.poll() is None:
        # The bench and its workers together, and their memory files.
        peak_seen = max(peak_seen, tree_mb(descendants(proc.pid)))
        if time.monotonic() - start > timeout:
            killed = f"killed after {timeout:g} s"
        elif peak_seen > kill_mb:
            killed = f"killed above {kill_mb} MB"
        if killed:
            # The program and its workers, not time, so that time still
            # reports what they used.
            for p in descendants(proc.pid):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            break
        time.sleep(0.02)
    out, err = proc.communicate()
    wall = time.monotonic() - start
    r = {"outcome": "?", "kind": "-", "reason": "", "seconds": wall, "cpu": 0.0, "work_cpu": None,
         "worker_cpu": None, "editor_mb": None, "worker_mb": None,
         "peak": peak_seen, "latency": -1.0, "killed": killed, "status": proc.returncode}
    m = re.search(r"^work_cpu_seconds ([\d.]+)$", out, re.M)
    if m:
        r["work_cpu"] = float(m.group(1))
    m = re.search(r"^worker_cpu_seconds ([\d.]+)$", out, re.M)
    if m:
        r["worker_cpu"] = float(m.group(1))
    # time's figure is the largest of the bench and the workers it reaped.
    # The peak judged is what the bench's process tree held at once, as the
    # bench sampled it with the memory files; where it sampled none, the
    # editor's and the largest worker's peaks together; without them (a run
    # killed or crashed), the largest sum seen while it ran, which also
    # counts the idle worker started ahead and the libraries every process
    # maps, once in each.
    maxrss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    maxrss = int(maxrss.group(1)) / 1024 if maxrss else 0.0
    m = re.search(r"^peak_mb editor (\d+) worker (\d+)(?: tree (\d+))?$", out, re.M)
    if m:
        r["editor_mb"], r["worker_mb"] = float(m.group(1)), float(m.group(2))
        tree = float(m.group(3) or 0)
        r["peak"] = max(maxrss, tree if tree > 0 else r["editor_mb"] + r["worker_mb"])
    else:
        r["peak"] = max(peak_seen, maxrss)
    r["peak_seen"] = peak_seen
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


CLOCK_WORDS = {"wall": "wall clock", "cpu": "processor time", "work": "processor time of the work"}


def verdict(r, max_s, max_mb, max_latency_ms, abort, clock):
    """What breaks the bounds in one run; empty when it passes."""
    bad = []
    seconds = {"cpu": r["cpu"], "work": seconds_of(r)}.get(clock, r["seconds"])
    if r["outcome"] == "killed":
        bad.append(r["killed"])
    elif r["outcome"] not in ("loaded", "refused"):
        bad.append(r["outcome"])
    if seconds > max_s and not abort:
        bad.append(f"{seconds:.1f} s" + {"cpu": " processor", "work": " processor (work)"}.get(clock, ""))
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


def bench_of(args):
    bench = os.path.abspath(args.bench)
    if not os.access(bench, os.X_OK):
        sys.exit(f"{bench} not found: cmake --preset release && cmake --build --preset release "
                 "--target bench_imageio_bounds")
    return bench


FLAGS = {"load": ["--load"], "layers": ["--layers"], "thumb": ["--thumbnail"], "last": ["--last"],
         "load-abort": ["--load"], "thumb-abort": ["--thumbnail"], "layers-abort": ["--layers"],
         "last-abort": ["--last"]}

ALL_MODES = "load,layers,thumb,last,load-abort,thumb-abort,layers-abort,last-abort"


def run_all(bench, jobs, args):
    """Runs (key, arguments) jobs, --jobs at a time; their measures by key."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run, bench, a, args.timeout, args.kill_mb): key for key, a in jobs}
        for fut in concurrent.futures.as_completed(futures):
            key = futures[fut]
            results[key] = fut.result()
            print(f"  {len(results)}/{len(jobs)} {' '.join(os.path.basename(str(k)) for k in key)}",
                  file=sys.stderr, flush=True)
    return results


def modes_of(path, modes):
    """The runs that apply to a file: the layered load only for a PSD."""
    return [m for m in modes if not m.startswith("layers") or path.lower().endswith((".psd", ".psb"))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("paths", nargs="*", help="folders or files to load; with --from-json, saved measures")
    ap.add_argument("--bench", default=DEFAULT_BENCH, help="bench_imageio_bounds of a release build")
    ap.add_argument("--modes", help="runs per file, comma-separated (default: all eight; with --two-sizes "
                    "load,layers,thumb)")
    ap.add_argument("--abort-after", type=int, default=300, help="ms into the work the abort is raised")
    ap.add_argument("--max-seconds", type=float, default=10)
    ap.add_argument("--max-mb", type=float, default=512)
    ap.add_argument("--max-abort-ms", type=float, default=1000)
    ap.add_argument("--clock", choices=("wall", "cpu", "work"),
                    help="judge the seconds by the wall clock, by the processor time of the whole run (on a busy "
                    "machine), or by the processor time of the work alone, the bench's and its workers' without "
                    "their start-up (work_cpu_seconds: what a load costs in a running editor; the default with "
                    "--largest, else the wall clock)")
    ap.add_argument("--timeout", type=float,
                    help="kill a run after this many seconds (default 30; with --two-sizes 90)")
    ap.add_argument("--kill-mb", type=float, default=3072, help="kill a run above this resident memory")
    ap.add_argument("--jobs", type=int, default=2, help="runs at a time (each measured alone still)")
    ap.add_argument("--out", help="also write the table to this file")
    ap.add_argument("--json", help="also write every run's measures to this file")
    ap.add_argument("--from-json", action="store_true",
                    help="run nothing: judge the measures of earlier --json files (a later file's runs win)")
    growth = ap.add_argument_group("the growth check")
    growth.add_argument("--two-sizes", metavar="OUT_DIR",
                        help="write the generator's classes at two sizes here and compare their times")
    growth.add_argument("--class", dest="classes", action="append", metavar="NAME",
                        help="only this generator class (repeatable)")
    growth.add_argument("--scale", type=int, default=4, help="the larger size, as a multiple of the bytes")
    growth.add_argument("--max-growth", type=float, default=6,
                        help="fail a pair whose time grows more than this many times")
    growth.add_argument("--growth-floor", type=float, default=0.2,
                        help="seconds at the larger size below which a pair passes whatever its growth")
    growth.add_argument("--confirm", type=int, default=3, help="runs again of a failing pair")
    growth.add_argument("--reuse", action="store_true",
                        help="measure the pairs already written to OUT_DIR instead of writing them again")
    largest = ap.add_argument_group("the bound at size")
    largest.add_argument("--largest", metavar="OUT_DIR",
                         help="write each class's largest member at about --target-kb and hold it to the bounds")
    largest.add_argument("--target-kb", type=int, default=2048, help="the size of each class's largest member")
    args = ap.parse_args()
    if args.timeout is None:
        args.timeout = 90 if args.two_sizes else 30
    if args.clock is None:
        args.clock = "work" if args.largest else "wall"
    if args.two_sizes:
        return two_sizes(args)
    if args.largest:
        return largest_members(args)
    if not args.paths:
        ap.error("give folders or files to load (or --two-sizes OUT_DIR)")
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
    bench = bench_of(args)
    files = files_of(args.paths)
    return report(args, files, run_files(bench, files, args))


def run_files(bench, files, args):
    """Runs every mode that applies to each file (--modes, else all);
    their measures by (file, mode), also written to --json."""
    modes = (args.modes or ALL_MODES).split(",")
    jobs = []
    for f in files:
        for mode in modes_of(f, modes):
            extra = ["--abort-after", str(args.abort_after)] if mode.endswith("-abort") else []
            jobs.append(((f, mode), FLAGS[mode] + [f] + extra))
    results = run_all(bench, jobs, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([dict(file=k[0], mode=k[1], **v) for k, v in sorted(results.items())], f, indent=1)
    return results


def report(args, files, results):
    """Prints the table and the summary by class; 1 when any run fails."""

    def cell(r):
        what = r["outcome"] if r["kind"] in ("-", "none") else f"{r['outcome']} ({r['kind']})"
        worker = f", worker {r['worker_cpu']:.1f}" if r.get("worker_cpu") else ""
        return f"{what}, {r['seconds']:.1f} s ({r['cpu']:.1f} cpu{worker}), {r['peak']:.0f} MB"

    lines = ["| file | load | layers | thumbnail | last | abort: load / thumbnail / last (/ layers) ms | verdict |",
             "|---|---|---|---|---|---|---|"]
    classes = {}
    failures = 0
    for f in files:
        row, bad = [], []
        for mode in ("load", "layers", "thumb", "last"):
            r = results.get((f, mode))
            row.append(cell(r) if r else "")
            if r:
                bad += [f"{mode}: {b}" for b in verdict(r, args.max_seconds, args.max_mb, args.max_abort_ms, False, args.clock)]
        lat = []
        for mode in ("load-abort", "thumb-abort", "last-abort", "layers-abort"):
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
        lines.append(f"| {name} | {row[0]} | {row[1]} | {row[2]} | {row[3]} | {' / '.join(lat)} | "
                     f"{'FAIL: ' + '; '.join(bad) if bad else 'PASS'} |")
    lines += ["", "| class | files | fail | failing runs |", "|---|---|---|---|"]
    for cls, (n, bad, kinds) in sorted(classes.items()):
        lines.append(f"| {cls} | {n} | {bad} | {', '.join(sorted(kinds))} |")
    lines.append("")
    lines.append(f"{failures} of {len(files)} files break a bound "
                 f"({args.max_seconds:g} s {CLOCK_WORDS[args.clock]}, "
                 f"{args.max_mb:g} MB, abort {args.max_abort_ms:g} ms after {args.abort_after} ms)")
    return publish(args, lines, failures)


def publish(args, lines, failures):
    """Prints the table (and writes it to --out); 1 when anything failed."""
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 1 if failures else 0


# ---------------------------------------------------------------------------
# The growth check: every generator class at two sizes


def generator():
    """fuzz/hostile/make_hostile.py as a module."""
    path = os.path.join(HERE, "..", "fuzz", "hostile", "make_hostile.py")
    spec = importlib.util.spec_from_file_location("make_hostile", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_pairs(out_dir, classes, scale):
    """Writes each class at scale 1 into out_dir/x1 and at `scale` into
    out_dir/x<scale>, file by file in the order generated, and keeps the
    pairs in out_dir/pairs.json: [{class, small, large}]."""
    gen = generator()
    unknown = sorted(set(classes or []) - set(gen.CLASSES))
    if unknown:
        sys.exit(f"no such class: {', '.join(unknown)} (make_hostile.py --list names them)")
    dirs = {1: os.path.join(out_dir, "x1"), scale: os.path.join(out_dir, f"x{scale}")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    pairs = []
    for cls in classes or gen.CLASSES:
        # A class yields its files in the same order at every scale.
        for small, large in itertools.zip_longest(gen.CLASSES[cls](1), gen.CLASSES[cls](scale)):
            if small is None or large is None:
                sys.exit(f"class {cls} yields another number of files at scale {scale} than at scale 1")
            pair = {"class": cls}
            for side, s, (name, blob) in (("small", 1, small), ("large", scale, large)):
                pair[side] = os.path.join(dirs[s], name)
                if any(p[side] == pair[side] for p in pairs):
                    sys.exit(f"class {cls} writes {name} twice at scale {s}")
                with open(pair[side], "wb") as f:
                    f.write(blob)
            pairs.append(pair)
            print(f"  {cls}: {os.path.basename(pair['small'])}", file=sys.stderr, flush=True)
    with open(os.path.join(out_dir, "pairs.json"), "w") as f:
        json.dump({"scale": scale, "pairs": pairs}, f, indent=1)
    return pairs


def size_of_scale(gen, cls, scale):
    """The bytes of the class's largest member at `scale`, and its name."""
    return max((len(blob), name) for name, blob in gen.CLASSES[cls](scale))


def scale_for(gen, cls, target):
    """The scale whose largest member comes nearest `target` bytes from
    below or at it (at least 1): doubled until a member reaches it, then
    halved in between, so that no member is ever written much beyond it."""
    low, high = 1, 1
    while size_of_scale(gen, cls, high)[0] < target:
        if high >= 4096:
            return high  # the class barely grows with the scale
        low, high = high, high * 2
    if high == 1:
        return 1
    while high - low > 1 and (high - low) * 16 > low:
        mid = (low + high) // 2
        if size_of_scale(gen, cls, mid)[0] < target:
            low = mid
        else:
            high = mid
    return low if abs(size_of_scale(gen, cls, low)[0] - target) <= abs(size_of_scale(gen, cls, high)[0] - target) \
        else high


def largest_members(args):
    """Writes each class's largest member at about --target-kb into
    OUT_DIR, runs every mode on it and judges it by the bounds."""
    bench = bench_of(args)
    gen = generator()
    unknown = sorted(set(args.classes or []) - set(gen.CLASSES))
    if unknown:
        sys.exit(f"no such class: {', '.join(unknown)} (make_hostile.py --list names them)")
    os.makedirs(args.largest, exist_ok=True)
    target = args.target_kb << 10
    members = []
    for cls in args.classes or gen.CLASSES:
        scale = scale_for(gen, cls, target)
        size, name = size_of_scale(gen, cls, scale)
        blob = dict(gen.CLASSES[cls](scale))[name]
        path = os.path.join(args.largest, name)
        with open(path, "wb") as f:
            f.write(blob)
        members.append((cls, scale, path))
        print(f"  {cls}: scale {scale}, {name} ({size >> 10} KB)", file=sys.stderr, flush=True)
    modes = (args.modes or ALL_MODES).split(",")
    results = run_files(bench, [path for _, _, path in members], args)
    lines = ["| class | scale | largest member | KB | load | thumbnail | last | abort ms: load / thumbnail / last "
             "| verdict |", "|---|---|---|---|---|---|---|---|---|"]

    def cell(r):
        if not r:
            return ""
        what = r["outcome"] if r["kind"] in ("-", "none") else f"{r['outcome']} ({r['kind']})"
        worker = f" (worker {r['worker_cpu']:.1f})" if r.get("worker_cpu") else ""
        return f"{what}, {r['cpu']:.1f} cpu s{worker}, {r['peak']:.0f} MB"

    failed = []
    for cls, scale, path in members:
        bad = []
        for mode in modes_of(path, modes):
            r = results.get((path, mode))
            if r:
                bad += [f"{mode}: {b}" for b in verdict(r, args.max_seconds, args.max_mb, args.max_abort_ms,
                                                        mode.endswith("-abort"), args.clock)]
        lat = []
        for mode in ("load-abort", "thumb-abort", "last-abort"):
            r = results.get((path, mode))
            lat.append("" if not r else "killed" if r["outcome"] == "killed" else
                       "ended first" if r["latency"] < 0 else f"{r['latency']:.0f}")
        if bad:
            failed.append(cls)
        word = "PASS" if not bad else "FAIL"
        lines.append(f"| {cls} | {scale} | {os.path.basename(path)} | {os.path.getsize(path) >> 10} | "
                     f"{cell(results.get((path, 'load')))} | {cell(results.get((path, 'thumb')))} | "
                     f"{cell(results.get((path, 'last')))} | {' / '.join(lat)} | "
                     f"{word}{': ' + '; '.join(bad) if bad else ''} |")
    lines.append("")
    lines.append(f"{len(failed)} of {len(members)} classes break a bound at "
                 f"{args.target_kb} KB ({args.max_seconds:g} s {CLOCK_WORDS[args.clock]}"
                 f", {args.max_mb:g} MB, abort {args.max_abort_ms:g} ms after {args.abort_after} ms)"
                 + (f": {', '.join(failed)}" if failed else ""))
    return publish(args, lines, len(failed))


def seconds_of(r):
    """The work's processor seconds; a run that printed none (killed, crashed), its process's."""
    return r["work_cpu"] if r.get("work_cpu") is not None else r["cpu"]


def judge_pair(small_runs, large_runs, args):
    """PASS, FAIL or DIFFERS for one pair's runs of one kind, and why."""
    for side, runs in (("x1", small_runs), (f"x{args.scale}", large_runs)):
        bad = [r for r in runs if r["outcome"] not in ("loaded", "refused")]
        if bad:
            return "FAIL", f"{side}: {bad[0]['killed'] or bad[0]['outcome']}"
    ts = min(seconds_of(r) for r in small_runs)
    tl = min(seconds_of(r) for r in large_runs)
    # A claim the larger file's data justify may load where the smaller
    # one was refused at once: that is more work for more data, not a walk
    # that grows faster than the file.
    if small_runs[0]["outcome"] == "refused" and large_runs[0]["outcome"] == "loaded":
        return "DIFFERS", "refused at x1, loaded at the larger size"
    if tl <= args.growth_floor:
        return "PASS", ""
    # A time too short to measure counts as a hundredth of a second.
    growth = tl / max(ts, 0.01)
    if growth > args.max_growth:
        return "FAIL", f"{ts:.3f} s to {tl:.3f} s, {growth:.1f} times"
    return "PASS", ""


def two_sizes(args):
    """Writes (or with --reuse reads) the pairs, runs both sides, judges the growth."""
    bench = bench_of(args)
    manifest = os.path.join(args.two_sizes, "pairs.json")
    if args.reuse:
        with open(manifest) as f:
            saved = json.load(f)
        args.scale = saved["scale"]
        pairs = [p for p in saved["pairs"] if not args.classes or p["class"] in args.classes]
    else:
        pairs = write_pairs(args.two_sizes, args.classes, args.scale)
    modes = [m for m in (args.modes or "load,layers,thumb").split(",") if not m.endswith("-abort")]

    def same_bytes(p):
        return os.path.getsize(p["small"]) == os.path.getsize(p["large"])

    measured = [p for p in pairs if not same_bytes(p)]
    jobs = [((p[side], mode, 0), FLAGS[mode] + [p[side]])
            for p in measured for mode in modes_of(p["small"], modes) for side in ("small", "large")]
    results = run_all(bench, jobs, args)

    def runs(path, mode):
        return [results[(path, mode, a)] for a in range(args.confirm + 1) if (path, mode, a) in results]

    # A failing pair is measured again, one run at a time, before it is
    # believed: on a busy machine a run beside another can take several
    # times its processor time, which is not a walk that grows with the file.
    alone = argparse.Namespace(**{**vars(args), "jobs": 1})
    for attempt in range(1, args.confirm + 1):
        again = [(p, mode) for p in measured for mode in modes_of(p["small"], modes)
                 if judge_pair(runs(p["small"], mode), runs(p["large"], mode), args)[0] == "FAIL"]
        if not again:
            break
        jobs = [((p[side], mode, attempt), FLAGS[mode] + [p[side]]) for p, mode in again for side in ("small", "large")]
        results.update(run_all(bench, jobs, alone))
    if args.json:
        with open(args.json, "w") as f:
            json.dump([dict(file=k[0], mode=k[1], attempt=k[2], **v) for k, v in sorted(results.items())], f,
                      indent=1)
    return growth_report(args, pairs, modes, runs, same_bytes)


def growth_report(args, pairs, modes, runs, same_bytes):
    """Prints the pairs and the summary by class; 1 when any class fails."""
    big = f"x{args.scale}"
    lines = [f"| class | file (x1) | run | KB x1 / {big} | outcome x1 / {big} | cpu s x1 | cpu s {big} | growth | verdict |",
             "|---|---|---|---|---|---|---|---|---|"]
    classes = {}
    failures = []
    for p in pairs:
        name = os.path.basename(p["small"])
        sizes = f"{os.path.getsize(p['small']) >> 10} / {os.path.getsize(p['large']) >> 10}"
        c = classes.setdefault(p["class"], {"pairs": 0, "fail": 0, "differs": 0, "worst": None})
        c["pairs"] += 1
        if same_bytes(p):
            lines.append(f"| {p['class']} | {name} | | {sizes} | | | | | UNSCALED |")
            continue
        for mode in modes_of(p["small"], modes):
            small, large = runs(p["small"], mode), runs(p["large"], mode)
            verdict, why = judge_pair(small, large, args)
            ts, tl = min(seconds_of(r) for r in small), min(seconds_of(r) for r in large)
            growth = tl / max(ts, 0.01)
            outcome = lambda r: r["outcome"] if r["kind"] in ("-", "none") else f"{r['outcome']} ({r['kind']})"
            lines.append(f"| {p['class']} | {name} | {mode} | {sizes} | {outcome(small[0])} / {outcome(large[0])} | "
                         f"{ts:.3f} | {tl:.3f} | {growth:.1f} | {verdict}{': ' + why if why else ''} |")
            if verdict == "FAIL":
                c["fail"] += 1
                failures.append(f"{p['class']}: {name} / {os.path.basename(p['large'])} ({mode}): {why}")
            elif verdict == "DIFFERS":
                c["differs"] += 1
            elif tl > args.growth_floor and (c["worst"] is None or growth > c["worst"][0]):
                c["worst"] = (growth, f"{name} ({mode}, {ts:.2f} s to {tl:.2f} s)")
    lines += ["", "| class | pairs | failing runs | outcome differs | largest growth above the floor | verdict |",
              "|---|---|---|---|---|---|"]
    for cls, c in classes.items():
        worst = f"{c['worst'][0]:.1f}: {c['worst'][1]}" if c["worst"] else "none above the floor"
        lines.append(f"| {cls} | {c['pairs']} | {c['fail']} | {c['differs']} | {worst} | "
                     f"{'FAIL' if c['fail'] else 'PASS'} |")
    lines.append("")
    lines += failures
    failed = sum(1 for c in classes.values() if c["fail"])
    lines.append(f"{failed} of {len(classes)} classes grow faster than their bytes (more than {args.max_growth:g} "
                 f"times the processor time at {args.scale} times the bytes, above {args.growth_floor:g} s)")
    return publish(args, lines, failed)


if __name__ == "__main__":
    sys.exit(main())
