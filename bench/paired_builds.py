#!/usr/bin/env python3
"""Times the lines that load or thumbnail real pictures in two release
builds, before and after a change, as interleaved pairs, and prints a
Markdown table: per line the median before and after, the median of the
pairs' ratios after / before, their range, and the peak resident memory
of each side.

    python3 bench/paired_builds.py --before ../base/build/release \
        --after build/release --files /tmp/real-pictures [--pairs 5]

Each pair runs the line once in each build, as separate processes, and
alternates which build goes first (before/after, then after/before), so a
busy moment of the machine or a warming cache falls on both sides alike.
Every run is pinned to --cpus (taskset) and timed in wall time, what a
user waits (with --clock cpu, in processor time, every thread counted):

  file lines   `bench_imageio_bounds --load|--thumbnail|--layers FILE`, the
               editor's open (through the IO component, under its resource
               budget; `--reload` a second open of the file in the same
               process) and the folder browser's thumbnail maker, on each
               picture of --files: the seconds of the work alone, as the
               program prints them. The work starts as soon as the program
               has set up what the editor's main sets up (the worker's
               template forked, the first worker started), without waiting
               for its worker (`load`: an open as soon as the window
               shows, where the worker's start is not hidden behind the
               window's as it is in the editor); `load, worker ready` waits until the worker has said
               it is ready (an editor started long before its first open;
               LF_BENCH_WORKER_READY, which a build without the worker
               ignores); `cold` is the same open timed from the program's
               start (the launch) until the picture is there (the line the
               program prints then, read as it comes: `stdbuf -oL`);
               `cold in the editor` the same with the editor's window
               (`bench_app_view --open-once`: made as its main makes it,
               the file opened as soon as it shows, until it is painted;
               the build before the worker draws metafiles in its own
               process, as its editor did). The thumbnail lines (one
               file, a folder, and `thumbnails revisited`: the folder's
               made again on a new thread, as the browser's loader makes
               them at a second visit) and `last` wait for the worker too: the
               browser and the frame dialog are opened in an editor that
               has run a while. The 8 x 8 PNG's line is the fixed cost of
               any load, and its `cold in the editor` the editor's own
               start with a picture that needs no worker (so is the JPEG
               photo's). The bench's own samples of its process tree are
               left out (LF_BENCH_NO_TREE_SAMPLES): they read the worker's
               memory map every few milliseconds and hold up its work.
  bench lines  a Google Benchmark line of a bench program: its wall time
               per iteration, or the whole process's for lines whose work
               runs on other threads.

The build before the worker (91dae9b) is built with this tree's
bench/imageio_bounds.cpp, bench/app_view.cpp and bench/bench_children.h
copied in, which build there without the worker's parts, so that both
sides run the same lines:

    git -C /work/main worktree add ../base91 91dae9b
    cp bench/imageio_bounds.cpp bench/app_view.cpp bench/bench_children.h ../base91/bench/
    (cd ../base91 && cmake --preset release &&
     cmake --build --preset release -j 4 --target bench_imageio_bounds bench_app_view)

The peak resident memory is each run's own (wait4), median over the pairs.
A line is "slower" when three in four of its pairs or more are (the lower
quartile of the ratios is above 1), "faster" the other way round; fewer
than four pairs give no verdict.

--make-files DIR writes the picture set from the real camera file of
Debian's rawtran-doc: the photo decoded by dcraw_emu, saved by ImageMagick
as baseline and progressive JPEG, PNG (plain and interlaced), TIFF (LZW
with predictor, JPEG in 256 x 256 tiles, a G4 page at 600 dpi), GIF, BMP,
TGA (RLE), PPM, a three-layer PSD (RLE), JPEG 2000 (opj_compress), a
motion-JPEG AVI (ffmpeg) and an EMF of 42 pieces of the photo, each a
143 x 143 24-bit bitmap stretched to twice its size (StretchDIBits), as
a real drawing of many small bitmaps comes. Beside them, two films as
users have them (ffmpeg: Xvid at 640 x 480 and motion JPEG at 1280 x 720,
300 frames, a key frame every 250) and two drawings (PostScript turned
into EMF by pstoedit: a chart of filled shapes, curves and text, and a
plan of wide dashed lines under a clip); the folder `thumbnails/` holds
the films and drawings, whose line (`--thumbnails`) is the browser's
strip of them made one after another.

--before-env and --after-env set a variable for one side's runs: with
`--before-env LF_BENCH_IN_PROCESS=1` and the same build on both sides,
the libraries the editor runs in its worker run in the bench's own process
on the before side (bench_imageio_bounds), the worker's cost alone.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CAMERA = "/usr/share/doc/rawtran/IMG_5952.CR2"

# (file name, load modes); every file is also thumbnailed.
FILES = [
    ("photo-baseline.jpg", ["--load", "--editor-cold"]),
    ("photo-progressive.jpg", ["--load"]),
    ("photo.png", ["--load"]),
    ("photo-interlaced.png", ["--load"]),
    ("photo-lzw.tif", ["--load"]),
    ("photo-jpeg-tiles.tif", ["--load"]),
    ("page-g4.tif", ["--load"]),
    ("photo.gif", ["--load"]),
    ("photo.bmp", ["--load"]),
    ("photo-rle.tga", ["--load"]),
    ("photo.ppm", ["--load"]),
    ("photo.jp2", ["--load"]),
    ("photo-mjpeg.avi", ["--load", "--cold", "--editor-cold", "--ready", "--reload"]),
    ("photo-layers.psd", ["--load", "--layers"]),
    ("camera.cr2", ["--load"]),
    ("bitmaps-42x143.emf", ["--load", "--cold", "--editor-cold", "--ready", "--reload"]),
    ("film-xvid.avi", ["--load", "--cold", "--editor-cold", "--ready", "--reload", "--last"]),
    ("film-mjpeg.avi", ["--load", "--cold", "--editor-cold", "--ready", "--reload", "--last"]),
    ("chart.emf", ["--load", "--cold", "--editor-cold", "--ready", "--reload"]),
    ("plan.emf", ["--load", "--cold", "--editor-cold", "--ready", "--reload"]),
]

# Folders of files whose thumbnails are made one after another, as the
# browser's strip makes them; `drawings` the three EMFs alone, the folder
# whose revisit (`thumbnails revisited`) the kept records serve.
THUMBNAIL_FOLDERS = ["thumbnails", "drawings"]

# PostScript drawings that pstoedit turns into EMF: a chart of 1,000 filled
# shapes, 61 curves and 46 lines of text; a plan of wide dashed lines, arcs
# and hatching under a clip path.
DRAWINGS = {
    "chart": """%!PS-Adobe-3.0
