#!/usr/bin/env python3
"""Sorts picture files into extra seed folders, one per fuzz target, with the
bytes each target expects in front of the file.

    python3 fuzz/seeds.py OUT_ROOT SOURCE...

SOURCE is a file or a folder (walked). A file named `<target>-….bin` already
starts with that target's options bytes and goes to that target as it is;
any other file goes by its extension to the reader target of its format,
with the options byte 0 in front (TIFF also 0x40, the thumbnail path, and its
bytes behind "Exif\\0\\0" to `exifblock`; metafiles two bytes of drawing
size; AVI both containers), and as it is to `loadfromstream` and
`findstreamformat`. Files over 1 MB are left out (the runs' -max_len).
OUT_ROOT/<target>/ is then the third argument of `fuzz/run.sh`.
"""

import os
import sys

MAX_LEN = 1 << 20

# extension -> [(target, prefix), ...]
BY_EXTENSION = {
    ".jpg": [("jpeg", b"")],
    ".jpeg": [("jpeg", b"")],
    ".tif": [("tiff", b"\0"), ("tiff", b"\x40"), ("exifblock", b"Exif\0\0")],
    ".tiff": [("tiff", b"\0"), ("tiff", b"\x40"), ("exifblock", b"Exif\0\0")],
    ".gif": [("gif", b"\0")],
    ".png": [("png", b"\0")],
    ".j2k": [("jpeg2000", b"\0")],
    ".jpc": [("jpeg2000", b"\0")],
    ".jp2": [("jpeg2000", b"\0")],
    ".emf": [("metafile", b"\x63\x63")],
    ".wmf": [("metafile", b"\x63\x63")],
    ".psd": [("psd", b"\0")],
    ".bmp": [("bmp", b"\0")],
    ".avi": [("video", b"\0"), ("video", b"\1")],
    ".pcx": [("pcx", b"\0")],
    ".dcx": [("dcx", b"\0")],
    ".tga": [("tga", b"\0")],
    ".dcm": [("dicom", b"\0")],
    ".ico": [("ico", b"\0")],
    ".cur": [("cur", b"\0")],
    ".pbm": [("pnm", b"\0")],
    ".pgm": [("pnm", b"\0")],
    ".ppm": [("pnm", b"\0")],
    ".pnm": [("pnm", b"\0")],
    ".wbmp": [("wbmp", b"\0")],
    ".raw": [("raw", b"")],
    ".dng": [("raw", b"")],
    ".crw": [("raw", b""), ("rawciff", b"")],
}
ANY_FILE = [("loadfromstream", b""), ("findstreamformat", b"")]
# Older findings are named by what they are rather than by their target.
BIN_ALIASES = {"exif": "exifblock", "stream": "loadfromstream"}


def files(source):
    if os.path.isfile(source):
        yield source
        return
    for root, _, names in os.walk(source):
        for name in sorted(names):
            yield os.path.join(root, name)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out = sys.argv[1]
    written = {}
    for source in sys.argv[2:]:
        for path in files(source):
            if os.path.getsize(path) > MAX_LEN:
                continue
            name = os.path.basename(path)
            stem, ext = os.path.splitext(name)
            with open(path, "rb") as f:
                data = f.read()
            if ext == ".bin" and "-" in stem:
                target = stem.split("-")[0]
                routes = [(BIN_ALIASES.get(target, target), b"")]
            else:
                routes = BY_EXTENSION.get(ext.lower(), []) + ANY_FILE
            for target, prefix in routes:
                folder = os.path.join(out, target)
                os.makedirs(folder, exist_ok=True)
                tag = prefix.hex() if prefix and len(prefix) <= 2 else ("exif" if prefix else "")
                with open(os.path.join(folder, f"{stem}{('-' + tag) if tag else ''}{ext}"), "wb") as f:
                    f.write(prefix + data)
                written[target] = written.get(target, 0) + 1
    for target in sorted(written):
        print(f"{target:>18}  {written[target]} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
