#!/usr/bin/env python3
"""Draws the picture frames that ship with Lumaforge into app/Frames/.

Each frame is an RGBA PNG: an opaque border around a fully transparent
middle, which the Picture Frame tool stretches over the picture. Only the
standard library is used (zlib for the PNG stream).

Usage: draw-frames.py [folder]   (default: app/Frames beside this script's parent)
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 400, 300


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


def edge_distance(x, y):
    return min(x, y, WIDTH - 1 - x, HEIGHT - 1 - y)


def clamp(v):
    return max(0, min(255, int(round(v))))


def wood(x, y):
    border = 28
    d = edge_distance(x, y)
    if d >= border:
        return (0, 0, 0, 0)
    # Grain along the side the pixel lies on, a bevel at both edges.
    along = x if min(y, HEIGHT - 1 - y) <= min(x, WIDTH - 1 - x) else y
    grain = 0.5 + 0.5 * math.sin(along * 0.09 + 3.0 * math.sin(d * 0.35))
    light = 1.0 + (0.25 if d < 3 else -0.3 if d > border - 4 else 0.0)
    return (clamp((120 + 40 * grain) * light), clamp((72 + 25 * grain) * light), clamp((38 + 12 * grain) * light), 255)


def silver(x, y):
    border = 22
    d = edge_distance(x, y)
    if d >= border:
        return (0, 0, 0, 0)
    # A rounded profile: bright in the middle of the band, darker at its edges.
    t = d / (border - 1)
    shade = 150 + 95 * math.sin(math.pi * t)
    if d == border - 1:
        shade = 90
    return (clamp(shade), clamp(shade + 3), clamp(shade + 8), 255)


def rounded_white(x, y):
    outer, inner, radius = 6, 30, 26
    d = edge_distance(x, y)
    # Rounded inner opening: distance from the inner rectangle's corner.
    cx = min(max(x, inner + radius), WIDTH - 1 - inner - radius)
    cy = min(max(y, inner + radius), HEIGHT - 1 - inner - radius)
    inside = math.hypot(x - cx, y - cy) < radius and inner <= x <= WIDTH - 1 - inner and inner <= y <= HEIGHT - 1 - inner
    if inside:
        return (0, 0, 0, 0)
    if d < outer:
        return (60, 60, 64, clamp(255 * (d + 1) / outer))  # soft outer rim
    return (250, 248, 240, 255)


def film(x, y):
    band = 34
    if band <= y < HEIGHT - band and 10 <= x < WIDTH - 10:
        return (0, 0, 0, 0)
    # Sprocket holes along the top and bottom bands.
    in_band_y = y if y < band else y - (HEIGHT - band)
    if 11 <= in_band_y < 23 and (x % 26) in range(7, 19):
        return (235, 235, 225, 255)
    return (18, 18, 20, 255)


FRAMES = [("01-wood.png", wood), ("02-silver.png", silver), ("03-white-rounded.png", rounded_white),
          ("04-film.png", film)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "app", "Frames")
    os.makedirs(folder, exist_ok=True)
    for name, pixel in FRAMES:
        write_png(os.path.join(folder, name), WIDTH, HEIGHT, pixel)


if __name__ == "__main__":
    main()