%%BoundingBox: 0 0 595 842
/Helvetica findfont 9 scalefont setfont
1 1 40 { /i exch def 0 1 24 { /j exch def
  i 0.025 mul j 0.04 mul 0.5 sethsbcolor
  newpath 20 i 13.5 mul add 20 j 32 mul add moveto 8 0 rlineto 3 9 rlineto -11 4 rlineto closepath fill
} for } for
0 setgray 0.6 setlinewidth
0 1 60 { /k exch def newpath 40 400 moveto
  100 k 8 mul add 700 300 k 5 mul sub 200 500 k 3 mul add 800 curveto stroke } for
0 1 45 { /k exch def 30 k 17 mul 30 add moveto (Quarterly figures, region ) show k 10 string cvs show } for
showpage
""",
    "plan": """%!PS-Adobe-3.0
%%BoundingBox: 0 0 842 595
newpath 30 30 moveto 812 30 lineto 812 565 lineto 420 565 lineto 420 300 lineto 30 300 lineto closepath clip
0.2 0.3 0.6 setrgbcolor 4 setlinewidth [12 6] 0 setdash 1 setlinejoin
0 1 30 { /k exch def newpath 20 k 20 mul add 20 moveto 400 300 k 10 mul add lineto 820 300 k 15 mul sub lineto stroke } for
[] 0 setdash 0.8 0.2 0.1 setrgbcolor 2.5 setlinewidth
0 1 24 { /k exch def newpath 420 300 40 k 12 mul add 0 270 arc stroke } for
0.5 setgray 0.4 setlinewidth
-600 6 842 { /x exch def newpath x 0 moveto x 600 add 595 lineto stroke } for
showpage
""",
}

# (program, benchmark filter, clock, environment): clock "thread" is the
# benchmark's cpu_time, "process" the whole process's processor time.
BENCH_LINES = [
    ("bench_jpeg", "^JpegLoad/", "thread", {}),
    ("bench_imageio_bmp_png", "^BM_Load/(bmp|png)_rgba?/", "thread", {}),
    ("bench_tiff", "^BM_Load/", "thread", {}),
    ("bench_imageio_tga_pnm", "^BM_Load/", "thread", {}),
    ("bench_imageio_gif", "^BM_Gif", "thread", {}),
    ("bench_imageio_psd", "^BM_Load(Merged|Layers)/", "thread", {"LF_BENCH_PSD_SIZE": "2000x1500"}),
    ("bench_imageio_jpeg2000", "^BM_Jpeg2000Decode/", "thread", {}),
    ("bench_imageio_raw", "^BM_Raw(Bilinear|HalfSize)Ours/", "thread", {}),
    ("bench_imageio_metafile", "^BM_Emf(Load|Draw/side:0)", "thread", {}),
    ("bench_app_view", "^BM_(DecodeOnly|OpenToFirstPaint)/", "thread", {}),
    ("bench_app_browse", "^BM_BrowserFolder/", "process", {"LF_BENCH_BROWSE_COUNT": "48"}),
]


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM of 8-bit samples."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    return fields[0], fields[1], data[at + 1:]


def emf_of_bitmaps(ppm, out, count=42, side=143, columns=7):
    """An EMF of `count` side x side pieces of the photo, 24-bit DIBs, each
    stretched to twice its size in a grid of `columns`."""
    w, h, rgb = read_ppm(ppm)
    row_len = (side * 3 + 3) // 4 * 4
    records = b""
    for k in range(count):
        x0 = (k * 397) % (w - side)
        y0 = (k * 211) % (h - side)
        bits = bytearray()
        for y in range(side - 1, -1, -1):  # bottom-up rows
            at = ((y0 + y) * w + x0) * 3
            row = rgb[at:at + side * 3]
            bgr = bytearray(side * 3)
            bgr[0::3], bgr[1::3], bgr[2::3] = row[2::3], row[1::3], row[0::3]
            bits += bgr + b"\0" * (row_len - side * 3)
        header = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(bits), 0, 0, 0, 0)
        dx, dy = (k % columns) * 2 * side, (k // columns) * 2 * side
        fields = struct.pack("<iiiiiiiiiiIIIIIIii", dx, dy, dx + 2 * side, dy + 2 * side, dx, dy, 0, 0, side, side,
                             80, 40, 120, len(bits), 0, 0x00CC0020, 2 * side, 2 * side)
        body = fields + header + bytes(bits)
        records += struct.pack("<II", 81, 8 + len(body)) + body
    pw, ph = columns * 2 * side, (count + columns - 1) // columns * 2 * side
    eof = struct.pack("<II", 14, 20) + struct.pack("<III", 0, 16, 20)
    total = 108 + len(records) + len(eof)
    head = struct.pack("<iiii", 0, 0, pw - 1, ph - 1) + struct.pack("<iiii", 0, 0, pw * 2540 // 96, ph * 2540 // 96)
    head += b" EMF" + struct.pack("<IIIHHIII", 0x10000, total, count + 2, 1, 0, 0, 0, 0)
    head += struct.pack("<iiii", 1024, 768, 271, 203) + struct.pack("<III", 0, 0, 0) + struct.pack("<ii", 270933, 203200)
    with open(out, "wb") as f:
        f.write(struct.pack("<II", 1, 8 + len(head)) + head + records + eof)


def make_files(folder):
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, MAGICK_THREAD_LIMIT="1")
    cam = os.path.join(folder, "camera.cr2")
    shutil.copyfile(CAMERA, cam)
    subprocess.run(["dcraw_emu", "-w", cam], check=True)
    ppm = os.path.join(folder, "photo.ppm")
    os.replace(cam + ".ppm", ppm)

    def im(out, *args):
        subprocess.run(["convert", ppm, *args, os.path.join(folder, out)], check=True, env=env)

    im("photo-baseline.jpg", "-quality", "90")
    im("photo-progressive.jpg", "-quality", "90", "-interlace", "Plane")
    im("photo.png")
    im("photo-interlaced.png", "-interlace", "PNG")
    im("photo-lzw.tif", "-compress", "LZW", "-define", "tiff:predictor=2")
    im("photo-jpeg-tiles.tif", "-compress", "JPEG", "-quality", "90", "-define", "tiff:tile-geometry=256x256")
    im("page-g4.tif", "-colorspace", "Gray", "-resize", "4960x7016!", "-threshold", "55%", "-monochrome",
       "-compress", "Group4")
    im("photo.gif", "+dither", "-colors", "256")
    im("photo.bmp")
    im("photo-rle.tga", "-compress", "RLE")
    im("photo-layers.psd", "(", ppm, "-negate", ")", "(", ppm, "-flop", ")", "-compress", "RLE")
    subprocess.run(["opj_compress", "-i", ppm, "-o", os.path.join(folder, "photo.jp2"), "-r", "10"], check=True,
                   stdout=subprocess.DEVNULL)
    im("tiny.png", "-resize", "8x8!")
    # A motion-JPEG film of the photo at full size, as cameras write them.
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", ppm, "-frames:v", "10", "-r", "10", "-vf",
                    "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "mjpeg", "-q:v", "3",
                    os.path.join(folder, "photo-mjpeg.avi")], check=True)
    emf_of_bitmaps(ppm, os.path.join(folder, "bitmaps-42x143.emf"))
    # Films as users have them, from ffmpeg's test picture.
    for name, options in (("film-xvid.avi", ["-s", "640x480", "-c:v", "mpeg4", "-vtag", "XVID", "-q:v", "4", "-g", "250"]),
                          ("film-mjpeg.avi", ["-s", "1280x720", "-c:v", "mjpeg", "-q:v", "4"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-frames:v",
                        "300", *options, os.path.join(folder, name)], check=True)
    for name, text in DRAWINGS.items():
        ps = os.path.join(folder, name + ".ps")
        with open(ps, "w") as f:
            f.write(text)
        subprocess.run(["pstoedit", "-q", "-f", "emf", ps, os.path.join(folder, name + ".emf")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(ps)
    thumbs = os.path.join(folder, "thumbnails")
    os.makedirs(thumbs, exist_ok=True)
    for name in ("film-xvid.avi", "film-mjpeg.avi", "chart.emf", "plan.emf", "bitmaps-42x143.emf"):
        shutil.copyfile(os.path.join(folder, name), os.path.join(thumbs, name))
    drawings = os.path.join(folder, "drawings")
    os.makedirs(drawings, exist_ok=True)
    for name in ("chart.emf", "plan.emf", "bitmaps-42x143.emf"):
        shutil.copyfile(os.path.join(folder, name), os.path.join(drawings, name))


def run(cmd, cpus, env, until=None):
    """One process: (processor seconds, wall seconds, peak resident MB,
    stdout). With `until` (a regular expression), the wall seconds run from
    the launch until a line of stdout that matches it came."""
    full = ["taskset", "-c", cpus] + (["stdbuf", "-oL"] if until else []) + cmd
    lines, seen = [], None
    start = time.monotonic()
    proc = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    for raw in proc.stdout:
        line = raw.decode(errors="replace")
        if until and seen is None and re.match(until, line):
            seen = time.monotonic()
        lines.append(line)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (seen if seen is not None else time.monotonic()) - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)}: exit {proc.returncode}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024.0, "".join(lines)


class Line:
    """One row of the table: a list of seconds and MB per side."""

    def __init__(self, name):
        self.name = name
        self.sec = {"before": [], "after": []}
        self.mb = {"before": [], "after": []}
        self.note = ""

    def ratios(self):
        return [a / b for a, b in zip(self.sec["after"], self.sec["before"]) if b > 0]


class FileJob:
    """bench_imageio_bounds on one picture: one line."""

    # The label of a mode; --cold and --ready run --load.
    LABELS = {"--cold": "cold", "--ready": "load, worker ready", "--editor-cold": "cold in the editor",
              "--thumbnails-again": "thumbnails revisited"}

    def __init__(self, mode, path, clock):
        self.mode, self.path, self.clock = mode, path, clock
        label = f"{self.LABELS.get(mode, mode[2:])} {os.path.basename(path.rstrip('/'))}"
        self.lines = {label: Line(label)}
        self.outcome = {}

    def once(self, side, build, cpus, side_env):
        if self.mode == "--editor-cold":
            return self.editor_once(build, cpus, side_env)
        mode = "--load" if self.mode in ("--cold", "--ready", "--editor-cold") else self.mode
        cmd = [os.path.join(build, "bench", "bench_imageio_bounds"), mode, self.path]
        # The bench's samples of its process tree (for the tree's peak, which
        # no line here reads) would hold up the worker's own work.
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LF_BENCH_NO_TREE_SAMPLES="1", **side_env)
        # The browser and the frame dialog are opened in an editor that has
        # run a while: its worker is ready.
        if self.mode in ("--ready", "--thumbnail", "--thumbnails", "--thumbnails-again", "--last"):
            env["LF_BENCH_WORKER_READY"] = "1"
        _, wall, mb, text = run(cmd, cpus, env, until=r"(loaded|refused) " if self.mode == "--cold" else None)
        field = r"^work_cpu_seconds ([\d.]+)$" if self.clock == "cpu" else r" seconds=([\d.]+) "
        m = re.search(field, text, re.M)
        if not m:
            raise RuntimeError(f"{shlex.join(cmd)}: no {field} in its output")
        sec = wall if self.mode == "--cold" else float(m.group(1))
        # The outcome (loaded, refused) of each side, so that a picture one
        # build refuses does not pass for a faster load.
        self.outcome.setdefault(side, set()).add(text.strip().splitlines()[-1].split()[0])
        (name,) = self.lines
        self.lines[name].note = " / ".join("/".join(sorted(self.outcome.get(s, {"?"}))) for s in ("before", "after"))
        return {name: (sec, mb)}

    def editor_once(self, build, cpus, side_env):
        """`bench_app_view --open-once`: the editor's window made as its main
        makes it, the file opened as soon as it shows; from the launch until
        the picture is painted."""
        cmd = [os.path.join(build, "bench", "bench_app_view"), "--open-once", self.path]
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LF_BENCH_CLOCK="wall", **side_env)
        _, wall, mb, _ = run(cmd, cpus, env, until=r"operation_seconds ")
        (name,) = self.lines
        return {name: (wall, mb)}


class BenchJob:
    """One bench program and filter: a line per benchmark it runs."""

    def __init__(self, program, pattern, clock, extra_env, min_time, wall):
        self.program, self.pattern, self.clock, self.wall = program, pattern, clock, wall
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", **extra_env)
        self.min_time = min_time
        self.lines = {}

    def once(self, side, build, cpus, side_env):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            cmd = [os.path.join(build, "bench", self.program), f"--benchmark_filter={self.pattern}",
                   f"--benchmark_out={out.name}", "--benchmark_out_format=json",
                   f"--benchmark_min_time={self.min_time}"]
            cpu, wall, mb, _ = run(cmd, cpus, dict(self.env, **side_env))
            if os.path.getsize(out.name) == 0:
                raise RuntimeError(f"{self.program}: no benchmark matches {self.pattern}")
            report = json.load(open(out.name))
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        got = {}
        for b in report.get("benchmarks", []):
            if b.get("error_occurred"):
                raise RuntimeError(f"{self.program} {b['name']}: {b.get('error_message')}")
            name = f"{self.program} {b['name']}"
            self.lines.setdefault(name, Line(name)).note = "whole process" if self.clock == "process" else ""
            per = b["real_time" if self.wall else "cpu_time"] * scale[b.get("time_unit", "ns")]
            got[name] = ((wall if self.wall else cpu) if self.clock == "process" else per, mb)
        return got


def quartiles(xs):
    if len(xs) < 4:
        return min(xs), max(xs)
    q = statistics.quantiles(xs, n=4)
    return q[0], q[2]


def verdict(ratios):
    if len(ratios) < 4:
        return "too few pairs"
    low, high = quartiles(ratios)
    if low > 1:
        return "slower"
    if high < 1:
        return "faster"
    return "level"


def seconds(s):
    return f"{s * 1000:.0f} ms" if s < 10 else f"{s:.1f} s"


def table(jobs):
    rows = ["| line | before | after | after / before (median) | pairs' range | verdict | peak MB before / after | note |",
            "|---|---|---|---|---|---|---|---|"]
    for job in jobs:
        for line in job.lines.values():
            r = line.ratios()
            if not r:
                rows.append(f"| {line.name} | | | | | failed | | {line.note} |")
                continue
            rows.append(
                f"| {line.name} | {seconds(statistics.median(line.sec['before']))} | "
                f"{seconds(statistics.median(line.sec['after']))} | {statistics.median(r):.3f} | "
                f"{min(r):.2f}–{max(r):.2f} | {verdict(r)} | {statistics.median(line.mb['before']):.0f} / "
                f"{statistics.median(line.mb['after']):.0f} | {line.note} |")
    return "\n".join(rows)


def main():
    p = argparse.ArgumentParser(description="paired timing of real-picture lines in two builds")
    p.add_argument("--before", help="the release build folder before the change")
    p.add_argument("--after", help="the release build folder after it")
    p.add_argument("--files", help="the folder of pictures (see --make-files)")
    p.add_argument("--make-files", metavar="DIR", help="write the picture set into DIR and exit")
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--cpus", default="4-7", help="taskset's list of processors for every run")
    p.add_argument("--only", default="", help="a regular expression: the lines whose names match")
    p.add_argument("--no-bench", action="store_true", help="the file lines only")
    p.add_argument("--no-files", action="store_true", help="the bench lines only")
    p.add_argument("--min-time", default="0.5", help="--benchmark_min_time of the bench lines")
    p.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                   help="wall time (what a user waits) or processor time, every thread counted")
    p.add_argument("--before-env", action="append", default=[], metavar="NAME=VALUE",
                   help="a variable of the before side's runs (repeatable)")
    p.add_argument("--after-env", action="append", default=[], metavar="NAME=VALUE",
                   help="a variable of the after side's runs (repeatable)")
    a = p.parse_args()
    if a.make_files:
        make_files(a.make_files)
        return 0
    if not (a.before and a.after and (a.files or a.no_files)):
        p.error("--before, --after and --files are needed")

    only = re.compile(a.only)
    jobs = []
    if not a.no_files:
        tiny = os.path.join(a.files, "tiny.png")
        if os.path.exists(tiny):
            jobs.append(FileJob("--load", tiny, a.clock))
            jobs.append(FileJob("--editor-cold", tiny, a.clock))
        for name, modes in FILES:
            path = os.path.join(a.files, name)
            if not os.path.exists(path):
                print(f"missing {path}", file=sys.stderr)
                continue
            for mode in modes + ["--thumbnail"]:
                jobs.append(FileJob(mode, path, a.clock))
        for name in THUMBNAIL_FOLDERS:
            path = os.path.join(a.files, name)
            if os.path.isdir(path):
                jobs.append(FileJob("--thumbnails", path + "/", a.clock))
                jobs.append(FileJob("--thumbnails-again", path + "/", a.clock))
    if not a.no_bench:
        jobs += [BenchJob(prog, pat, clock, env, a.min_time, a.clock == "wall") for prog, pat, clock, env in BENCH_LINES]
    jobs = [j for j in jobs if only.search(next(iter(j.lines)) if isinstance(j, FileJob) else j.program + " " + j.pattern)]

    builds = {"before": a.before, "after": a.after}
    envs = {side: dict(v.split("=", 1) for v in values)
            for side, values in (("before", a.before_env), ("after", a.after_env))}
    for i in range(a.pairs):
        order = ("before", "after") if i % 2 == 0 else ("after", "before")
        for job in jobs:
            got = {}
            for side in order:
                try:
                    got[side] = job.once(side, builds[side], a.cpus, envs[side])
                except (RuntimeError, OSError, ValueError) as e:
                    print(f"{side}: {e}", file=sys.stderr)
            # A pair counts only when both sides ran.
            if len(got) == 2:
                for name in got["before"].keys() & got["after"].keys():
                    for side in order:
                        sec, mb = got[side][name]
                        job.lines[name].sec[side].append(sec)
                        job.lines[name].mb[side].append(mb)
        print(f"pair {i + 1} of {a.pairs} done", file=sys.stderr)
    print(table(jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
