#!/usr/bin/env python3
"""File > Open of a slow picture and its Escape in the editor itself, with
the worker's template stopped (SIGSTOP), as a user meets a template the
machine holds up: how long after Escape reaches the editor the load has
ended, for an open served by the worker that waits (its replacement is
then asked of the stopped template) and for the open right after it (whose
worker must be started while the template owes its answer). Then the
template is let go on, and the editor's children are listed: no worker
made for a request given up on may be left, nor any process defunct.

The editor, started with LF_TRACE_PAINT=1, writes a line as a load ends;
the end is taken as the moment that line appears (the log is read every
2 ms), and timed from the moment xdotool has sent Escape (the box's own
key handling may keep the key from the editor's trace of keys). Escape is
sent once the "Reading ..." box has shown (after half a second).

Needs a running X server with a window manager and xdotool, e.g.
    Xvfb :72 -screen 0 1600x1000x24 & DISPLAY=:72 openbox &

    DISPLAY=:72 python3 bench/editor_escape_template_stopped.py build/release/app/lumaforge SLOW.emf [ROUNDS]
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def xdotool(*args):
    subprocess.run(["xdotool", *args], capture_output=True, timeout=30)


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(x) for x in f.read().split()]
    return out


def describe(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text[text.rindex(")") + 2]


def shown(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                           timeout=30)
    return bool(found.stdout.split())


def lines_after(log, offset):
    with open(log, "rb") as f:
        f.seek(offset)
        return f.read().decode(errors="replace")


def open_and_escape(log, picture, escape_after):
    """Opens the picture, sends Escape after `escape_after` seconds; the
    seconds from Escape's sending to the load's end (None: no end seen)."""
    offset = os.path.getsize(log)
    xdotool("key", "ctrl+o")
    # The open dialog, given a moment to take keys.
    until = time.time() + 30
    while time.time() < until and not shown("^Open Picture$"):
        time.sleep(0.01)
    time.sleep(0.5)
    xdotool("type", "--delay", "0", picture)
    xdotool("key", "Return")
    time.sleep(escape_after)
    xdotool("key", "Escape")
    sent = time.time()
    end = None
    deadline = time.time() + 30
    while end is None and time.time() < deadline:
        if re.search(r"^load [\d.]+ ms", lines_after(log, offset), re.M):
            end = time.time()
        else:
            time.sleep(0.002)
    # Whatever the load left on screen (a warning, a refusal) is closed.
    time.sleep(1.0)
    xdotool("key", "Escape")
    time.sleep(0.5)
    return None if end is None else end - sent


def main():
    editor, picture = sys.argv[1], os.path.realpath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as home:
        log = os.path.join(home, "stderr")
        env = dict(os.environ, HOME=home, LF_TRACE_PAINT="1")
        env.pop("QT_QPA_PLATFORM", None)
        with open(log, "wb") as err:
            proc = subprocess.Popen([editor], stdout=subprocess.DEVNULL, stderr=err, env=env)
        try:
            time.sleep(4)
            made = [p for p in children(proc.pid) if describe(p)[0] == "lumaforge-tmpl"]
            if not made:
                print("no template")
                return 1
            os.kill(made[0], signal.SIGSTOP)
            for r in range(rounds):
                first = open_and_escape(log, picture, 1.5)
                second = open_and_escape(log, picture, 1.0)
                said = [("no end" if x is None else f"{x * 1000:.0f} ms") for x in (first, second)]
                print(f"round {r + 1}: Escape to the load's end {said[0]} (a waiting worker), "
                      f"{said[1]} (a worker started meanwhile)")
            os.kill(made[0], signal.SIGCONT)
            time.sleep(2)
            left = [describe(p) for p in children(proc.pid)]
            print("children:", ", ".join(f"{n} ({s})" for n, s in left))
        finally:
            proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
