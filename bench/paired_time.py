#!/usr/bin/env python3
"""Times one operation done by us and by peer tools, and prints one line per
peer: our seconds, the peer's seconds and ours / peer (below 1: we are
faster), with what is not the same work beside it.

Each side's time is that of a process doing the operation less that of the
same program doing a base work (reading the same input and writing it
unchanged, or the same work on a tiny picture), so that start-up, reading
and writing cancel. The operation and its base run as interleaved pairs,
in alternating order, every side in the same round, so that a busy moment of
the machine falls on all of them; the figure is the median of the paired
differences. A median that does not stand above the spread of the
differences (their interquartile range) is printed as "noise", never
clamped. A base of "-" times the whole process.

  paired_time.py --header
  paired_time.py --operation NAME [--source PICTURE]
                 --ours OP_CMD BASE_CMD OUTPUT
                 --peer LABEL OP_CMD BASE_CMD OUTPUT NOTE   (repeated)

Commands are split like a shell's words (no shell runs). OUTPUT is the file
the operation writes ("-" for none); with --source each line also shows the
PSNR of our output and the peer's against the source picture (ImageMagick's
compare), for results that differ by design. LF_BENCH_ROUNDS sets the number
of pairs (default 5); every tool runs single-threaded.

The seconds are processor time (user and system) of the process, as the
machine is shared and a busy neighbour stretches wall time but hardly
processor time; LF_BENCH_CLOCK=wall times the wall clock instead.
"""

import argparse
import os
import resource
import shlex
import statistics
import subprocess
import sys
import time

ENV = dict(os.environ, VIPS_CONCURRENCY="1", MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1")
WALL = os.environ.get("LF_BENCH_CLOCK", "cpu") == "wall"


def run(cmd):
    """Seconds of one run: processor time (user and system, every thread)
    unless LF_BENCH_CLOCK=wall; and the seconds the program reports of its
    operation alone ("operation_seconds S" on its output), or None."""
    start = time.perf_counter()
    child = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    wall = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)}: exit {child.returncode}: {child.stderr.decode(errors='replace')[:200]}")
    inside = None
    for line in child.stdout.decode(errors="replace").splitlines():
        if line.startswith("operation_seconds "):
            inside = float(line.split()[1])
    return wall, inside


def run_timed(cmd):
    """run() and the processor time the finished child used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    wall, inside = run(cmd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (wall if WALL else cpu), inside


class Side:
    def __init__(self, label, op, base, output, note=""):
        self.label, self.output, self.note = label, output, note
        self.op = shlex.split(op)
        self.base = None if base == "-" else shlex.split(base)
        self.diffs, self.inside, self.error = [], [], None

    def warm(self):
        try:
            run(self.op)
            if self.base:
                run(self.base)
        except RuntimeError as e:
            self.error = str(e)

    def op_seconds(self):
        t, inside = run_timed(self.op)
        if inside is not None:
            self.inside.append(inside)
        return t

    def pair(self, base_first):
        if self.error:
            return
        try:
            if not self.base:
                self.diffs.append(self.op_seconds())
            elif base_first:
                b = run_timed(self.base)[0]
                self.diffs.append(self.op_seconds() - b)
            else:
                o = self.op_seconds()
                self.diffs.append(o - run_timed(self.base)[0])
        except RuntimeError as e:
            self.error = str(e)

    def seconds(self):
        """The median paired difference; None when failed, or when it does
        not stand above the spread of the differences (their interquartile
        range), which is noise."""
        if self.error or not self.diffs:
            return None
        m = statistics.median(self.diffs)
        if len(self.diffs) >= 4:
            q = statistics.quantiles(self.diffs, n=4)
            if q[2] - q[0] >= m:
                return None
        return m if m > 0 else None

    def inside_cell(self):
        return f"{statistics.median(self.inside):8.4f}" if self.inside and not self.error else f"{'-':>8}"

    def cell(self):
        if self.error:
            return "failed"
        s = self.seconds()
        return f"{s:8.4f}" if s is not None else "   noise"


def psnr(source, output):
    if not source or output == "-" or not os.path.exists(output):
        return None
    done = subprocess.run(["compare", "-metric", "PSNR", source, output, "null:"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
    try:
        return float(done.stderr.split()[0])
    except (ValueError, IndexError):
        return None


HEAD = (f"{'operation':<34} {'peer':<40} {'ours s':>8} {'in proc':>8} {'peer s':>8} {'ours/peer':>9}  not the same work\n"
        "(seconds: median paired difference of processes, \"noise\" when within the pairs' spread;\n"
        " in proc: ours timed inside the same runs; a ratio with * uses it, ours' paired figure being noise)")


def main():
    p = argparse.ArgumentParser(description="paired timing of one operation, ours and peers")
    p.add_argument("--header", action="store_true")
    p.add_argument("--operation")
    p.add_argument("--source")
    p.add_argument("--ours", nargs=3, metavar=("OP", "BASE", "OUTPUT"))
    p.add_argument("--peer", nargs=5, action="append", default=[],
                   metavar=("LABEL", "OP", "BASE", "OUTPUT", "NOTE"))
    a = p.parse_args()
    if a.header:
        print(HEAD)
        return 0
    if not a.operation or not a.ours:
        p.error("--operation and --ours are needed")
    rounds = max(1, int(os.environ.get("LF_BENCH_ROUNDS", "5")))
    ours = Side("ours", *a.ours)
    peers = [Side(*x) for x in a.peer]
    sides = [ours] + peers
    for s in sides:
        s.warm()
    for r in range(rounds):
        # Every side in every round, starting from a different one each time.
        for i in range(len(sides)):
            sides[(i + r) % len(sides)].pair(base_first=bool(r % 2))
    ours_psnr = psnr(a.source, ours.output)
    for peer in peers:
        o, t = ours.seconds(), peer.seconds()
        if o and t:
            ratio = f"{o / t:9.2f}"
        elif t and ours.inside and not ours.error and statistics.median(ours.inside) > 0:
            ratio = f"{statistics.median(ours.inside) / t:8.2f}*"
        else:
            ratio = f"{'-':>9}"
        quality = ""
        if a.source:
            pp = psnr(a.source, peer.output)
            fmt = lambda v: f"{v:.2f}" if v is not None else "-"
            quality = f"PSNR ours {fmt(ours_psnr)} dB, peer {fmt(pp)} dB; "
        print(f"{a.operation:<34} {peer.label:<40} {ours.cell()} {ours.inside_cell()} {peer.cell()} {ratio}  {quality}{peer.note}")
        if peer.error:
            print(f"    {peer.label}: {peer.error}", file=sys.stderr)
    if ours.error:
        print(f"    ours: {ours.error}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
