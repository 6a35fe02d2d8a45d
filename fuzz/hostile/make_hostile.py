#!/usr/bin/env python3
"""Writes hostile picture files: headers that claim far more than their data
deliver, in the shapes that have fooled readers before, each over a range of
sizes, sample layouts, tile, strip, frame, layer and record counts.

    python3 fuzz/hostile/make_hostile.py OUT_DIR [--class NAME ...] [--list] [--scale N]

Standard library only and deterministic: the same command writes the same
bytes. Every file is a few KB to a few hundred KB; its name says what it
claims (class, layout, size, counts). bench/hostile_bounds.py loads them.

Every class is a generator function of one argument, `scale` (1 by
default): at scale N it yields the same files in the same order, each with
about N times the bytes where the class has a loop whose count the file
decides (more strips, tiles, scans, chunks, records, frames or layers, or
longer data), its claims unchanged. A file whose bytes cannot grow without
changing what it tests (a header alone, a refusal on its size) stays as it
is, and the generator says why. bench/hostile_bounds.py --two-sizes builds
every class at scale 1 and 4 and compares the processor time of each pair.
"""

import argparse
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------------------
# JPEG


def _seg(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def _app_padding(total):
    """APP15 segments of zeros, `total` bytes in all (segment headers too)."""
    out = b""
    while total > 4:
        n = min(total, 65537) - 4
        out += _seg(0xEF, b"\0" * n)
        total -= n + 4
    return out


# A DC table whose one code (the bit 0) means "no change", and an AC table
# whose one code means "end of block": zero bytes of scan data decode to
# blank blocks for as long as they last.
_DHT_DC = bytes([0x00]) + bytes([1] + [0] * 15) + b"\0"
_DHT_AC = bytes([0x10]) + bytes([1] + [0] * 15) + b"\0"

_SAMPLING = {
    "gray": [(1, 1)],
    "444": [(1, 1), (1, 1), (1, 1)],
    "422": [(2, 1), (1, 1), (1, 1)],
    "420": [(2, 2), (1, 1), (1, 1)],
    "411": [(4, 1), (1, 1), (1, 1)],
    "cmyk": [(1, 1)] * 4,
    "ycck": [(2, 2), (1, 1), (1, 1), (2, 2)],
}


def jpeg(width, height, layout="444", progressive=True, scan_bytes=16, ac_scans=0, size=0, scale=1):
    """A JPEG that claims width x height and codes one DC scan of
    `scan_bytes` zero bytes (and `ac_scans` empty AC scans); padded with an
    application block to about `size` bytes, and that `scale` times."""
    comps = _SAMPLING[layout]
    if size > 4096:
        # About a byte of file for every thousand pixels claimed: what a
        # size check against the file's length lets through.
        size = max(size, width * height // 1000 + 4096)
    size *= scale
    head = b"\xff\xd8"
    if layout in ("cmyk", "ycck"):
        head += _seg(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, 2 if layout == "ycck" else 0))
    body = _seg(0xDB, b"\0" + b"\1" * 64)
    sof = struct.pack(">BHHB", 8, height, width, len(comps))
    for i, (h, v) in enumerate(comps):
        sof += struct.pack(">BBB", i + 1, (h << 4) | v, 0)
    body += _seg(0xC2 if progressive else 0xC0, sof)
    body += _seg(0xC4, _DHT_DC + _DHT_AC)
    if progressive:
        sos = bytes([len(comps)]) + b"".join(bytes([i + 1, 0x00]) for i in range(len(comps))) + b"\0\0\0"
    else:
        sos = bytes([len(comps)]) + b"".join(bytes([i + 1, 0x00]) for i in range(len(comps))) + b"\0\x3f\0"
    body += _seg(0xDA, sos) + b"\0" * scan_bytes
    for k in range(ac_scans if progressive else 0):
        comp = k % len(comps) + 1
        body += _seg(0xDA, bytes([1, comp, 0x00, 1, 63, 0])) + b"\0" * 4
    tail = b"\xff\xd9"
    pad = max(0, size - len(head) - len(body) - len(tail))
    return head + _app_padding(pad) + body + tail


def gen_jpeg(scale=1):
    """Progressive and baseline JPEGs of one tiny scan claiming huge
    pictures; at a larger scale the padding, the scan and the scan count
    grow."""
    for w, h, layout, prog, size in [
        (10000, 10000, "444", True, 100 << 10),
        (10000, 10000, "420", True, 100 << 10),
        (10000, 10000, "422", True, 100 << 10),
        (10000, 10000, "cmyk", True, 100 << 10),
        (10000, 10000, "ycck", True, 100 << 10),
        (20000, 20000, "gray", True, 100 << 10),
        (16000, 6000, "411", True, 64 << 10),
        (20000, 20000, "444", True, 200 << 10),
        (30000, 30000, "444", True, 200 << 10),
        (65000, 2000, "420", True, 100 << 10),
        (8000, 8000, "444", True, 2 << 10),
        (12000, 12000, "444", False, 100 << 10),
        (20000, 20000, "cmyk", False, 100 << 10),
    ]:
        kind = "prog" if prog else "base"
        blob = jpeg(w, h, layout, prog, scan_bytes=16 * scale, size=size, scale=scale)
        yield f"jpeg-{kind}{layout}-{w}x{h}-{len(blob) >> 10}KB.jpg", blob
    # Many tiny scans: every scan walks the whole coefficient buffer.
    for scans in (20 * scale, 200 * scale):
        yield (f"jpeg-prog444-10000sq-{scans}scans.jpg",
               jpeg(10000, 10000, "444", True, ac_scans=scans, size=100 << 10, scale=scale))


# ---------------------------------------------------------------------------
# TIFF (little-endian, classic)

_TYPE_SIZE = {1: 1, 2: 1, 3: 2, 4: 4, 7: 1}
_TYPE_FMT = {1: "B", 2: "B", 3: "H", 4: "I", 7: "B"}


def tiff(entries, payload=b""):
    """entries: (tag, type, [values]) or (tag, type, callable(payload_offset)
    giving values). The payload follows the header at offset 8; the
    directory and its out-of-line values follow the payload."""
    ifd_at = 8 + len(payload)
    ifd_at += ifd_at & 1
    entries = sorted(entries, key=lambda e: e[0])
    n = len(entries)
    extra_at = ifd_at + 2 + 12 * n + 4
    ifd = struct.pack("<H", n)
    extra = b""
    for tag, typ, values in entries:
        if callable(values):
            values = values(8)
        data = struct.pack("<%d%s" % (len(values), _TYPE_FMT[typ]), *values)
        if len(data) <= 4:
            ifd += struct.pack("<HHI", tag, typ, len(values)) + data.ljust(4, b"\0")
        else:
            ifd += struct.pack("<HHII", tag, typ, len(values), extra_at + len(extra))
            extra += data + (b"\0" if len(data) & 1 else b"")
    ifd += b"\0\0\0\0"
    head = b"II*\0" + struct.pack("<I", ifd_at)
    return head + payload + (b"\0" if (8 + len(payload)) & 1 else b"") + ifd + extra


def _photometric(layout):
    return {"gray": (1, 1), "444": (6, 3), "420": (6, 3), "cmyk": (5, 4)}[layout]


def _side_factor(scale):
    """What a side is multiplied by for about `scale` times the tiles."""
    return max(1, round(scale ** 0.5))


def gen_tiff_jpeg(scale=1):
    """JPEG-compressed TIFF pages whose tiles or strips hold a JPEG that
    claims a huge picture, many of them pointing at the same one. At a
    larger scale the page holds more tiles (or strips) and the JPEG is
    padded further."""
    for page, tile, jw, layout, prog in [
        (16, 16, 10000, "444", True),
        (16, 16, 10000, "420", False),
        (64, 16, 10000, "444", True),  # 16 tiles, one JPEG
        (128, 16, 10000, "444", True),  # 64 tiles, one JPEG
        (256, 16, 8000, "gray", True),  # 256 tiles
        (1024, 256, 10000, "cmyk", True),
        (512, 16, 4000, "420", False),  # 1024 tiles of a smaller claim
    ]:
        photometric, spp = _photometric(layout)
        j = jpeg(jw, jw, layout, prog, size=100 << 10, scale=scale)
        page *= _side_factor(scale)
        tiles = (page // tile) ** 2
        entries = [
            (256, 4, [page]), (257, 4, [page]), (258, 3, [8] * spp), (259, 3, [7]),
            (262, 3, [photometric]), (277, 3, [spp]), (284, 3, [1]),
            (322, 4, [tile]), (323, 4, [tile]),
            (324, 4, lambda at: [at] * tiles), (325, 4, [len(j)] * tiles),
        ]
        if photometric == 6:
            entries.append((530, 3, [2, 2] if layout == "420" else [1, 1]))
        kind = "prog" if prog else "base"
        yield (f"tiff-jpegtile-{tiles}x-{kind}{layout}-{jw}sq-{page}page.tif", tiff(entries, j))
    # Strips instead of tiles.
    for strips in (1 * scale, 100 * scale):
        j = jpeg(10000, 10000, "444", True, size=100 << 10, scale=scale)
        entries = [
            (256, 4, [16]), (257, 4, [16 * strips]), (258, 3, [8, 8, 8]), (259, 3, [7]),
            (262, 3, [6]), (277, 3, [3]), (278, 4, [16]),
            (273, 4, lambda at: [at] * strips), (279, 4, [len(j)] * strips), (530, 3, [1, 1]),
        ]
        yield f"tiff-jpegstrip-{strips}x-prog10000sq.tif", tiff(entries, j)


def gen_tiff_strips(scale=1):
    """Pages of many strips (or tiles) with no byte counts, and huge pages
    over a little data; at a larger scale more strips, tiles and data."""
    for width, strips, compression, same, name in [
        (1, 250000, 32773, True, "packbits"),
        (1, 100000, 1, True, "none"),
        (1, 100000, 5, True, "lzw"),
        (1, 100000, 8, True, "deflate"),
        (64, 100000, 32773, False, "packbits"),
        (8, 200000, 32773, False, "packbits"),
        (1728, 60000, 3, True, "g3"),
        (1728, 60000, 4, False, "g4"),
    ]:
        bits = 1 if compression in (3, 4) else 8
        strips *= scale
        entries = [
            (256, 4, [width]), (257, 4, [strips]), (258, 3, [bits]), (259, 3, [compression]),
            (262, 3, [0 if bits == 1 else 1]), (277, 3, [1]), (278, 4, [1]),
        ]
        if same:
            entries.append((273, 3, [8] * strips))
        else:
            entries.append((273, 4, [8 + (k % 1024) for k in range(strips)]))
        yield (f"tiff-{name}-{strips}strips-{width}wide-nocounts{'' if same else '-spread'}.tif",
               tiff(entries, b"\x80" * 64))
    # Tiles without byte counts.
    side = 16 * 200 * _side_factor(scale)
    tiles = (side // 16) ** 2
    entries = [
        (256, 4, [side]), (257, 4, [side]), (258, 3, [8]), (259, 3, [32773]), (262, 3, [1]),
        (277, 3, [1]), (322, 4, [16]), (323, 4, [16]), (324, 4, [8] * tiles),
    ]
    yield f"tiff-packbits-{tiles}tiles-nocounts.tif", tiff(entries, b"\x80" * 64)
    # Earlier round's class: a huge LZW or fax page over a little data.
    for w, h, compression, name in [(20000, 20000, 5, "lzw"), (30000, 30000, 5, "lzw"),
                                    (16384, 400000, 4, "g4"), (65000, 65000, 32773, "packbits")]:
        bits = 1 if compression == 4 else 8
        data = ((b"\x00\x01" * 32768) if compression == 5 else b"\xff\xff\xff\xff" * 16384) * scale
        entries = [
            (256, 4, [w]), (257, 4, [h]), (258, 3, [bits]), (259, 3, [compression]),
            (262, 3, [0 if bits == 1 else 1]), (277, 3, [1]), (278, 4, [h]),
            (273, 4, lambda at: [at]), (279, 4, [len(data)]),
        ]
        yield f"tiff-{name}-{w}x{h}-{len(data) >> 10}KB.tif", tiff(entries, data)


# ---------------------------------------------------------------------------
# GIF


class _Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, width):
        self.acc |= code << self.n
        self.n += width
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def bytes(self):
        return bytes(self.out) + (bytes([self.acc & 0xFF]) if self.n else b"")


def _lzw_runs(ramps, clear_bytes):
    """8-bit LZW: `ramps` runs that each grow one code longer per code until
    the table is full (about 7.4 million pixels for 5 KB each), then a flood
    of Clear codes, `clear_bytes` of them, that paint nothing."""
    bits = _Bits()
    for r in range(ramps):
        bits.put(256, 9)
        width, next_code = 9, 258
        colour = (r * 37 + 1) & 0xFF
        bits.put(colour, width)
        while next_code < 4096:
            bits.put(next_code, width)
            next_code += 1
            if next_code == 1 << width and width < 12:
                width += 1
        bits.put(256, width)
    for _ in range(clear_bytes * 8 // 9):
        bits.put(256, 9)
    bits.put(257, 9)
    return bits.bytes()


def _sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    return bytes(out) + b"\0"


def gif(screen_w, screen_h, frames, ramps=1, clear_bytes=None, interlaced=False, disposal=0, local=False,
        frame_size=None, scale=1):
    """Frames of `ramps` LZW runs and then Clear codes; without clear_bytes
    each frame carries one byte for every 4096 of its pixels and a little
    more, what a check of the frame's pixels against its data allows, and
    that `scale` times."""
    palette = b"".join(bytes([i, 255 - i, (i * 7) & 0xFF]) for i in range(256))
    out = b"GIF89a" + struct.pack("<HHBBB", screen_w, screen_h, 0xF7, 0, 0) + palette
    if frames > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    fw, fh = frame_size or (screen_w, screen_h)
    if clear_bytes is None:
        clear_bytes = max(0, (fw * fh // 4096 + 1024) * scale - len(_lzw_runs(ramps, 0)))
    data = _lzw_runs(ramps, clear_bytes)
    for k in range(frames):
        out += b"\x21\xf9\x04" + bytes([disposal << 2]) + b"\x00\x00\x00\x00"
        flags = (0x40 if interlaced else 0) | (0x87 if local else 0)
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, fw, fh, flags)
        if local:
            out += palette
        out += b"\x08" + _sub_blocks(data)
    return out + b"\x3b"


def gen_gif(scale=1):
    """GIF frames of a little LZW and then floods of Clear codes; at a
    larger scale every frame carries that many times the codes."""
    for w, h, frames, ramps, kw in [
        (16000, 16000, 1, 1, {}),
        (20000, 20000, 1, 1, {}),
        (12000, 12000, 1, 2, {}),
        (16000, 16000, 1, 1, {"interlaced": True}),
        (16000, 16000, 2, 1, {}),
        (16000, 16000, 4, 1, {"disposal": 3}),
        (12000, 12000, 8, 1, {"disposal": 2, "local": True}),
        (8000, 8000, 32, 1, {"disposal": 3}),
        (65535, 4000, 1, 1, {}),
        (4000, 65535, 1, 1, {}),
        (100, 100, 1, 1, {"frame_size": (16000, 16000)}),
        # Too little data for the frame: refused on its size, so its bytes
        # stay as they are at every scale.
        (16000, 16000, 1, 1, {"clear_bytes": 30000}),
    ]:
        extra = "".join(f"-{k}{'' if v is True else v}" for k, v in kw.items() if k not in ("frame_size", "clear_bytes"))
        if "frame_size" in kw:
            extra += "-frame%dx%d" % kw["frame_size"]
        if "clear_bytes" in kw:
            extra += "-%dKBclear" % (kw["clear_bytes"] >> 10)
        blob = gif(w, h, frames, ramps, **kw, scale=1 if "clear_bytes" in kw else scale)
        yield f"gif-{w}x{h}-{frames}frames-{ramps}ramps{extra}-{len(blob) >> 10}KB.gif", blob


# ---------------------------------------------------------------------------
# PNG


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def _unfinished_deflate(data):
    """A zlib stream flushed but never finished: a reader cannot tell a cut
    file from one whose rows are still to come."""
    z = zlib.compressobj(9)
    return z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)


def png(w, h, depth, colour, interlace, idat, size=0, scale=1):
    """A PNG of one IDAT chunk, padded behind it to about `size` bytes by
    an unknown chunk (`scale` such chunks at a larger scale)."""
    if size:
        # Enough file for the rows at deflate's best ratio (about 1032 to 1),
        # what a check of the rows against the file's length lets through.
        channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
        rows = h * ((w * depth * channels + 7) // 8 + 1)
        size = max(size, rows // 1000 + 2048)
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour, 0, 0, interlace))
    if colour == 3:
        out += _chunk(b"PLTE", b"\xff\0\0\0\0\xff" + b"\0\xff\0" * ((1 << min(depth, 8)) - 2))
    out += _chunk(b"IDAT", idat)
    pad = size - len(out) - 12 - 12
    if pad > 0:
        out += _chunk(b"cpRV", b"\0" * pad) * scale
    return out + _chunk(b"IEND", b"")


def gen_png(scale=1):
    """PNG of 1 to 16 bits over a few bytes of a deflate stream that never
    ends, and over deflated zero rows; at a larger scale more padding
    chunks and more zero rows."""
    tiny = _unfinished_deflate(b"\0" * 8)
    finished = zlib.compress(b"\0" * 8, 9)
    for w, h, depth, colour, interlace in [
        (16000, 16000, 1, 3, 1),
        (16000, 16000, 2, 3, 1),
        (16000, 16000, 4, 3, 1),
        (16000, 16000, 1, 0, 1),
        (16000, 16000, 2, 0, 1),
        (20000, 20000, 4, 0, 1),
        (30000, 8000, 1, 3, 1),
        (16000, 16000, 1, 3, 0),
        (16000, 16000, 8, 3, 1),
        (12000, 12000, 8, 2, 1),
        (8000, 8000, 16, 6, 1),
        (100000, 3000, 1, 0, 1),
    ]:
        kind = {0: "gray", 2: "rgb", 3: "pal", 6: "rgba"}[colour]
        blob = png(w, h, depth, colour, interlace, tiny, size=16 << 10, scale=scale)
        yield f"png-{kind}{depth}-{'interlaced' if interlace else 'plain'}-{w}x{h}-{len(blob) >> 10}KB.png", blob
    yield ("png-pal1-interlaced-16000x16000-finished.png",
           png(16000, 16000, 1, 3, 1, finished, size=16 << 10, scale=scale))
    # Rows that really arrive: zeros deflate about 1000 to 1.
    bomb = zlib.compress(b"\0" * (24 << 20) * scale, 9)
    yield "png-pal1-interlaced-16000sq-zerorows.png", png(16000, 16000, 1, 3, 1, bomb)
    yield "png-gray8-plain-16000sq-zerorows.png", png(16000, 16000, 8, 0, 0, bomb)


def _text_chunk(kind, key, data, compressed=True):
    """A tEXt, zTXt or iTXt chunk; `data` is already deflated where the
    chunk is compressed."""
    k = key + b"\0"
    if kind == "tEXt":
        return _chunk(b"tEXt", k + data)
    if kind == "zTXt":
        return _chunk(b"zTXt", k + b"\0" + data)
    return _chunk(b"iTXt", k + bytes([1 if compressed else 0, 0]) + b"en\0\0" + data)


def png_text(before, after=b""):
    """A 64 x 64 gray picture with the chunks `before` ahead of its pixels
    and `after` behind them."""
    ihdr = _chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 0, 0, 0, 0))
    idat = _chunk(b"IDAT", zlib.compress(b"\0" * (65 * 64), 9))
    return b"\x89PNG\r\n\x1a\n" + ihdr + before + idat + after + _chunk(b"IEND", b"")


def gen_png_text(scale=1):
    """Text chunks that inflate to far more than their bytes: by kind
    (tEXt, zTXt, iTXt compressed or not, and an ICC profile), count and
    inflated size, of letters, of zeros, of letters ending in a NUL, before
    and after the pixels. At a larger scale that many times the chunks (the
    profile and the EXIF block that many times longer)."""
    packed = {}

    def deflated(fill, mb):
        if (fill, mb) not in packed:
            body = {"letters": b"abcdefghijklmnopqrstuvwxyz", "zeros": b"\0"}[fill.split("-")[0]]
            raw = (body * ((mb << 20) // len(body) + 1))[: mb << 20]
            if fill.endswith("-nul"):
                raw = raw[:-1] + b"\0"
            packed[(fill, mb)] = zlib.compress(raw, 9)
        return packed[(fill, mb)]

    for kind in ["zTXt", "iTXt"]:
        for fill in ["letters", "zeros", "letters-nul"]:
            for count, mb in [(40 * scale, 16), (4 * scale, 15), (1000 * scale, 1), (2 * scale, 17)]:
                chunks = b"".join(_text_chunk(kind, b"K%d" % i, deflated(fill, mb)) for i in range(count))
                yield f"png-text-{kind.lower()}-{fill}-{count}x{mb}MB.png", png_text(chunks)
        chunks = b"".join(_text_chunk(kind, b"K%d" % i, deflated("letters", 16)) for i in range(40 * scale))
        yield f"png-text-{kind.lower()}-letters-{40 * scale}x16MB-after-pixels.png", png_text(b"", chunks)
    for kind, compressed in [("tEXt", False), ("iTXt", False)]:
        text = b"abcdefghijklmnopqrstuvwxyz" * (40 << 10)  # 1 MB a chunk, stored
        chunks = b"".join(_text_chunk(kind, b"K%d" % i, text, compressed) for i in range(4 * scale))
        yield f"png-text-{kind.lower()}-stored-{4 * scale}x1MB.png", png_text(chunks)
    small = zlib.compress(b"abcdefghijklmnopqrstuvwxyz" * 2521, 9)  # 64 KB
    many = b"".join(_text_chunk("zTXt", b"K", small) for _ in range(20000 * scale))
    yield f"png-text-ztxt-letters-{20000 * scale}x64KB.png", png_text(many)
    profile = b"icc\0\0" + deflated("letters", 16 * scale)
    yield f"png-text-iccp-letters-{16 * scale}MB.png", png_text(_chunk(b"iCCP", profile))
    yield f"png-text-exif-{scale}MB.png", png_text(_chunk(b"eXIf", b"MM\0*" + b"\0" * (scale << 20)))


# ---------------------------------------------------------------------------
# JPEG 2000 code streams


def j2k(w, h, comps=3, depth=8, levels=5, layers=1, tile=None, size=0, jp2=False, scale=1):
    """A code stream whose tiles hold only empty packets (one zero byte
    each), padded with comments to about `size` bytes, and that `scale`
    times."""
    tw, th = tile or (w, h)
    if size >= 100 << 10:
        # About a byte of file for every thousand samples claimed.
        size = max(size, w * h * comps * (2 if depth > 8 else 1) // 1000 + 4096)
    size *= scale
    siz = struct.pack(">HIIIIIIIIH", 0, w, h, 0, 0, tw, th, 0, 0, comps)
    siz += bytes([depth - 1, 1, 1]) * comps
    out = b"\xff\x4f" + _seg(0x51, siz)
    out += _seg(0x52, bytes([0, 0]) + struct.pack(">H", layers) + bytes([1 if comps >= 3 else 0, levels, 4, 4, 0, 1]))
    out += _seg(0x5C, bytes([0x40]) + bytes([0x40 + 8 * (depth > 8)]) * (1 + 3 * levels))
    tiles_x, tiles_y = -(-w // tw), -(-h // th)
    packets = layers * (levels + 1) * comps
    psot = 12 + 2 + packets
    tiles = b"".join(_seg(0x90, struct.pack(">HIBB", t, psot, 0, 1)) + b"\xff\x93" + b"\0" * packets
                     for t in range(tiles_x * tiles_y))
    pad = size - len(out) - len(tiles) - 2
    while pad > 6:
        n = min(pad, 65535 + 2) - 4
        out += _seg(0x64, b"\0\1" + b"\0" * (n - 2))
        pad -= n + 4
    code = out + tiles + b"\xff\xd9"
    if not jp2:
        return code
    ihdr = struct.pack(">IIHBBBB", h, w, comps, depth - 1, 7, 0, 0)
    colr = bytes([1, 0, 0]) + struct.pack(">I", 16 if comps >= 3 else 17)
    box = lambda kind, data: struct.pack(">I", 8 + len(data)) + kind + data
    jp2h = box(b"jp2h", box(b"ihdr", ihdr) + box(b"colr", colr))
    return (box(b"jP  ", b"\r\n\x87\n") + box(b"ftyp", b"jp2 \0\0\0\0jp2 ") + jp2h + box(b"jp2c", code))


def gen_j2k(scale=1):
    """Code streams of one huge tile (or a few, or hundreds) of empty
    packets; at a larger scale more comment padding, and the file of
    small tiles has that many times the tiles."""
    for w, h, comps, depth, levels, layers, tile, size, jp2 in [
        (7000, 7000, 3, 8, 5, 1, None, 150 << 10, False),
        (7000, 7000, 1, 8, 5, 1, None, 150 << 10, False),
        (7000, 7000, 4, 8, 5, 1, None, 150 << 10, False),
        (5000, 5000, 3, 16, 5, 1, None, 150 << 10, False),
        (10000, 5000, 3, 8, 0, 1, None, 150 << 10, False),
        (7000, 7000, 3, 8, 10, 8, None, 150 << 10, False),
        (7000, 7000, 3, 8, 5, 1, (3500, 3500), 150 << 10, False),
        (14000, 14000, 3, 8, 5, 1, (7000, 7000), 150 << 10, False),
        (7000, 7000, 3, 8, 5, 1, None, 150 << 10, True),
        (7000, 7000, 3, 8, 5, 1, None, 4 << 10, False),
        (7000, 7000, 3, 8, 5, 1, (256, 256), 0, False),
    ]:
        name = f"j2k-{w}x{h}-c{comps}-{depth}bit-r{levels}-l{layers}"
        if not size:
            tile = (tile[0] // _side_factor(scale), tile[1] // _side_factor(scale))
        tiles = (-(-w // (tile or (w, h))[0])) * (-(-h // (tile or (w, h))[1]))
        blob = j2k(w, h, comps, depth, levels, layers, tile, size, jp2, scale)
        yield name + f"-{tiles}tiles-{len(blob) >> 10}KB" + (".jp2" if jp2 else ".j2k"), blob


def j2k_coded(w, h, comps=1, tile=None, levels=5, cblk=4, precincts=None, layers=1, mct=0, body=None, scale=1):
    """A code stream whose header sets the library up for much more than its
    data hold: precinct exponents per resolution (`precincts`, (PPx, PPy)
    pairs) that make code-blocks of one sample, many components or tiles.
    Every tile has one tile-part holding `body` (default: 33 empty packets,
    then one that is not empty, then empty ones); at a larger scale as many
    tile-parts as make the stream about `scale` times as long."""
    tw, th = tile or (w, h)
    siz = struct.pack(">HIIIIIIIIH", 0, w, h, 0, 0, tw, th, 0, 0, comps) + bytes([7, 1, 1]) * comps
    out = b"\xff\x4f" + _seg(0x51, siz)
    cod = bytes([1 if precincts else 0, 0]) + struct.pack(">H", layers)
    cod += bytes([mct, levels, cblk, cblk, 0, 1])
    if precincts:
        cod += bytes(px | py << 4 for px, py in precincts)
    out += _seg(0x52, cod) + _seg(0x5C, bytes([0x40]) + bytes([0x40]) * (1 + 3 * levels))
    if body is None:
        body = bytes(33) + b"\xf9" + bytes(30)
    tiles = (-(-w // tw)) * (-(-h // th))
    part_bytes = tiles * (14 + len(body))
    # A tile has at most 255 tile-parts.
    parts = min(255, max(1, round(((scale - 1) * (len(out) + 2) + scale * part_bytes) / part_bytes)))
    out += b"".join(_seg(0x90, struct.pack(">HIBB", t, 14 + len(body), part, parts)) + b"\xff\x93" + body
                    for t in range(tiles) for part in range(parts))
    return out + b"\xff\xd9"


def gen_j2k_records(scale=1):
    """Headers that set the library up for many records over little data;
    at a larger scale every tile has that many tile-parts."""
    # Precincts of 2 x 2 (4 x 4, 8 x 8) above the lowest resolution: code-blocks
    # of one sample (four, sixteen), each a record in the library.
    for w, h, prec, cblk, levels, tile, layers in [
        (2000, 2000, 1, 4, 5, None, 1),
        (1000, 1000, 1, 4, 5, None, 1),
        (4000, 4000, 1, 4, 5, None, 1),
        (8000, 3000, 1, 4, 3, None, 1),
        (2000, 2000, 2, 0, 5, None, 1),
        (4000, 4000, 3, 0, 8, None, 1),
        (4000, 4000, 1, 4, 5, (1000, 1000), 1),
        (3000, 3000, 1, 2, 5, (1500, 3000), 1),
        (1000, 1000, 2, 4, 5, None, 200),
        (1000, 1000, 5, 4, 5, None, 5000),
        (6000, 6000, 15, 0, 5, None, 1),
    ]:
        precincts = [(0, 0) if prec == 1 else (prec, prec)] + [(prec, prec)] * levels
        blob = j2k_coded(w, h, 1, tile, levels, cblk, precincts, layers, scale=scale)
        tiles = f"-{(-(-w // tile[0])) * (-(-h // tile[1]))}tiles" if tile else ""
        block = 1 << min(cblk + 2, prec - 1)  # above the lowest resolution
        yield f"j2k-{w}x{h}-precincts{1 << prec}-cblk{block}-r{levels}-l{layers}{tiles}-onepacket.j2k", blob
    # Thousands of components, with the component transform and without.
    for side, comps, mct in [(64, 16384, 1), (64, 16384, 0), (128, 16384, 1), (256, 4096, 0), (512, 1024, 1),
                             (1024, 300, 0)]:
        blob = j2k_coded(side, side, comps, levels=0, mct=mct, body=bytes(comps), scale=scale)
        yield f"j2k-{side}sq-{comps}comps-mct{mct}.j2k", blob
    # Tiles times components in the main header, every tile with a tile-part.
    for w, h, tile, comps in [(255, 256, (1, 1), 16), (256, 256, (1, 1), 3), (200, 150, (1, 1), 64),
                              (1000, 1000, (32, 32), 1000), (4000, 4000, (16, 16), 4)]:
        blob = j2k_coded(w, h, comps, tile, levels=0, body=b"\0", scale=scale)
        tiles = (-(-w // tile[0])) * (-(-h // tile[1]))
        yield f"j2k-{w}x{h}-{tiles}tiles-{comps}comps-{len(blob) >> 10}KB.j2k", blob


# ---------------------------------------------------------------------------
# Metafiles


def _emr(kind, data=b""):
    return struct.pack("<II", kind, 8 + len(data)) + data


def _count_records(body):
    count, at = 0, 0
    while at < len(body):
        at += struct.unpack_from("<I", body, at + 4)[0]
        count += 1
    return count


def emf(frame_w_mm, frame_h_mm, records=b"", bounds=None):
    """An EMF whose frame is frame_w_mm x frame_h_mm, then the records."""
    fw, fh = int(frame_w_mm * 100), int(frame_h_mm * 100)
    bw, bh = bounds or (int(frame_w_mm * 3.78), int(frame_h_mm * 3.78))
    body = records + _emr(14, struct.pack("<III", 0, 16, 20))
    head = struct.pack("<iiii", 0, 0, bw, bh) + struct.pack("<iiii", 0, 0, fw, fh)
    head += b" EMF" + struct.pack("<I", 0x10000)
    total = 88 + len(body)
    head += struct.pack("<IIHHIII", total, _count_records(body) + 1, 4, 0, 0, 0, 0)
    head += struct.pack("<iiii", 1920, 1080, 508, 286)
    return _emr(1, head) + body


def _pen(width):
    return _emr(38, struct.pack("<IIiiI", 1, 0, width, 0, 0x0000FF)) + _emr(37, struct.pack("<I", 1))


def _points16(count, side, seed):
    out = bytearray()
    x = seed
    for _ in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<hh", (x >> 8) % side, (x >> 20) % side)
    return bytes(out)


def _font(height):
    face = "Sans".encode("utf-16-le").ljust(64, b"\0")
    logfont = struct.pack("<iiiii8B", -height, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0) + face
    return _emr(82, struct.pack("<I", 2) + logfont) + _emr(37, struct.pack("<I", 2))


def _text(chars, advances=True):
    text = ("Wm" * chars)[:chars].encode("utf-16-le")
    text += b"\0" * (-len(text) % 4)
    off_string = 8 + 16 + 12 + 40
    emrtext = struct.pack("<iiIII", 10, 900, chars, off_string, 0) + struct.pack("<iiii", 0, 0, -1, -1)
    emrtext += struct.pack("<I", off_string + len(text) if advances else 0)
    dx = struct.pack("<%di" % chars, *([5000] * chars)) if advances else b""
    return _emr(84, struct.pack("<iiiiIff", 0, 0, 1000, 1000, 1, 1.0, 1.0) + emrtext + text + dx)


def gen_metafile(scale=1):
    """EMF and WMF with a huge frame and nothing to draw, long paths and
    polygons, huge fonts, many records. At a larger scale the paths have
    that many times the points, the texts the letters, the files the
    records or polylines; a file of a header alone stays as it is."""
    # Header only (and a fill) with a huge frame.
    for w_mm, h_mm in [(5000, 5000), (10000, 1000), (1000, 10000), (2000, 2000), (50000, 50000)]:
        yield f"emf-frame-{w_mm}x{h_mm}mm-header-only.emf", emf(w_mm, h_mm)
    rect = _emr(43, struct.pack("<iiii", 0, 0, 1000, 1000))
    yield "emf-frame-5000x5000mm-rectangle.emf", emf(5000, 5000, rect)
    # Long paths, stroked and filled, by record kind.
    side = 1000
    frame = side / 3.78
    for kind, count, pen, op in [
        ("polylineto16", 50000, 40, "strokefill"),
        ("polylineto16", 200000, 40, "strokefill"),
        ("polylineto16", 100000, 400, "stroke"),
        ("polybezierto16", 60000, 40, "strokefill"),
        ("polylineto16", 100000, 1, "fill"),
        ("polygon16", 100000, 40, "none"),
        ("polyline16", 100000, 200, "none"),
        ("polypolygon16", 100000, 20, "none"),
    ]:
        pts = _points16(count * scale, side, count + pen)
        count *= scale
        recs = _pen(pen)
        if kind in ("polylineto16", "polybezierto16"):
            code = 89 if kind == "polylineto16" else 88
            recs += _emr(59) + _emr(27, struct.pack("<ii", 0, 0))
            recs += _emr(code, struct.pack("<iiiiI", 0, 0, side, side, count) + pts)
            recs += _emr(60)
            recs += _emr({"strokefill": 63, "stroke": 64, "fill": 62}[op], struct.pack("<iiii", 0, 0, side, side))
        elif kind == "polypolygon16":
            polys = count // 100
            recs += _emr(91, struct.pack("<iiiiII", 0, 0, side, side, polys, count) +
                         struct.pack("<%dI" % polys, *([100] * polys)) + pts)
        else:
            code = 86 if kind == "polygon16" else 87
            recs += _emr(code, struct.pack("<iiiiI", 0, 0, side, side, count) + pts)
        yield f"emf-{side}sq-{kind}-{count // 1000}kpts-pen{pen}-{op}.emf", emf(frame, frame, recs)
    # The same path in a huge frame.
    n = 20000 * scale
    pts = _points16(n, 30000, 7)
    recs = _pen(40) + _emr(59) + _emr(27, struct.pack("<ii", 0, 0))
    recs += _emr(89, struct.pack("<iiiiI", 0, 0, 30000, 30000, n) + pts) + _emr(60)
    recs += _emr(63, struct.pack("<iiii", 0, 0, 30000, 30000))
    yield f"emf-frame-8000x8000mm-path-{n // 1000}kpts.emf", emf(8000, 8000, recs)
    # Letters of huge fonts (an earlier round's class), by font height and
    # letter count.
    for height, chars in [(20000, 4 * scale), (200000, 4 * scale), (3000, 2000 * scale), (60000, 200 * scale)]:
        recs = _font(height) + _text(chars)
        yield f"emf-1000sq-text-{chars}letters-font{height}.emf", emf(frame, frame, recs)
    # Many records of a few hundred long edges each under a wide pen.
    recs = _pen(400) + b"".join(_emr(86, struct.pack("<iiiiI", 0, 0, side, side, 200) + _points16(200, side, k + 1))
                                for k in range(2000 * scale))
    yield f"emf-1000sq-{2000 * scale}records-polygon16-200pts-pen400.emf", emf(frame, frame, recs)
    # Many small records.
    recs = _pen(10) + b"".join(_emr(54, struct.pack("<ii", (k * 7) % 1000, (k * 13) % 1000))
                               for k in range(30000 * scale))
    yield f"emf-1000sq-{30000 * scale}-lineto.emf", emf(frame, frame, recs)
    # WMF: placeable header with a huge box, and long polylines (a record
    # holds at most 32767 points: more of them at a larger scale).
    for box, polylines, count, pen in [(32000, 0, 0, 1), (32000, 1, 32000, 40), (2000, 8, 30000, 60),
                                       (2000, 40, 4000, 1)]:
        yield (f"wmf-{box}box-{polylines * scale}x{count}pts-pen{pen}.wmf",
               wmf(box, polylines * scale, count, pen, distinct=polylines))
    # Long polylines and polygons under a wide pen, their points mostly off
    # the picture (or on a tiny one), by record count, pen width and join:
    # few of their edges cross the rows drawn, yet the stroker works on
    # every element.
    for box, spread, polylines, count, pen, join in [(2000, 1, 6, 30000, 60, "round"),
                                                     (2000, 1, 6, 32000, 600, "round"),
                                                     (2000, 16, 60, 30000, 60, "bevel"),
                                                     (160, 200, 500, 30000, 5, "round"),
                                                     (160, 200, 300, 30000, 50, "miter")]:
        style = {"round": 0, "bevel": 0x1000, "miter": 0x2000}[join]
        yield (f"wmf-{box}box-spread{spread}-{polylines * scale}x{count}pts-pen{pen}-{join}.wmf",
               wmf(box, polylines * scale, count, pen, spread, style, distinct=polylines))


def gen_metafile_dense(scale=1):
    """Fills and outlines of long crossing edges, neighbours of the long
    paths above: a path of 20,000 to 80,000 points filled in a frame drawn
    at the largest size, and more, longer or wider polylines than the WMF
    class draws, up to where the load's processor limit ends the drawing.
    At a larger scale that many times the points or polylines."""
    for n in (40000 * scale, 80000 * scale):
        pts = _points16(n, 30000, 7)
        path = _emr(59) + _emr(27, struct.pack("<ii", 0, 0))
        path += _emr(89, struct.pack("<iiiiI", 0, 0, 30000, 30000, n) + pts) + _emr(60)
        for pen, op in [(40, 63), (400, 64)]:
            recs = _pen(pen) + path + _emr(op, struct.pack("<iiii", 0, 0, 30000, 30000))
            name = {63: "strokefill", 64: "stroke"}[op]
            yield f"emf-frame-8000x8000mm-path-{n // 1000}kpts-pen{pen}-{name}.emf", emf(8000, 8000, recs)
    for polylines, count, pen in [(16, 30000, 60), (32, 30000, 60), (64, 8000, 60), (8, 30000, 600),
                                  (8, 32000, 200)]:
        yield (f"wmf-2000box-{polylines * scale}x{count}pts-pen{pen}.wmf",
               wmf(2000, polylines * scale, count, pen, distinct=polylines))


def wmf_zigzag(box, polylines, count, pen, style):
    """Polylines whose edges run across the whole box and back, a row of
    the box lower every second point: few rows and elements, but long
    edges, which a dashed pen cuts into many dashes."""
    recs = _wmr(0x02FA, struct.pack("<HhhI", style, pen, 0, 0xFF)) + _wmr(0x012D, struct.pack("<H", 0))
    pts = b"".join(struct.pack("<hh", box if i % 2 else 0, (i // 2) % box) for i in range(count))
    recs += _wmr(0x0325, struct.pack("<h", count) + pts) * polylines
    return _wmf_records(box, recs, inch=1, objects=1)


def gen_metafile_dashes(scale=1):
    """Wide dashed pens (dash, dot, dash-dot; round, bevel and flat ends)
    on long edges: zigzags across the picture, and the scattered polylines
    of the WMF class with a dashed pen. At a larger scale that many times
    the polylines."""
    styles = {"dash": 1, "dot": 2, "dashdot": 3, "dash-flat": 0x201, "dash-bevel": 0x1001}
    for box, polylines, count, pen, kind in [(2000, 1, 100, 2, "dash"), (2000, 1, 300, 2, "dash"),
                                             (2000, 8, 300, 2, "dash"), (2000, 4, 300, 3, "dot"),
                                             (2000, 16, 300, 2, "dashdot"), (2000, 1, 30000, 2, "dash"),
                                             (8000, 2, 30000, 3, "dash-flat"), (2000, 2, 1000, 2, "dash-bevel")]:
        polylines *= scale
        yield (f"wmf-{box}box-zigzag-{polylines}x{count}pts-pen{pen}-{kind}.wmf",
               wmf_zigzag(box, polylines, count, pen, styles[kind]))
    for box, spread, polylines, count, pen, kind in [(160, 200, 300, 30000, 5, "dash"),
                                                     (2000, 16, 60, 30000, 3, "dot"),
                                                     (2000, 1, 6, 30000, 2, "dash")]:
        yield (f"wmf-{box}box-spread{spread}-{polylines * scale}x{count}pts-pen{pen}-{kind}.wmf",
               wmf(box, polylines * scale, count, pen, spread, styles[kind], distinct=polylines))


def _wmr(func, words=b""):
    return struct.pack("<IH", 3 + len(words) // 2, func) + words


def _scattered16(count, side, seed):
    out = bytearray()
    x = seed
    for _ in range(2 * count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<h", (x >> 8) % side)
    return bytes(out)


def wmf(box, polylines, count, pen, spread=1, style=0, distinct=None):
    """Polylines and polygons in turn, their points over `spread` times the
    box; after the first `distinct` of them (all by default) the same
    points again."""
    distinct = distinct or polylines
    points = {}
    recs = [_wmr(0x02FA, struct.pack("<HhhI", style, pen, 0, 0xFF)), _wmr(0x012D, struct.pack("<H", 0))]
    for k in range(polylines):
        seed = k % distinct + 1
        if seed not in points:
            points[seed] = (_points16(count, box, seed) if spread == 1
                            else _scattered16(count, min(32000, box * spread), seed))
        recs.append(_wmr(0x0325 if k % 2 == 0 else 0x0324, struct.pack("<h", count) + points[seed]))
    return _wmf_records(box, b"".join(recs), inch=1, objects=1)


def _flat_jpeg(width, height):
    """A sequential grey JPEG of width x height whose scan codes every
    block blank (two bits a block): a real picture, as small as one can be."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    return jpeg(width, height, "gray", progressive=False, scan_bytes=(blocks * 2 + 7) // 8)


def _dib_header(w, h, compression, size):
    return struct.pack("<IiiHHIIiiII", 40, w, h, 1, 0, compression, size, 0, 0, 0, 0)


def _emf_picture_record(kind, header, data, side):
    """A record of `kind` carrying header + data, drawn over (0, 0, side, side)."""
    n = len(data)
    data += b"\0" * (-n % 4)  # records are whole words
    if kind == "brush":  # CREATEDIBPATTERNBRUSHPT, selected, and a rectangle filled with it
        rec = _emr(94, struct.pack("<IIIIII", 1, 0, 32, 40, 72, n) + header + data)
        return rec + _emr(37, struct.pack("<I", 1)) + _emr(43, struct.pack("<iiii", 0, 0, side, side))
    if kind == "stretchdibits":
        fields = struct.pack("<iiiiiiiiiiIIIIIIii", 0, 0, side, side, 0, 0, 0, 0, side, side, 80, 40, 120, n, 0,
                             0x00CC0020, side, side)
        return _emr(81, fields + header + data)
    if kind == "setdibitstodevice":
        fields = struct.pack("<iiiiiiiiiiIIIIIII", 0, 0, side, side, 0, 0, 0, 0, side, side, 76, 40, 116, n, 0, 0,
                             side)
        return _emr(80, fields + header + data)
    xform = struct.pack("<ffffff", 1, 0, 0, 1, 0, 0)
    if kind in ("bitblt", "stretchblt", "alphablend", "transparentblt"):
        code, rop = {"bitblt": (76, 0x00CC0020), "stretchblt": (77, 0x00CC0020), "alphablend": (114, 0x01FF0000),
                     "transparentblt": (116, 0x00FFFFFF)}[kind]
        fixed = 100 if code == 76 else 108
        fields = struct.pack("<iiiiiiiIii", 0, 0, side, side, 0, 0, side, side, rop, 0) + struct.pack("<i", 0) + xform
        fields += struct.pack("<IIIIII", 0, 0, fixed, 40, fixed + 40, n)
        if code != 76:
            fields += struct.pack("<ii", side, side)
        return _emr(code, fields + header + data)
    if kind == "maskblt":  # no mask; the player leaves it alone
        fields = struct.pack("<iiiiiiiIii", 0, 0, side, side, 0, 0, side, side, 0x00CC0020, 0) + struct.pack("<i", 0)
        fields += xform + struct.pack("<IIIIII", 0, 0, 128, 40, 168, n) + struct.pack("<iiIIIIII", 0, 0, 0, 0, 0, 0, 0, 0)
        return _emr(78, fields + header + data)
    if kind == "plgblt":
        fields = struct.pack("<iiii", 0, 0, side, side) + struct.pack("<iiiiii", 0, 0, side, 0, 0, side)
        fields += struct.pack("<iiii", 0, 0, side, side) + xform + struct.pack("<IIIIII", 0, 0, 140, 40, 180, n)
        fields += struct.pack("<iiIIIIII", 0, 0, 0, 0, 0, 0, 0, 0)
        return _emr(79, fields + header + data)
    raise ValueError(kind)


def _wmf_records(box, recs, inch=96, objects=4):
    """A placeable WMF of a `box` units square (`inch` units an inch):
    window origin and extent, `recs`, the end record."""
    body = _wmr(0x020B, struct.pack("<hh", 0, 0)) + _wmr(0x020C, struct.pack("<hh", box, box)) + recs + _wmr(0x0000)
    largest, at = 3, 0
    while at < len(body):
        words = struct.unpack_from("<I", body, at)[0]
        largest = max(largest, words)
        at += 2 * words
    header = struct.pack("<HHHIHIH", 1, 9, 0x300, (18 + len(body)) // 2, objects, largest, 0)
    placeable = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, box, box, inch, 0)
    check = 0
    for (word,) in struct.iter_unpack("<H", placeable[:20]):
        check ^= word
    return placeable + struct.pack("<H", check) + header + body


def _wmf_picture_record(kind, header, data, side):
    dib = header + data
    if len(dib) % 2:
        dib += b"\0"
    if kind == "brush":  # DIBCREATEPATTERNBRUSH into slot 0, selected, and a rectangle
        return (_wmr(0x0142, struct.pack("<HH", 5, 0) + dib) + _wmr(0x012D, struct.pack("<H", 0)) +
                _wmr(0x041B, struct.pack("<hhhh", side, side, 0, 0)))
    # STRETCHDIB: raster operation, usage, source and destination boxes
    return _wmr(0x0F43, struct.pack("<IHhhhhhhhh", 0x00CC0020, 0, side, side, 0, 0, side, side, 0, 0) + dib)


def gen_metafile_pictures(scale=1):
    """Bitmap records whose bits are a whole JPEG (BI_JPEG) or PNG (BI_PNG):
    pattern brushes, the blits and the DIB records, EMF and WMF, pictures
    of one tiny scan or of blank rows, flat real ones, many at once, and DIB
    headers that lie about the picture's size. At a larger scale every file
    has that many times the records."""
    frame = 100  # millimetres: a picture of 378 x 378
    side = 378
    prog = {n: jpeg(n, n, "444", True, 16) for n in (3000, 5600, 20000, 65000)}

    def emf_of(kind, picture, count, header_side=None, compression=4, header_h=None):
        w = header_side or picture[1]
        h = header_h if header_h is not None else w
        header = _dib_header(w, h, compression, len(picture[0]))
        return emf(frame, frame, b"".join(_emf_picture_record(kind, header, picture[0], side) for _ in range(count * scale)))

    # The finding's class and its sizes and counts.
    for n, count in [(5600, 8), (3000, 64), (20000, 4), (65000, 2), (5600, 1)]:
        yield f"emf-{count * scale}brushes-bijpeg-prog{n}sq.emf", emf_of("brush", (prog[n], n), count)
    # Every record that carries a bitmap, with that picture.
    for kind in ("stretchdibits", "setdibitstodevice", "bitblt", "stretchblt", "alphablend", "transparentblt",
                 "maskblt", "plgblt"):
        yield f"emf-{8 * scale}{kind}-bijpeg-prog5600sq.emf", emf_of(kind, (prog[5600], 5600), 8)
    # Real flat pictures, as large as their data lets them be: the bound on
    # what one drawing decodes, and a brush's picture held while it lives.
    for n, count, kind in [(5600, 8, "brush"), (4000, 16, "stretchdibits"), (8000, 4, "bitblt"),
                           (16000, 1, "brush")]:
        flat = _flat_jpeg(n, n)
        yield f"emf-{count * scale}{kind}-bijpeg-flat{n}sq-{len(flat) * count * scale >> 10}KB.emf", emf_of(kind, (flat, n), count)
    # PNG: rows of a few bytes of an unfinished stream, and blank rows.
    tiny = _unfinished_deflate(b"\0" * 8)
    for n, depth, colour, count in [(8000, 8, 6, 8), (20000, 1, 0, 4), (4000, 16, 2, 16)]:
        picture = png(n, n, depth, colour, 0, tiny)
        yield f"emf-{count * scale}brushes-bipng-{depth}bit-c{colour}-{n}sq-tiny.emf", emf_of("brush", (picture, n), count, compression=5)
    for n, colour, count, kind in [(6000, 6, 4, "brush"), (3000, 2, 32, "stretchdibits")]:
        row = b"\0" * (n * (4 if colour == 6 else 3) + 1)
        picture = png(n, n, 8, colour, 0, zlib.compress(row * n, 9))
        yield f"emf-{count * scale}{kind}-bipng-c{colour}-{n}sq-zero-rows.emf", emf_of(kind, (picture, n), count, compression=5)
    # DIB headers that lie: smaller than the picture, far larger, none.
    small = _flat_jpeg(2000, 2000)
    for hw, hh, label in [(16, 16, "16sq"), (65535, 65535, "65535sq"), (0, 0, "0sq"), (2000, -2000, "topdown"),
                          (-2000, 2000, "negwidth")]:
        yield (f"emf-{8 * scale}brushes-bijpeg-flat2000sq-header{label}.emf",
               emf_of("brush", (small, 2000), 8, header_side=hw, header_h=hh))
    yield f"emf-{8 * scale}brushes-bipng-header-says-jpeg.emf", emf_of("brush", (png(2000, 2000, 8, 2, 0, tiny), 2000), 8)
    # WMF: the pattern brush and STRETCHDIB records.
    for kind in ("brush", "stretchdib"):
        header = _dib_header(5600, 5600, 4, len(prog[5600]))
        recs = b"".join(_wmf_picture_record(kind, header, prog[5600], 2000) for _ in range(8 * scale))
        yield f"wmf-{8 * scale}{kind}-bijpeg-prog5600sq.wmf", _wmf_records(2000, recs)
        flat = _flat_jpeg(5600, 5600)
        header = _dib_header(5600, 5600, 4, len(flat))
        recs = b"".join(_wmf_picture_record(kind, header, flat, 2000) for _ in range(4 * scale))
        yield f"wmf-{4 * scale}{kind}-bijpeg-flat5600sq.wmf", _wmf_records(2000, recs)


def _region(rects):
    """RGNDATA: its header (size, type, count, bytes, bounds) and the rectangles."""
    body = b"".join(struct.pack("<iiii", *r) for r in rects)
    right = max((r[2] for r in rects), default=0)
    bottom = max((r[3] for r in rects), default=0)
    return struct.pack("<IIII", 32, 1, len(rects), len(body)) + struct.pack("<iiii", 0, 0, right, bottom) + body


def _grid_bars(bars, side):
    """`bars` rows and `bars` columns of bars across a square of `side`, every
    row crossing every column."""
    step = side // bars
    return ([(0, k * step, side, k * step + step // 2) for k in range(bars)] +
            [(k * step, 0, k * step + step // 2, side) for k in range(bars)])


def _comb(teeth, side):
    """A comb of `teeth` teeth from the bottom edge of a square of `side`:
    a path's points, 16-bit."""
    step = side // teeth
    pts = [(0, side - 1)]
    for k in range(teeth):
        x = k * step
        pts += [(x, 0), (x + step // 2, 0), (x + step // 2, side - 1), (x + step, side - 1)]
    return pts


_BIG = 2167  # millimetres: a frame drawn at the largest size, some 8,000 pixels a side
_BIG_SIDE = 8190  # its reference-device pixels


def gen_metafile_clips(scale=1):
    """Clips that cost Qt more than the shapes under them: a clip region of
    bars that cross (united by Qt's path arithmetic it took a minute), a
    comb clip path laid again for each of many small records, and WMF clip
    rectangles excluded one by one. `scale` multiplies the bars, the records
    and the rectangles."""
    side = _BIG_SIDE
    rect = _emr(43, struct.pack("<iiii", 10, 10, side - 10, side - 10))
    for bars in (256 * scale, 512 * scale):
        bars = min(bars, 2048)
        rgn = _region(_grid_bars(bars, side))
        recs = _emr(75, struct.pack("<II", len(rgn), 5) + rgn) + rect
        yield f"emf-clip-grid-{bars}bars-rect.emf", emf(_BIG, _BIG, recs)
    for teeth, pixels in [(63, 1000 * scale), (250, 250 * scale)]:
        pts = _comb(teeth, side)
        path = _emr(59) + _emr(27, struct.pack("<ii", *pts[0]))
        path += _emr(89, struct.pack("<iiiiI", 0, 0, side, side, len(pts) - 1) +
                     b"".join(struct.pack("<hh", *q) for q in pts[1:]))
        path += _emr(61) + _emr(60) + _emr(67, struct.pack("<I", 5))
        dots = b"".join(_emr(15, struct.pack("<iiI", (k * 4111) % side, (k * 6151) % side, 0xFF)) for k in range(pixels))
        yield f"emf-clip-comb{teeth}-{pixels}-setpixel.emf", emf(_BIG, _BIG, path + dots)
        # The same comb under rectangles that each cover the picture.
        fills = b"".join(rect for _ in range(pixels // 10))
        yield f"emf-clip-comb{teeth}-{pixels // 10}-rectangles.emf", emf(_BIG, _BIG, path + fills)
    box = 8000
    for count, func, name in [(2000 * scale, 0x0415, "exclude"), (2000 * scale, 0x0416, "intersect")]:
        recs = b""
        for k in range(count):
            x, y = (k * 4111) % (box - 40), (k * 6151) % (box - 40)
            if func == 0x0416:  # nested, each a little smaller than the last
                x, y = k % (box // 2 - 1), k % (box // 2 - 1)
                recs += _wmr(func, struct.pack("<hhhh", box - y, box - x, y, x))
            else:
                recs += _wmr(func, struct.pack("<hhhh", y + 20, x + 20, y, x))
            if k % 16 == 15:
                recs += _wmr(0x041F, struct.pack("<Ihh", 0xFF, y + 30, x + 30))  # SETPIXEL
        recs += _wmr(0x041B, struct.pack("<hhhh", box - 1, box - 1, 1, 1))
        yield f"wmf-clip-{count}-{name}cliprect.wmf", _wmf_records(box, recs)


def gen_metafile_text(scale=1):
    """Text records of thousands of letters at large sizes, with and without
    their advances. `scale` multiplies the letters."""
    frame = 1000 / 3.78
    for height, chars in [(3000, 8000 * scale), (600, 8000 * scale), (100, 20000 * scale), (3000, 2000 * scale)]:
        recs = _font(height) + _text(chars)
        yield f"emf-1000sq-text-{chars}letters-font{height}-advances.emf", emf(frame, frame, recs)
    for height, chars in [(3000, 8000 * scale), (400, 8000 * scale)]:
        recs = _font(height) + _text(chars, advances=False)
        yield f"emf-1000sq-text-{chars}letters-font{height}.emf", emf(frame, frame, recs)
    # The same letters in a frame drawn at the largest size.
    recs = _font(20000) + _text(4000 * scale)
    yield f"emf-frame-2167mm-text-{4000 * scale}letters-font20000.emf", emf(_BIG, _BIG, recs)


def gen_metafile_regions(scale=1):
    """Region fills (FILLRGN, PAINTRGN) of thousands of rectangles that each
    cover most of the picture. `scale` multiplies the records."""
    side = _BIG_SIDE
    brush = _emr(39, struct.pack("<IIII", 1, 0, 0x00FF00, 0)) + _emr(37, struct.pack("<I", 1))
    for records, per, kind in [(16 * scale, 4000, "fillrgn"), (16 * scale, 4000, "paintrgn"),
                               (256 * scale, 16, "paintrgn")]:
        rects = [(k % 64, k % 64, side - k % 64, side - k % 64) for k in range(per)]
        rgn = _region(rects)
        if kind == "fillrgn":
            rec = _emr(71, struct.pack("<iiiiII", 0, 0, side, side, len(rgn), 1) + rgn)
        else:
            rec = _emr(74, struct.pack("<iiiiI", 0, 0, side, side, len(rgn)) + rgn)
        yield f"emf-{records}{kind}-{per}rects.emf", emf(_BIG, _BIG, brush + rec * records)


def gen_metafile_bitmaps(scale=1):
    """Bitmaps of one pixel stretched over the whole picture, many of them,
    picked pixel by pixel and smoothed (HALFTONE). `scale` multiplies the
    records."""
    side = _BIG_SIDE
    header = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0)
    for count, mode in [(500 * scale, 3), (500 * scale, 4), (2000 * scale, 3)]:
        fields = struct.pack("<iiiiiiiiiiIIIIIIii", 0, 0, side, side, 0, 0, 0, 0, 1, 1, 80, 40, 120, 4, 0,
                             0x00CC0020, side, side)
        rec = _emr(81, fields + header + b"\x40\x80\xC0\x00")
        name = {3: "picked", 4: "smoothed"}[mode]
        recs = _emr(21, struct.pack("<I", mode)) + rec * count
        yield f"emf-{count}stretchdibits-1x1-{name}.emf", emf(_BIG, _BIG, recs)


# ---------------------------------------------------------------------------
# PSD


def psd(w, h, layers, channels, layer_w, layer_h, merged=True):
    """An RGB PSD with `layers` layers of layer_w x layer_h, each channel
    run-length coded in runs of 128 (two bytes a run): every layer is
    justified by its own data at the format's run-length ratio."""
    def rle_channel(cw, ch, rows=1):
        row = b"\x81\x40" * (cw // 128) + (bytes([257 - cw % 128, 0x40]) if cw % 128 else b"")
        return struct.pack(">H", 1) + struct.pack(">H", len(row)) * ch * rows + row * ch * rows

    chan = rle_channel(layer_w, layer_h)
    ids = [-1, 0, 1, 2][:channels] if channels == 4 else list(range(channels))
    records = []
    for k in range(layers):
        records.append(struct.pack(">iiiiH", 0, 0, layer_h, layer_w, len(ids)))
        records += [struct.pack(">hI", cid, len(chan)) for cid in ids]
        name = b"\x03L%02d" % (k % 100)
        records.append(b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", 8 + len(name)) + b"\0" * 8 + name)
    info = struct.pack(">h", layers) + b"".join(records) + chan * len(ids) * layers
    info += b"\0" * (len(info) & 1)
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    out = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3) + struct.pack(">II", 0, 0)
    out += struct.pack(">I", len(section)) + section
    if merged:
        out += rle_channel(w, h, 3)
    return out


def gen_psd(scale=1):
    """Layers of one channel each: every layer's picture (three samples a
    pixel) is some 190 times its data. The small ones are fuzz seeds. At a
    larger scale that many times the layers; the merged picture cut short
    is refused on its size and stays as it is."""
    for w, layers, channels, lw in [
        (4000, 12, 1, 4000),
        (2000, 48, 1, 2000),
        (1000, 190, 1, 1000),
        (2000, 12, 4, 2000),
        (256, 8, 1, 256),
        (512, 40, 1, 128),
    ]:
        layers *= scale
        blob = psd(w, w, layers, channels, lw, lw)
        yield f"psd-{w}sq-{layers}layers-{channels}ch-{lw}sq-rle-{len(blob) >> 10}KB.psd", blob
    # A merged picture at the format's largest size over a few bytes.
    out = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 30000, 30000, 8, 3) + struct.pack(">III", 0, 0, 0)
    out += struct.pack(">H", 1) + struct.pack(">H", 2) * 90000 + b"\x81\x00" * 1024
    yield "psd-30000sq-merged-rle-cut.psd", out


# ---------------------------------------------------------------------------
# BMP (an earlier round's class)


def bmp_rle(w, h, bits, payload_len):
    code = b"\x00\x02\xff\xff" * (payload_len // 4)  # deltas: skip, paint nothing
    colours = 1 << bits
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 1 if bits == 8 else 2, len(code), 2835, 2835, colours, 0)
    palette = b"".join(bytes([i & 255, (i * 3) & 255, 0, 0]) for i in range(colours))
    off = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", off + len(code), 0, 0, off) + info + palette + code


def gen_bmp(scale=1):
    """Run-length pictures of deltas that paint nothing; at a larger scale
    that many times the deltas."""
    for w, h, bits in [(10000, 10000, 8), (20000, 20000, 8), (16000, 16000, 4), (60000, 3000, 8)]:
        yield f"bmp-rle{bits}-{w}x{h}-deltas-{100 * scale}KB.bmp", bmp_rle(w, h, bits, (100 << 10) * scale)


# ---------------------------------------------------------------------------
# AVI of motion JPEG; old-style JPEG and JPEGTables in TIFF


def avi(streams):
    """An AVI of video streams, each (compression, width, height, bit count,
    palette, frames): compression a tag (b"MJPG") or a number (1: RLE8), the
    palette 4 bytes an entry after the bitmap header. 25 frames a second, an
    index of key frames; the main header states the first stream's size."""

    def chunk(tag, data):
        return tag + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")

    first = streams[0]
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, len(first[5]), 0, len(streams), 0, first[1], first[2], 0, 0, 0, 0)
    hdrl = b"hdrl" + chunk(b"avih", avih)
    movi, index = b"movi", b""
    for k, (compression, w, h, bits, palette, frames) in enumerate(streams):
        tag = compression if isinstance(compression, bytes) else struct.pack("<I", compression)
        strh = b"vids" + tag + struct.pack("<10I", 0, 0, 0, 1, 25, 0, len(frames), 0, 0xFFFFFFFF, 0)
        strh += struct.pack("<4H", 0, 0, w & 0xFFFF, h & 0xFFFF)
        strf = struct.pack("<IiiHH", 40, w, h, 1, bits) + tag + struct.pack("<5I", 0, 0, 0, len(palette) // 4, 0)
        hdrl += chunk(b"LIST", b"strl" + chunk(b"strh", strh) + chunk(b"strf", strf + palette))
        cid = b"%02ddc" % (k % 100)
        for f in frames:
            index += cid + struct.pack("<III", 0x10, len(movi), len(f))
            movi += chunk(cid, f)
    body = b"AVI " + chunk(b"LIST", hdrl) + chunk(b"LIST", movi) + chunk(b"idx1", index)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def avi_mjpeg(frames, stated_w, stated_h):
    """An AVI whose headers state frames of stated_w x stated_h and whose
    frames are the given JPEGs, with an index."""
    return avi([(b"MJPG", stated_w, stated_h, 24, b"", frames)])


# Palette entry i: red 4i, green 255 - 4i (as the video tests colour frame i).
_NUMBER_PALETTE = b"".join(bytes([0, (255 - 4 * i) & 255, (4 * i) & 255, 0]) for i in range(256))


def rle8_frame(w, h, entry):
    """An MS RLE frame of w x h pixels of palette entry `entry`."""
    row = b"".join(bytes([min(255, w - x), entry]) for x in range(0, w, 255)) + b"\0\0"
    return row * h + b"\0\1"


def zmbv_key_frame(w, h, entry, pixel_bytes=None):
    """A ZMBV key frame of 8-bit pixels of palette entry `entry`: deflated
    palette and pixels (w x h of them, or `pixel_bytes`)."""
    palette = b"".join(bytes([(4 * i) & 255, (255 - 4 * i) & 255, 0]) for i in range(256))
    n = w * h if pixel_bytes is None else pixel_bytes
    z = zlib.compressobj(9)
    block = bytes([entry]) * min(n, 1 << 20)
    data = [z.compress(palette)]
    for left in range(n, 0, -len(block)):
        data.append(z.compress(block[:min(left, len(block))]))
    data.append(z.flush())
    return bytes([1, 0, 1, 1, 4, 8, 8]) + b"".join(data)


def gen_avi_mjpeg(scale=1):
    """AVI containers whose motion-JPEG frames claim far more than their
    stream header states or their bytes can fill: progressive frames of one
    tiny scan, progressive ones padded past the size rule, baseline ones of
    just enough bytes, many scans, and a lying frame after a good one. At a
    larger scale every file has that many times the frames."""
    for w, h, layout, prog, size, stated in [
        (8000, 8000, "444", True, 0, (8000, 8000)),
        (8000, 8000, "444", True, 0, (16, 16)),
        (8000, 8000, "420", True, 0, (640, 480)),
        (16000, 4000, "gray", True, 0, (16, 16)),
        (65000, 900, "444", True, 0, (65000, 900)),
        (6000, 6000, "444", True, 100 << 10, (6000, 6000)),
        (8000, 8000, "420", True, 100 << 10, (8000, 8000)),
        (8000, 8000, "444", False, 64 << 10, (8000, 8000)),
        (8000, 8000, "420", False, 64 << 10, (16, 16)),
        (7680, 4320, "422", False, 64 << 10, (7680, 4320)),
        (4000, 4000, "gray", False, 16 << 10, (4000, 4000)),
    ]:
        kind = "prog" if prog else "base"
        frame = jpeg(w, h, layout, prog, size=size)
        yield (f"avi-mjpeg-{kind}{layout}-{w}x{h}-stated{stated[0]}x{stated[1]}-{len(frame) >> 10}KB.avi",
               avi_mjpeg([frame] * scale, *stated))
    # Baseline frames of 8000 x 8000 whose every block is coded: valid, and
    # as large as a frame may be.
    for layout, blocks in (("444", 3 * 1000 * 1000), ("420", 1500 * 1000)):
        frame = jpeg(8000, 8000, layout, False, scan_bytes=blocks // 4 + 1000)
        yield (f"avi-mjpeg-base{layout}-8000sq-fullscan-{len(frame) >> 10}KB.avi",
               avi_mjpeg([frame] * scale, 8000, 8000))
    for scans in (200, 2000):
        frame = jpeg(2000, 2000, "444", True, scan_bytes=2000, ac_scans=scans, size=64 << 10)
        yield f"avi-mjpeg-prog444-2000sq-{scans}scans.avi", avi_mjpeg([frame] * scale, 2000, 2000)
    good = jpeg(64, 48, "444", True, scan_bytes=64)
    for count in (2 * scale, 16 * scale):
        frames = [good] + [jpeg(8000, 8000, "444", True)] * (count - 1)
        yield f"avi-mjpeg-{count}frames-good-then-prog8000sq.avi", avi_mjpeg(frames, 64, 48)


# Tags of the codings the editor decodes, as an AVI names them, and of some
# it refuses by name (Indeo, Windows Media 9, VP6, TechSmith, PNG, AV1).
_AVI_READ_TAGS = [b"MJPG", 0, 1, b"CRAM", b"cvid", b"ZMBV", b"HFYU", b"FFV1", b"dvsd", b"XVID", b"DIV3", b"MP42",
                  b"H264", b"WMV2"]
_AVI_REFUSED_TAGS = [b"IV50", b"IV32", b"WMV3", b"VP6F", b"tscc", b"MPNG", b"AV01"]


def _tag_name(tag):
    return {0: "dib", 1: "rle8"}[tag] if isinstance(tag, int) else tag.decode().strip().lower()


def gen_avi_codecs(scale=1):
    """AVI streams of every coding read and of codings refused, whose
    headers claim frames of 7,800 x 7,800 in 4 x scale streams, with no
    frame or a few bytes of one each; ZMBV that claims as much with data
    for every pixel (scale frames of it); and many small streams of MS RLE
    and ZMBV (64 x scale and 16 x scale), each with a frame of its own."""
    n = 4 * scale
    for tag in _AVI_READ_TAGS + _AVI_REFUSED_TAGS:
        bits = 8 if tag == 1 else 32
        palette = _NUMBER_PALETTE if tag == 1 else b""
        yield (f"avi-codecs-{_tag_name(tag)}-7800sq-{n}streams-nodata.avi",
               avi([(tag, 7800, 7800, bits, palette, [])] * n))
        yield (f"avi-codecs-{_tag_name(tag)}-7800sq-{n}streams-64B.avi",
               avi([(tag, 7800, 7800, bits, palette, [bytes(range(64))])] * n))
    frame = zmbv_key_frame(7800, 7800, 5)
    yield (f"avi-codecs-zmbv-7800sq-everypixel-{scale}frames-{(len(frame) * scale) >> 10}KB.avi",
           avi([(b"ZMBV", 7800, 7800, 8, b"", [frame] * scale)]))
    rle = [(1, 320, 240, 8, _NUMBER_PALETTE, [rle8_frame(320, 240, k & 255)]) for k in range(64 * scale)]
    yield f"avi-codecs-rle8-320x240-{64 * scale}streams.avi", avi(rle)
    rle = [(1, 4000, 4000, 8, _NUMBER_PALETTE, [rle8_frame(64, 64, k & 255)]) for k in range(64 * scale)]
    yield f"avi-codecs-rle8-4000sq-{64 * scale}streams-small-frames.avi", avi(rle)
    zmbv = [(b"ZMBV", 1024, 1024, 8, b"", [zmbv_key_frame(1024, 1024, k & 255)]) for k in range(16 * scale)]
    yield f"avi-codecs-zmbv-1024sq-{16 * scale}streams.avi", avi(zmbv)


def gen_avi_mj2c(scale=1):
    """AVI streams of JPEG 2000 frames (MJ2C): code streams and JP2 files
    whose headers set a decoder up for far more than their bytes, scale
    frames of each."""
    frames = [
        ("2000sq-cblk1", j2k_coded(2000, 2000, 1, None, 5, 4, [(0, 0)] + [(1, 1)] * 5)),
        ("7000sq-empty", j2k(7000, 7000)),
        ("7000sq-4tiles-16bit", j2k(7000, 7000, 3, 16, 3, 2, (3500, 3500))),
        ("7000sq-empty-jp2", j2k(7000, 7000, 1, jp2=True)),
        ("64sq-4096comps", j2k_coded(64, 64, 4096, levels=0, mct=1, body=bytes(4096))),
        # One component of a flat picture the reader takes on the file's
        # word (its samples within the free amount): a picture as large as
        # the editor's, which the worker must not hold beside it.
        ("8000sq-flat-1comp", j2k_coded(8000, 8000, 1, None, 5, 4)),
        ("16000x4000-flat-1comp", j2k_coded(16000, 4000, 1, None, 5, 4)),
    ]
    for name, frame in frames:
        yield f"avi-mj2c-{name}-{scale}frames.avi", avi([(b"MJ2C", 7000, 7000, 24, b"", [frame] * scale)])


class _Bits:
    """Bits of an H.264 syntax structure, written as the standard gives
    them: fixed-width fields and Exp-Golomb codes."""

    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
        return self

    def ue(self, v):
        v += 1
        return self.u(v.bit_length() - 1, 0).u(v.bit_length(), v)

    def se(self, v):
        return self.ue(2 * v - 1 if v > 0 else -2 * v)

    def rbsp(self):
        bits = self.bits + [1] + [0] * (-(len(self.bits) + 1) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def _nal(ref, kind, payload):
    """A NAL unit with its start code, bytes that would look like one
    escaped."""
    out, zeros = bytearray(), 0
    for b in payload:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return b"\0\0\0\1" + bytes([ref << 5 | kind]) + bytes(out)


def h264_flat(w, h, refs, intra, skipped):
    """An H.264 stream (baseline, CAVLC) of w x h gray frames: parameter
    sets and an IDR picture, `intra` more reference pictures coded whole
    (each macroblock predicted from its neighbours' mean, no residual: a
    byte a macroblock) and `skipped` reference pictures of nothing but
    skipped macroblocks (a dozen bytes each); the stream keeps `refs`
    reference frames. A list of packets, one a frame."""
    mbw, mbh = (w + 15) // 16, (h + 15) // 16
    crop = mbw * 16 != w or mbh * 16 != h
    sps = _Bits().u(8, 66).u(8, 0).u(8, 51).ue(0).ue(0).ue(2).ue(refs).u(1, 0).ue(mbw - 1).ue(mbh - 1).u(1, 1).u(1, 1)
    sps.u(1, int(crop))
    if crop:
        sps.ue(0).ue((mbw * 16 - w) // 2).ue(0).ue((mbh * 16 - h) // 2)
    sps.u(1, 0)
    pps = _Bits().ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(2, 0)

    def picture(number):
        b = _Bits().ue(0).ue(7).ue(0).u(4, number % 16)
        if number == 0:
            b.ue(0).u(1, 0).u(1, 0)  # idr_pic_id; no output of prior pictures, short-term
        else:
            b.u(1, 0)  # the sliding window
        b.se(0).ue(1)  # slice QP, no deblocking
        for _ in range(mbw * mbh):
            b.ue(3).ue(0).se(0).u(1, 1)  # I_16x16, DC prediction, no coefficients
        return _nal(3, 5 if number == 0 else 1, b.rbsp())

    frames = [_nal(3, 7, sps.rbsp()) + _nal(3, 8, pps.rbsp()) + picture(0)]
    frames += [picture(n) for n in range(1, intra + 1)]
    for n in range(intra + 1, intra + 1 + skipped):
        frames.append(_nal(2, 1, _Bits().ue(0).ue(5).ue(0).u(4, n % 16).u(3, 0).se(0).ue(1).ue(mbw * mbh).rbsp()))
    return frames


def avi_indexed(tag, w, h, frames, order, key_first_only):
    """An AVI of one video stream whose index lists the frames' chunks in
    `order` (frame numbers, any of them again and again), each entry a
    key frame, or the first alone."""

    def chunk(tag_, data):
        return tag_ + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")

    n = len(order)
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, n, 0, 1, 0, w, h, 0, 0, 0, 0)
    strh = b"vids" + tag + struct.pack("<10I", 0, 0, 0, 1, 25, 0, n, 0, 0xFFFFFFFF, 0) + struct.pack("<4H", 0, 0, w, h)
    strf = struct.pack("<IiiHH", 40, w, h, 1, 24) + tag + struct.pack("<5I", 0, 0, 0, 0, 0)
    hdrl = b"hdrl" + chunk(b"avih", avih) + chunk(b"LIST", b"strl" + chunk(b"strh", strh) + chunk(b"strf", strf))
    movi, at = b"movi", []
    for f in frames:
        at.append(len(movi))
        movi += chunk(b"00dc", f)
    index = b"".join(b"00dc" + struct.pack("<III", 0x10 if k == 0 or not key_first_only else 0, at[f], len(frames[f]))
                     for k, f in enumerate(order))
    body = b"AVI " + chunk(b"LIST", hdrl) + chunk(b"LIST", movi) + chunk(b"idx1", index)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def gen_avi_h264(scale=1):
    """H.264 in AVIs of a few bytes a frame to a few dozen KB a frame, of
    4096 x 2304 frames and larger: what each thread of a decoder keeps (a
    context and a picture in flight, 65 MB at that size) and the
    reference frames a stream asks for are weighed against the file's
    bytes. Intra pictures of 36 KB each, 8 x scale of them, reached from
    the first; and an index of 25,000 x scale entries over an intra and a
    skipped picture, its last entry asked."""
    for w, h, refs in [(4096, 2304, 1), (4096, 2304, 16), (8192, 4320, 4)]:
        frames = h264_flat(w, h, refs, 8 * scale - 1, 0)
        data = avi_indexed(b"H264", w, h, frames, list(range(len(frames))), True)
        yield f"avi-h264-{w}x{h}-refs{refs}-{len(frames)}intra-{len(data) >> 10}KB.avi", data
    frames = h264_flat(4096, 2304, 16, 0, 1)
    for key_first_only in (True, False):
        data = avi_indexed(b"H264", 4096, 2304, frames, [k % 2 for k in range(25000 * scale)], key_first_only)
        keys = "onekey" if key_first_only else "allkeys"
        yield f"avi-h264-4096x2304-{25000 * scale}entries-2frames-{keys}-{len(data) >> 10}KB.avi", data


def gen_avi_mjpeg_markers(scale=1):
    """Motion-JPEG packets of 50 KB x scale of markers in front of (or
    behind) a small JPEG: starts of image, frame headers of 1 x 1 pixels,
    scan headers, fill bytes, and starts of image each followed by the
    frame header of an 8000 x 8000 progressive JPEG."""
    small = jpeg(64, 48, "444", True, scan_bytes=64)
    n = 50 * 1024 * scale
    sof1 = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, 1, 1, 1) + b"\x01\x11\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    sof_huge = b"\xff\xd8\xff\xc2" + struct.pack(">HBHHB", 17, 8, 8000, 8000, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
    for name, run, before in [("soi", b"\xff\xd8", True), ("sof-1x1", sof1, True), ("sos", sos, False),
                              ("fill", b"\xff", True), ("soi-sof8000", sof_huge, False)]:
        runs = run * (n // len(run))
        packet = runs + small if before else small + runs
        yield f"avi-mjpeg-markers-{name}-{len(packet) >> 10}KB.avi", avi_mjpeg([packet], 64, 48)


def gen_tiff_oldjpeg(scale=1):
    """Old-style JPEG pages (compression 6) whose strips share a frame
    header far wider (or taller) than the page, and JPEG pages whose
    JPEGTables tag is large and whose tiles all sit at one offset with byte
    counts that differ. At a larger scale that many times the strips, the
    tiles and the tables."""
    for page_w, jpeg_w, strips, rows, layout, prog in [
        (16, 65000, 1, 16, "gray", True),
        (16, 65000, 64, 16, "gray", True),
        (16, 65000, 256, 8, "444", False),
        (16, 20000, 512, 16, "420", True),
        (64, 65000, 128, 64, "444", True),
        (300, 4000, 1000, 8, "gray", False),
    ]:
        photometric, spp = _photometric(layout)
        strips *= scale
        j = jpeg(jpeg_w, rows, layout, prog, scan_bytes=max(16, jpeg_w * rows // 1000))
        sos = j.index(b"\xff\xda")
        header, scan = j[:sos], j[sos:]
        scan_head = struct.unpack(">H", scan[2:4])[0] + 2
        at = 8 + len(header)
        offsets = [at] + [at + scan_head] * (strips - 1)
        counts = [len(scan)] + [len(scan) - scan_head] * (strips - 1)
        entries = [
            (256, 4, [page_w]), (257, 4, [rows * strips]), (258, 3, [8] * spp), (259, 3, [6]),
            (262, 3, [photometric]), (273, 4, offsets), (277, 3, [spp]), (278, 4, [rows]),
            (279, 4, counts), (512, 3, [1]), (513, 4, [8]), (514, 4, [len(header)]),
        ]
        kind = "prog" if prog else "base"
        yield (f"tiff-oldjpeg-{strips}strips-{kind}{layout}-header{jpeg_w}wide-{page_w}page.tif",
               tiff(entries, header + scan))
    dqt = _seg(0xDB, b"\0" + b"\3" * 64)
    for tiles, tables_kb in [(4096, 256), (16384, 1024), (65536, 1024), (65536, 64)]:
        side = 16 * int(tiles ** 0.5) * _side_factor(scale)
        tiles = (side // 16) ** 2
        tables_kb *= scale
        j = jpeg(16, 16, "gray", False, scan_bytes=8)
        tables = b"\xff\xd8" + dqt * ((tables_kb << 10) // len(dqt)) + b"\xff\xd9"
        entries = [
            (256, 4, [side]), (257, 4, [side]), (258, 3, [8]), (259, 3, [7]), (262, 3, [1]), (277, 3, [1]),
            (322, 4, [16]), (323, 4, [16]), (324, 4, lambda at: [at] * tiles),
            (325, 4, [len(j) + k % 7 for k in range(tiles)]), (347, 7, list(tables)),
        ]
        yield f"tiff-jpegtables-{tables_kb}KB-{tiles}tiles-oneoffset-counts.tif", tiff(entries, j)


# ---------------------------------------------------------------------------
# BMP run-length data that draws part of every row


def bmp_runs(w, h, bits, fraction, skip_rows=0, scale=1):
    """Run-length data whose valid runs draw `fraction` of every row (then
    end the line), and as many runs again past the width: enough data for
    the size a reader checks, a picture mostly never reached. With
    skip_rows, a delta skips that many rows after each row drawn. At a
    larger scale every row has that many times the runs past the width."""
    os2 = bits == 24
    per_row = max(1, int(w * fraction))
    pixel = b"\x10\x20\x30" if os2 else b"\x21" if bits == 4 else b"\x02"
    row = b""
    left = per_row
    while left > 0:
        n = min(255, left)
        row += bytes([n]) + pixel
        left -= n
    # Runs past the width draw nothing; they give the data the length of
    # a picture of this size.
    pad = max(0, (w + 1023) // 1024 - len(row))
    row += (bytes([255]) + pixel) * (pad // (1 + len(pixel)) + 1)
    row += (bytes([255]) + pixel) * ((scale - 1) * len(row) // (1 + len(pixel)))
    row += b"\0\0"
    if skip_rows:
        row += b"\0\2\0" + bytes([skip_rows])
    code = row * (h // (1 + skip_rows)) + b"\0\1"
    compression = 4 if os2 else 1 if bits == 8 else 2
    colours = 0 if os2 else 1 << bits
    palette = b"".join(bytes([i & 255, (i * 3) & 255, 0, 0]) for i in range(colours))
    size = 64 if os2 else 40
    info = struct.pack("<IiiHHIIiiII", size, w, h, 1, bits, compression, len(code), 2835, 2835, colours, 0)
    info += b"\0" * (size - len(info))
    off = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", off + len(code), 0, 0, off) + info + palette + code


def gen_bmp_runs(scale=1):
    """RLE8, RLE4 and OS/2 RLE24 pictures whose valid runs draw a little
    more than a 64th of them (or a 16th, or a quarter), row by row or every
    few rows: the data justify the picture's size, most of it is never
    reached."""
    for w, h in [(8000, 8000), (16000, 16000), (20000, 20000), (30000, 8000), (60000, 3000)]:
        for bits in [8, 4, 24]:
            for fraction, label in [(1 / 60, "64th"), (1 / 15, "16th")]:
                blob = bmp_runs(w, h, bits, fraction, scale=scale)
                yield f"bmp-runs-rle{bits}-{w}x{h}-{label}-{len(blob) >> 10}KB.bmp", blob
    for skip in [1, 3]:
        blob = bmp_runs(16000, 16000, 8, 1 / 4, skip, scale)
        yield f"bmp-runs-rle8-16000x16000-quarter-skip{skip}-{len(blob) >> 10}KB.bmp", blob


# ---------------------------------------------------------------------------
# DICOM of the deflated transfer syntax


def _dcm_element(group, element, vr, value):
    """One explicit-VR little-endian element, its value padded to an even length."""
    if len(value) % 2:
        value += b"\0" if vr in (b"UI", b"OB") else b" "
    if vr in (b"OB", b"OW", b"UN", b"SQ", b"UT"):
        return struct.pack("<HH2sHI", group, element, vr, 0, len(value)) + value
    return struct.pack("<HH2sH", group, element, vr, len(value)) + value


def dicom_deflated(width, height, bits, zeros, pixels=True):
    """A DICOM file of the deflated syntax: its meta group, then its data set
    deflated: the attributes of a width x height gray picture of `bits`
    bits and `zeros` zero bytes, the value of a pixel data element that
    claims them when `pixels`, else bare (empty elements (0000,0000))."""
    meta = (_dcm_element(2, 1, b"OB", b"\0\1") + _dcm_element(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7")
            + _dcm_element(2, 3, b"UI", b"1.2.3.4") + _dcm_element(2, 0x10, b"UI", b"1.2.840.10008.1.2.1.99"))
    head = b"\0" * 128 + b"DICM" + _dcm_element(2, 0, b"UL", struct.pack("<I", len(meta))) + meta
    ds = _dcm_element(0x28, 2, b"US", struct.pack("<H", 1)) + _dcm_element(0x28, 4, b"CS", b"MONOCHROME2")
    ds += b"".join(_dcm_element(0x28, e, b"US", struct.pack("<H", v))
                   for e, v in [(0x10, height), (0x11, width), (0x100, bits), (0x101, bits), (0x102, bits - 1),
                                (0x103, 0)])
    if pixels:
        ds += struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OB" if bits == 8 else b"OW", 0, zeros)
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = [z.compress(ds)]
    block = b"\0" * (1 << 20)
    for left in range(zeros, 0, -len(block)):
        body.append(z.compress(block[:min(left, len(block))]))
    body.append(z.flush())
    return head + b"".join(body)


def gen_dicom_deflate(scale=1):
    """Deflated data sets of a few hundred KB that inflate to hundreds of MB:
    zeros after the attributes (empty elements), or the pixel data of a
    picture the load may or may not make. At a larger scale that many
    times the zeros."""
    for mb in [64 * scale, 256 * scale, 400 * scale]:
        blob = dicom_deflated(2, 2, 8, mb << 20, pixels=False)
        yield f"dicom-deflate-zeros-{mb}MB-{len(blob) >> 10}KB.dcm", blob
    for w, h, bits, mb in [(30000, 30000, 8, 300), (65535, 65535, 16, 400), (20000, 20000, 8, 40),
                           (12000, 12000, 8, 137)]:
        mb *= scale
        blob = dicom_deflated(w, h, bits, mb << 20)
        yield f"dicom-deflate-pixels-{w}x{h}-{bits}bit-{mb}MB-{len(blob) >> 10}KB.dcm", blob


# ---------------------------------------------------------------------------
# Counts a file states that a reader's own loop walks: each generator takes
# `scale`, which multiplies the file's bytes (the units it states and the
# data they share grow together), so that a walk that goes over the data
# again for every unit shows as time growing with the square of the bytes.


def dicom_encapsulated(frames, table, fragments, syntax=b"1.2.840.10008.1.2.5"):
    """A 1 x 1 gray DICOM file of encapsulated pixel data: `frames` frames,
    a basic offset table of `table` (item offsets), then `fragments`
    (bytes each)."""
    meta = (_dcm_element(2, 1, b"OB", b"\0\1") + _dcm_element(2, 2, b"UI", b"1.2.840.10008.5.1.4.1.1.7")
            + _dcm_element(2, 3, b"UI", b"1.2.3.4") + _dcm_element(2, 0x10, b"UI", syntax))
    head = b"\0" * 128 + b"DICM" + _dcm_element(2, 0, b"UL", struct.pack("<I", len(meta))) + meta
    ds = _dcm_element(0x28, 2, b"US", struct.pack("<H", 1)) + _dcm_element(0x28, 4, b"CS", b"MONOCHROME2")
    ds += _dcm_element(0x28, 8, b"IS", str(frames).encode())
    ds += b"".join(_dcm_element(0x28, e, b"US", struct.pack("<H", v))
                   for e, v in [(0x10, 1), (0x11, 1), (0x100, 8), (0x101, 8), (0x102, 7), (0x103, 0)])
    items = struct.pack("<HHI", 0xFFFE, 0xE000, 4 * len(table)) + struct.pack("<%dI" % len(table), *table)
    items += b"".join(struct.pack("<HHI", 0xFFFE, 0xE000, len(f)) + f for f in fragments)
    items += struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    return head + ds + struct.pack("<HH2sHI", 0x7FE0, 0x10, b"OB", 0, 0xFFFFFFFF) + items


# A 1 x 1 RLE frame: the header of one segment, and the segment's literal.
_RLE_1x1 = struct.pack("<16I", 1, 64, *([0] * 14)) + b"\x00\x80"


def gen_dicom_offsets(scale=1):
    """Offset tables matched to tens of thousands of fragments: a table
    that names the last fragment for every frame (refused: no frame has
    fragments of its own), and a table of every fragment in order, whose
    frame 0 loads."""
    n = 40000 * scale
    last = 8 * (n - 1)
    blob = dicom_encapsulated(n, [last] * n, [b""] * n)
    yield f"dicom-offsets-{n}frames-table-last-{len(blob) >> 10}KB.dcm", blob
    first = 8 + len(_RLE_1x1)
    table = [0] + [first + 8 * k for k in range(n - 1)]
    blob = dicom_encapsulated(n, table, [_RLE_1x1] + [b""] * (n - 1))
    yield f"dicom-offsets-{n}frames-table-inorder-{len(blob) >> 10}KB.dcm", blob


def j2k_tileparts(w, h, tile, comps, parts, body=b"\0", markers=0):
    """A code stream of w x h in tiles of tile x tile and `parts` tile-parts
    taken by the tiles in turn (a tile's later parts after every tile's
    first), each holding `body`; `markers` two-byte markers of no length
    (0xFF30) in the main header."""
    siz = struct.pack(">HIIIIIIIIH", 0, w, h, 0, 0, tile, tile, 0, 0, comps) + bytes([7, 1, 1]) * comps
    out = b"\xff\x4f" + _seg(0x51, siz)
    out += _seg(0x52, bytes([0, 0]) + struct.pack(">H", 1) + bytes([0, 0, 4, 4, 0, 1]))
    out += _seg(0x5C, bytes([0x40, 0x40])) + b"\xff\x30" * markers
    tiles = (-(-w // tile)) * (-(-h // tile))
    out += b"".join(_seg(0x90, struct.pack(">HIBB", k % tiles, 14 + len(body), k // tiles, 0)) + b"\xff\x93" + body
                    for k in range(parts))
    return out + b"\xff\xd9"


def gen_j2k_tiles(scale=1):
    """Tens of thousands of tiles and tile-parts walked before the library
    sees the file: more tiles than the data can fill (refused), as many as
    they can (loaded), and a main header of two-byte markers."""
    for w, h, tile, comps, parts in [(255, 256, 1, 16, 65280), (255, 256, 1, 1, 65280), (128, 96, 2, 1, 12288)]:
        parts *= scale
        blob = j2k_tileparts(w, h, tile, comps, parts)
        tiles = (-(-w // tile)) * (-(-h // tile))
        yield f"j2k-tiles-{w}x{h}-{tiles}tiles-{comps}comps-{parts}parts-{len(blob) >> 10}KB.j2k", blob
    blob = j2k_tileparts(64, 64, 64, 1, 1, markers=262144 * scale)
    yield f"j2k-tiles-64sq-{262144 * scale}markers-{len(blob) >> 10}KB.j2k", blob


def gen_tiff_counts(scale=1):
    """1-pixel strips whose byte counts all claim the data of every strip:
    each strip's count reaches over the rest of the file, by compression
    and bit order (a page of such strips, and an old-style JPEG one)."""
    strips = 16384 * scale
    payload = 131072 * scale
    for name, compression, fill, extra in [("packbits", 32773, b"\x80", []), ("lzw", 5, b"\0", []),
                                           ("deflate", 8, b"\0", []), ("packbits-fill2", 32773, b"\x01", [(266, 3, [2])]),
                                           ("oldjpeg", 6, b"\0", [])]:
        entries = [(256, 4, [1]), (257, 4, [strips]), (258, 3, [8]), (259, 3, [compression]), (262, 3, [1]),
                   (277, 3, [1]), (278, 4, [1]), (273, 4, lambda at: [at] * strips), (279, 4, [payload] * strips)]
        yield (f"tiff-counts-{name}-{strips}strips-{payload >> 10}KBeach.tif",
               tiff(entries + extra, fill * payload))


def gen_tiff_faxzeros(scale=1):
    """Fax pages of tens of thousands of rows whose one strip holds a code
    and then only zero bits: each row after it finds no code, by coding
    (MH, G3, G4)."""
    rows = 65000 * scale
    data = b"\x80" + b"\0" * (65536 * scale)
    for name, compression in [("mh", 2), ("g3", 3), ("g4", 4)]:
        entries = [(256, 4, [16]), (257, 4, [rows]), (258, 3, [1]), (259, 3, [compression]), (262, 3, [0]),
                   (273, 4, lambda at: [at]), (277, 3, [1]), (278, 4, [rows]), (279, 4, [len(data)])]
        yield f"tiff-faxzeros-{name}-16x{rows}-{len(data) >> 10}KB.tif", tiff(entries, data)


def gen_tiff_makernote(scale=1):
    """A 1 x 1 page whose EXIF maker note holds 256 entries, each pointing
    at all the data of the file."""
    payload = 262144 * scale
    note = struct.pack("<H", 256) + b"".join(struct.pack("<HHII", 1 + k, 7, payload, 8) for k in range(256)) + b"\0\0\0\0"
    exif_entries = [(37500, 7, list(note))]
    data = b"\x80" + b"\x55" * (payload - 1)
    # The page, its EXIF directory written after it by hand.
    entries = [(256, 4, [1]), (257, 4, [1]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]), (273, 4, [8]),
               (277, 3, [1]), (278, 4, [1]), (279, 4, [1]), (34665, 4, [0])]
    page = bytearray(tiff(entries, data))
    exif_at = len(page) + (len(page) & 1)
    page += b"\0" * (exif_at - len(page))
    ifd = bytearray(tiff(exif_entries)[8:])  # a directory whose out-of-line value follows it
    # Its offsets count from the start of the file: moved by where it lands.
    n = struct.unpack_from("<H", ifd, 0)[0]
    for i in range(n):
        e = 2 + 12 * i
        tag, typ, count, value = struct.unpack_from("<HHII", ifd, e)
        if count * _TYPE_SIZE[typ] > 4:
            struct.pack_into("<I", ifd, e + 8, value - 8 + exif_at)
    page += ifd
    # The page's pointer to it.
    ifd_at = struct.unpack_from("<I", page, 4)[0]
    count = struct.unpack_from("<H", page, ifd_at)[0]
    for i in range(count):
        e = ifd_at + 2 + 12 * i
        if struct.unpack_from("<H", page, e)[0] == 34665:
            struct.pack_into("<I", page, e + 8, exif_at)
    yield f"tiff-makernote-256x{payload >> 10}KB.tif", bytes(page)


def _psd_one_pixel_layers(layers, ids, word):
    """An RGB PSD of 1 x 1 and `layers` 1 x 1 layers of the channels `ids`,
    each channel its compression word `word` alone."""
    record = struct.pack(">iiiiH", 0, 0, 1, 1, len(ids)) + b"".join(struct.pack(">hI", cid, 2) for cid in ids)
    record += b"8BIMnorm" + bytes([255, 0, 0, 0]) + struct.pack(">I", 4 + 18 + 4 + 1) + struct.pack(">I", 18)
    record += struct.pack(">iiii", 0, 0, 1, 1) + b"\0\0" + b"\0" * 4 + b"\0"
    info = struct.pack(">h", layers) + record * layers + struct.pack(">H", word) * len(ids) * layers
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    out = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, 1, 1, 8, 3) + struct.pack(">II", 0, 0)
    return out + struct.pack(">I", len(section)) + section + struct.pack(">H", 0) + b"\0" * 3


def gen_psd_layers(scale=1):
    """Thousands of 1 x 1 layers, walked for a layered load: of 24 channels
    each that are run-length coded without their rows' lengths (too little
    data: nothing is made of them), and of four stored channels whose one
    sample each is missing (every layer, its alpha and its mask made)."""
    layers = 8000 * scale
    ids = [0, 1, 2, -1, -2] * 4 + [0, 1, 2, -1]
    blob = _psd_one_pixel_layers(layers, ids, 1)
    yield f"psd-layers-{layers}x{len(ids)}ch-1sq-undecoded-{len(blob) >> 10}KB.psd", blob
    blob = _psd_one_pixel_layers(layers, [0, 1, 2, -2], 0)
    yield f"psd-layers-{layers}x4ch-1sq-decoded-{len(blob) >> 10}KB.psd", blob


def ciff_nested(data, tag, per_heap, depth=8):
    """A CRW file (CIFF heap) whose heaps nest `depth` deep, each holding
    the next one twice over (walked once for each way to it) and
    `per_heap` records of `tag` that all point at `data`, which the
    innermost heap holds."""
    heap = data
    data_at = 0  # where the data start in the current heap
    child = None
    for level in range(depth + 1):
        entries = [struct.pack("<HII", tag, len(data), data_at) for _ in range(per_heap)]
        if child is not None:
            entries += [struct.pack("<HII", 0x300A, child, 0)] * 2
        d = struct.pack("<H", len(entries)) + b"".join(entries)
        heap = heap + d + struct.pack("<I", len(heap))
        child = len(heap)
    return b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + b"\0" * 12 + heap


def gen_raw_ciff(scale=1):
    """CRW heaps of thousands of records over one block of data: embedded
    JPEGs (each looked at for the thumbnail) that start like a JPEG and
    then hold no marker, and texts without an end."""
    payload = 262144 * scale
    jpeg_like = b"\xff\xd8" + b"\x01" * (payload - 2)
    yield f"raw-ciff-8192jpegs-{payload >> 10}KB.crw", ciff_nested(jpeg_like, 0x2007, 126)
    yield f"raw-ciff-8192texts-{payload >> 10}KB.crw", ciff_nested(b"A" * payload, 0x0805, 126)


# Floods of blocks, markers, chunks and run pairs the GIF, JPEG, PNG and
# BMP readers walk.


def _gif_head(w=1, h=1):
    return b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"


# A 1 x 1 frame of index 1: Clear, 1, end at three bits.
_GIF_FRAME = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x4c\x01\x00"


def gen_gif_comments(scale=1):
    """Comment extensions of a million one-byte sub-blocks (or fewer long
    ones, or a million extensions of one sub-block each), with a frame
    after them or none."""
    n = 1000000 * scale
    yield f"gif-comments-{n}x1B-noframe.gif", _gif_head() + b"\x21\xfe" + b"\x01A" * n + b"\0\x3b"
    yield f"gif-comments-{n}x1B-frame.gif", _gif_head() + b"\x21\xfe" + b"\x01A" * n + b"\0" + _GIF_FRAME + b"\x3b"
    m = 8000 * scale
    yield f"gif-comments-{m}x255B-frame.gif", (_gif_head() + b"\x21\xfe" + (b"\xff" + b"C" * 255) * m + b"\0"
                                               + _GIF_FRAME + b"\x3b")
    k = 400000 * scale
    yield f"gif-comments-{k}extensions-frame.gif", _gif_head() + b"\x21\xfe\x01A\0" * k + _GIF_FRAME + b"\x3b"


def gen_gif_blocks(scale=1):
    """Blocks walked before or after the first frame: application and
    graphic control extensions, padding bytes between blocks, and frames
    after the one shown."""
    n = 200000 * scale
    app = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    yield f"gif-blocks-{n}appext-frame.gif", _gif_head() + app * n + _GIF_FRAME + b"\x3b"
    control = b"\x21\xf9\x04\x00\x00\x00\x00\x00"
    yield f"gif-blocks-{n}control-frame.gif", _gif_head() + control * n + _GIF_FRAME + b"\x3b"
    pad = 4000000 * scale
    yield f"gif-blocks-{pad // 1000000}MBpadding-noframe.gif", _gif_head() + b"\0" * pad + b"\x3b"
    yield f"gif-blocks-{n}frames.gif", _gif_head() + _GIF_FRAME * n + b"\x3b"


def gen_jpeg_markers(scale=1):
    """Segments before a small baseline picture: a million empty comments
    or application segments, fill bytes, or junk between segments."""
    pic = jpeg(8, 8, "gray", progressive=False, scan_bytes=16)
    n = 1000000 * scale
    for code, label in [(0xFE, "com"), (0xE1, "app1"), (0xEF, "app15")]:
        yield f"jpeg-markers-{n}{label}.jpg", pic[:2] + struct.pack(">BBH", 0xFF, code, 2) * n + pic[2:]
    fill = 4000000 * scale
    yield f"jpeg-markers-{fill // 1000000}MBfill.jpg", pic[:2] + b"\xff" * fill + pic[2:]
    yield f"jpeg-markers-{fill // 1000000}MBjunk.jpg", pic[:2] + _seg(0xFE, b"x") + b"\x11" * fill + pic[2:]
    # After the scan, before the end of image: the bytes a decoder skips.
    yield f"jpeg-markers-{fill // 1000000}MBjunk-afterscan.jpg", pic[:-2] + b"\x11" * fill + pic[-2:]


def gen_png_chunks(scale=1):
    """Floods of small chunks before the pixels: unknown ancillary chunks,
    empty data chunks, tiny texts, and empty chunks after the pixels."""
    n = 200000 * scale
    before = {
        "unknown": _chunk(b"abCd", b""),
        "text": _text_chunk("tEXt", b"k", b"v"),
    }
    for label, one in before.items():
        yield f"png-chunks-{n}{label}.png", png_text(one * n)
    yield f"png-chunks-{n}after.png", png_text(b"", _chunk(b"abCd", b"") * n)
    # The pixel data split into empty IDAT chunks around one that holds it.
    ihdr = _chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 64, 8, 0, 0, 0, 0))
    empty = _chunk(b"IDAT", b"") * n
    idat = _chunk(b"IDAT", zlib.compress(b"\0" * (65 * 64), 9))
    yield f"png-chunks-{n}emptyidat.png", b"\x89PNG\r\n\x1a\n" + ihdr + empty + idat + empty + _chunk(b"IEND", b"")


def gen_bmp_pairs(scale=1):
    """Run-length data of a small picture whose pairs draw nothing: deltas
    of no distance, or absolute runs past the width, a million of them."""
    n = 1000000 * scale
    for label, pair in [("delta0", b"\0\2\0\0"), ("absolute-past-width", b"\0\3\1\2\3\0")]:
        code = pair * n + b"\0\1"
        info = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 8, 1, len(code), 2835, 2835, 2, 0)
        off = 14 + len(info) + 8
        blob = b"BM" + struct.pack("<IHHI", off + len(code), 0, 0, off) + info + b"\0" * 4 + b"\xff" * 4 + code
        yield f"bmp-pairs-rle8-{n}{label}.bmp", blob


def gen_seeds():
    """Small members of every class for the fuzz corpora: (target, options
    prefix, name, bytes). The reader targets take an options byte first
    (fuzz/readerinput.h), the metafile target two bytes of drawing size."""
    yield "jpeg", b"", "hostile-prog420-10000sq.jpg", jpeg(10000, 10000, "420", True, scan_bytes=16, ac_scans=2)
    yield "jpeg", b"", "hostile-progcmyk-8000sq.jpg", jpeg(8000, 8000, "cmyk", True, scan_bytes=8)
    j = jpeg(10000, 10000, "444", True, scan_bytes=16)
    entries = [(256, 4, [64]), (257, 4, [64]), (258, 3, [8, 8, 8]), (259, 3, [7]), (262, 3, [6]), (277, 3, [3]),
               (322, 4, [16]), (323, 4, [16]), (324, 4, lambda at: [at] * 16), (325, 4, [len(j)] * 16),
               (530, 3, [1, 1])]
    yield "tiff", b"\x00", "hostile-jpegtile-16x-shared", tiff(entries, j)
    yield "tiff", b"\x40", "hostile-jpegtile-16x-shared-thumb", tiff(entries, j)
    entries = [(256, 4, [1]), (257, 4, [2000]), (258, 3, [8]), (259, 3, [32773]), (262, 3, [1]), (277, 3, [1]),
               (278, 4, [1]), (273, 3, [8] * 2000)]
    yield "tiff", b"\x00", "hostile-packbits-2000strips-nocounts", tiff(entries, b"\x80" * 16)
    yield "gif", b"\x00", "hostile-16000sq-ramp-clears", gif(16000, 16000, 1, 1, 512)
    yield "gif", b"\x02", "hostile-2000sq-2frames-disposal3", gif(2000, 2000, 2, 1, 64, disposal=3)
    yield "gif", b"\x00", "hostile-100sq-frame16000sq", gif(100, 100, 1, 1, 128, frame_size=(16000, 16000))
    tiny = _unfinished_deflate(b"\0" * 8)
    yield "png", b"\x00", "hostile-pal1-adam7-16000sq.png", png(16000, 16000, 1, 3, 1, tiny)
    yield "png", b"\x00", "hostile-gray2-adam7-20000sq.png", png(20000, 20000, 2, 0, 1, tiny)
    yield "png", b"\x01", "hostile-pal4-adam7-16000sq-native.png", png(16000, 16000, 4, 3, 1, tiny)
    yield "jpeg2000", b"\x00", "hostile-7000sq-1tile-empty.j2k", j2k(7000, 7000)
    yield "jpeg2000", b"\x00", "hostile-7000sq-4tiles-16bit.j2k", j2k(7000, 7000, 3, 16, 3, 2, (3500, 3500))
    yield "jpeg2000", b"\x00", "hostile-7000sq-1tile-empty.jp2", j2k(7000, 7000, 1, jp2=True)
    yield "jpeg2000", b"\x00", "hostile-2000sq-cblk1.j2k", j2k_coded(2000, 2000, 1, None, 5, 4, [(0, 0)] + [(1, 1)] * 5)
    yield "jpeg2000", b"\x00", "hostile-64sq-4096comps.j2k", j2k_coded(64, 64, 4096, levels=0, mct=1, body=bytes(4096))
    yield "psd", b"\x02", "hostile-8layers-1ch", psd(128, 128, 8, 1, 128, 128)
    yield "psd", b"\x02", "hostile-16layers-1ch-small", psd(64, 64, 16, 1, 64, 64)
    yield "bmp", b"\x00", "hostile-rle8-10000sq-deltas.bmp", bmp_rle(10000, 10000, 8, 256)
    # Floods of what a file's own counts decide, small.
    yield "gif", b"\x00", "hostile-comments-2000x1B", _gif_head() + b"\x21\xfe" + b"\x01A" * 2000 + b"\0" + _GIF_FRAME + b"\x3b"
    pic = jpeg(8, 8, "gray", progressive=False, scan_bytes=16)
    yield "jpeg", b"", "hostile-2000com.jpg", pic[:2] + struct.pack(">BBH", 0xFF, 0xFE, 2) * 2000 + pic[2:]
    yield "png", b"\x00", "hostile-2000unknown.png", png_text(_chunk(b"abCd", b"") * 2000)
    info = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 8, 1, 8002, 2835, 2835, 2, 0)
    code = b"\0\2\0\0" * 2000 + b"\0\1"
    yield "bmp", b"\x00", "hostile-rle8-2000delta0.bmp", (b"BM" + struct.pack("<IHHI", 62 + len(code), 0, 0, 62) + info
                                                          + b"\0" * 4 + b"\xff" * 4 + code)
    yield "metafile", b"\x40\x40", "hostile-frame-5000mm-header-only.emf", emf(5000, 5000)
    pts = _points16(500, 1000, 3)
    recs = _pen(40) + _emr(59) + _emr(27, struct.pack("<ii", 0, 0))
    recs += _emr(89, struct.pack("<iiiiI", 0, 0, 1000, 1000, 500) + pts) + _emr(60)
    recs += _emr(63, struct.pack("<iiii", 0, 0, 1000, 1000))
    yield "metafile", b"\x40\x40", "hostile-path-500pts-strokefill.emf", emf(264, 264, recs)
    yield "metafile", b"\x40\x40", "hostile-32000box-polyline.wmf", wmf(32000, 2, 300, 40)
    yield "metafile", b"\x40\x40", "hostile-2000box-zigzag-dashed.wmf", wmf_zigzag(2000, 1, 60, 2, 1)
    # Clips, texts, regions and stretched bitmaps, a few records of each.
    rgn = _region(_grid_bars(16, 1000))
    recs = _emr(75, struct.pack("<II", len(rgn), 2) + rgn) + _emr(43, struct.pack("<iiii", 10, 10, 990, 990))
    yield "metafile", b"\x40\x40", "hostile-clip-grid-16bars.emf", emf(264, 264, recs)
    pts = _comb(8, 1000)
    recs = _emr(59) + _emr(27, struct.pack("<ii", *pts[0]))
    recs += _emr(89, struct.pack("<iiiiI", 0, 0, 1000, 1000, len(pts) - 1) + b"".join(struct.pack("<hh", *q) for q in pts[1:]))
    recs += _emr(61) + _emr(60) + _emr(67, struct.pack("<I", 5))
    recs += b"".join(_emr(15, struct.pack("<iiI", k * 37 % 1000, k * 91 % 1000, 0xFF)) for k in range(20))
    yield "metafile", b"\x40\x40", "hostile-clip-comb8-setpixel.emf", emf(264, 264, recs)
    header = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0)
    fields = struct.pack("<iiiiiiiiiiIIIIIIii", 0, 0, 1000, 1000, 0, 0, 0, 0, 1, 1, 80, 40, 120, 4, 0, 0x00CC0020,
                         1000, 1000)
    recs = _emr(21, struct.pack("<I", 4)) + _emr(81, fields + header + b"\x40\x80\xC0\x00") * 8
    yield "metafile", b"\x40\x40", "hostile-8stretchdibits-1x1.emf", emf(264, 264, recs)
    yield "metafile", b"\x40\x40", "hostile-text-200letters-font3000.emf", emf(264, 264, _font(3000) + _text(200))
    rgn = _region([(k, k, 1000 - k, 1000 - k) for k in range(100)])
    yield "metafile", b"\x40\x40", "hostile-paintrgn-100rects.emf", emf(264, 264, _emr(74, struct.pack("<iiiiI", 0, 0, 1000, 1000, len(rgn)) + rgn))
    recs = b"".join(_wmr(0x0415, struct.pack("<hhhh", k * 7 % 900 + 20, k * 13 % 900 + 20, k * 7 % 900, k * 13 % 900))
                    for k in range(64))
    yield "metafile", b"\x40\x40", "hostile-clip-64-excludecliprect.wmf", _wmf_records(1000, recs + _wmr(0x041B, struct.pack("<hhhh", 990, 990, 10, 10)))
    # Video: a small stream of each coding the generator writes itself
    # (the other codings read are ffmpeg-made files of fuzz/corpus/video),
    # and the hostile AVI classes' kinds in a few hundred bytes.
    raw = bytes([(4 * x) & 255 for x in range(32 * 3)]) * 32
    yield "video", b"\x01", "hostile-dib-32sq.avi", avi([(0, 32, 32, 24, b"", [raw, raw])])
    yield "video", b"\x01", "hostile-rle8-32sq.avi", avi([(1, 32, 32, 8, _NUMBER_PALETTE, [rle8_frame(32, 32, 5)] * 2)])
    yield "video", b"\x01", "hostile-zmbv-32sq.avi", avi([(b"ZMBV", 32, 32, 8, b"", [zmbv_key_frame(32, 32, 5)] * 2)])
    yield "video", b"\x01", "hostile-mjpg-64x48.avi", avi_mjpeg([jpeg(64, 48, "444", True, scan_bytes=64)] * 2, 64, 48)
    yield "video", b"\x01", "hostile-mj2c-64sq.avi", avi([(b"MJ2C", 64, 64, 24, b"", [j2k_coded(64, 64, 1, None, 2, 4)])])
    yield "video", b"\x00", "hostile-zmbv-7800sq-2streams.avi", avi([(b"ZMBV", 7800, 7800, 32, b"", [])] * 2)
    yield "video", b"\x01", "hostile-rle8-1000sq-repeats.avi", avi([(1, 1000, 1000, 8, _NUMBER_PALETTE,
                                                                      [rle8_frame(1000, 1000, 5)] + [b"\0\1"] * 64)])
    small = jpeg(16, 16, "gray", True, scan_bytes=8)
    yield "video", b"\x01", "hostile-mjpg-soi-run.avi", avi_mjpeg([b"\xff\xd8" * 512 + small], 16, 16)
    yield "dicom", b"\x00", "hostile-offsets-600frames-table-last.dcm", dicom_encapsulated(600, [8 * 599] * 600,
                                                                                          [b""] * 600)
    yield "dicom", b"\x00", "hostile-offsets-300frames-rle.dcm", dicom_encapsulated(
        300, [(8 + len(_RLE_1x1)) * k for k in range(300)], [_RLE_1x1] * 300)
    yield "jpeg2000", b"\x00", "hostile-1000tiles-2000parts.j2k", j2k_tileparts(40, 25, 1, 1, 2000)
    yield "jpeg2000", b"\x00", "hostile-4000markers.j2k", j2k_tileparts(64, 64, 64, 1, 1, markers=4000)
    entries = [(256, 4, [1]), (257, 4, [400]), (258, 3, [8]), (259, 3, [32773]), (262, 3, [1]), (277, 3, [1]),
               (278, 4, [1]), (273, 4, lambda at: [at] * 400), (279, 4, [4096] * 400)]
    yield "tiff", b"\x00", "hostile-packbits-400strips-counts-overlap", tiff(entries, b"\x80" * 4096)
    yield "psd", b"\x02", "hostile-300layers-1sq-undecoded", _psd_one_pixel_layers(300, [0, 1, 2, -1, -2], 1)
    yield "rawciff", b"", "hostile-texts-nested.crw", ciff_nested(b"A" * 2048, 0x0805, 20, depth=3)


CLASSES = {
    "jpeg": gen_jpeg,
    "tiff-jpeg": gen_tiff_jpeg,
    "tiff-strips": gen_tiff_strips,
    "gif": gen_gif,
    "png": gen_png,
    "j2k": gen_j2k,
    "j2k-records": gen_j2k_records,
    "metafile": gen_metafile,
    "metafile-pictures": gen_metafile_pictures,
    "metafile-dense": gen_metafile_dense,
    "metafile-dashes": gen_metafile_dashes,
    "metafile-clips": gen_metafile_clips,
    "metafile-text": gen_metafile_text,
    "metafile-regions": gen_metafile_regions,
    "metafile-bitmaps": gen_metafile_bitmaps,
    "psd": gen_psd,
    "bmp": gen_bmp,
    "avi-mjpeg": gen_avi_mjpeg,
    "avi-codecs": gen_avi_codecs,
    "avi-mj2c": gen_avi_mj2c,
    "avi-h264": gen_avi_h264,
    "avi-mjpeg-markers": gen_avi_mjpeg_markers,
    "tiff-oldjpeg": gen_tiff_oldjpeg,
    "png-text": gen_png_text,
    "bmp-runs": gen_bmp_runs,
    "dicom-deflate": gen_dicom_deflate,
    "dicom-offsets": gen_dicom_offsets,
    "j2k-tiles": gen_j2k_tiles,
    "tiff-counts": gen_tiff_counts,
    "tiff-makernote": gen_tiff_makernote,
    "tiff-faxzeros": gen_tiff_faxzeros,
    "raw-ciff": gen_raw_ciff,
    "psd-layers": gen_psd_layers,
    "gif-comments": gen_gif_comments,
    "gif-blocks": gen_gif_blocks,
    "jpeg-markers": gen_jpeg_markers,
    "png-chunks": gen_png_chunks,
    "bmp-pairs": gen_bmp_pairs,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", nargs="?", help="folder to write into (made if missing)")
    parser.add_argument("--class", dest="classes", action="append", choices=sorted(CLASSES),
                        help="only this class (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the names without writing")
    parser.add_argument("--seeds", metavar="CORPUS", help="write the small fuzz seeds into CORPUS/<target>/ instead")
    parser.add_argument("--scale", type=int, default=1, help="about this many times the bytes in every file")
    args = parser.parse_args()
    if args.scale < 1:
        parser.error("--scale must be 1 or more")
    if args.seeds:
        for target, prefix, name, blob in gen_seeds():
            os.makedirs(os.path.join(args.seeds, target), exist_ok=True)
            with open(os.path.join(args.seeds, target, name), "wb") as f:
                f.write(prefix + blob)
        return 0
    if not args.out and not args.list:
        parser.error("give an output folder, --seeds or --list")
    if args.out:
        os.makedirs(args.out, exist_ok=True)
    for cls in args.classes or CLASSES:
        for name, blob in CLASSES[cls](args.scale):
            if args.list:
                print(f"{len(blob):>8}  {name}")
                continue
            with open(os.path.join(args.out, name), "wb") as f:
                f.write(blob)
    return 0


if __name__ == "__main__":
    sys.exit(main())
