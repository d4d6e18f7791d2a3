#!/usr/bin/env python3
"""Draws the console's pictures (simple shapes in the product's colours) as
PNG and BMP files beside this script. Run once; the output is checked in."""
import math
import struct
import zlib

BLUE = (28, 78, 140)
LIGHT = (120, 170, 220)
GREEN = (40, 160, 60)
RED = (200, 40, 40)
GOLD = (220, 170, 40)
WHITE = (255, 255, 255)


def canvas(w, h, colour=WHITE, alpha=0):
    return [[colour + (alpha,) for _ in range(w)] for _ in range(h)]


def disc(img, cx, cy, r, colour):
    for y, row in enumerate(img):
        for x in range(len(row)):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                row[x] = colour + (255,)


def rect(img, x0, y0, x1, y1, colour):
    for y in range(max(0, y0), min(len(img), y1)):
        for x in range(max(0, x0), min(len(img[0]), x1)):
            img[y][x] = colour + (255,)


def line(img, x0, y0, x1, y1, width, colour):
    steps = int(max(abs(x1 - x0), abs(y1 - y0)) * 2) + 1
    for i in range(steps + 1):
        t = i / steps
        disc(img, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, colour)


def png(name, img):
    h, w = len(img), len(img[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in img)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(name, img):
    h, w = len(img), len(img[0])
    pad = (4 - (w * 3) % 4) % 4
    pixels = b"".join(b"".join(bytes((px[2], px[1], px[0])) for px in row) + b"\0" * pad for row in reversed(img))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(name, "wb") as f:
        f.write(header + info + pixels)


def xpm(name, img):
    """A C array of XPM lines (compiled in); transparent where alpha is 0."""
    h, w = len(img), len(img[0])
    colours = {}
    for row in img:
        for px in row:
            key = None if px[3] == 0 else px[:3]
            colours.setdefault(key, ".#abcdefghijklmnopqrstuvwxyz"[len(colours)])
    symbol = name.split(".")[0]
    lines = ['"%d %d %d 1"' % (w, h, len(colours))]
    for key, char in colours.items():
        lines.append('"%s c %s"' % (char, "None" if key is None else "#%02x%02x%02x" % key))
    for row in img:
        lines.append('"' + "".join(colours[None if px[3] == 0 else px[:3]] for px in row) + '"')
    with open(name, "w") as f:
        f.write("/* XPM */\nstatic const char* const %s[] = {\n%s};\n" % (symbol, ",\n".join(lines)))


def card(img, x0, y0, x1, y1):
    rect(img, x0, y0, x1, y1, BLUE)
    rect(img, x0 + (x1 - x0) // 6, y0 + (y1 - y0) // 3, x0 + (x1 - x0) // 6 + (x1 - x0) // 4,
         y0 + (y1 - y0) // 3 + (y1 - y0) // 3, GOLD)


def check(img, s, colour):
    disc(img, s / 2, s / 2, s / 2 - 0.5, colour)
    line(img, s * 0.25, s * 0.5, s * 0.42, s * 0.7, s / 8, WHITE)
    line(img, s * 0.42, s * 0.7, s * 0.75, s * 0.3, s / 8, WHITE)


def cross(img, s, colour):
    disc(img, s / 2, s / 2, s / 2 - 0.5, colour)
    line(img, s * 0.3, s * 0.3, s * 0.7, s * 0.7, s / 8, WHITE)
    line(img, s * 0.7, s * 0.3, s * 0.3, s * 0.7, s / 8, WHITE)


img = canvas(32, 32); check(img, 32, GREEN); png("green_ok.png", img)
img = canvas(32, 32); cross(img, 32, RED); png("red_nok.png", img)
img = canvas(32, 32); check(img, 32, GREEN); png("icon_ok.png", img)
img = canvas(32, 32); cross(img, 32, RED); png("icon_nok.png", img)
img = canvas(32, 32); card(img, 2, 7, 30, 25); png("smart_card.png", img)
img = canvas(32, 32); card(img, 2, 4, 26, 22); disc(img, 24, 24, 7, GREEN); rect(img, 23, 20, 25, 28, WHITE); png("smart_card_info.png", img)
img = canvas(32, 32); disc(img, 16, 10, 7, BLUE); disc(img, 16, 30, 13, BLUE); png("personal_info.png", img)
img = canvas(32, 32); disc(img, 16, 16, 15, BLUE); disc(img, 16, 16, 9, WHITE); disc(img, 16, 16, 5, GOLD); png("Tolvane.png", img)
img = canvas(32, 32); card(img, 2, 4, 26, 22); disc(img, 24, 24, 7, GOLD); disc(img, 24, 24, 3, WHITE); png("change_PIN.png", img)
img = canvas(32, 32); disc(img, 16, 16, 15, BLUE); rect(img, 14, 13, 18, 26, WHITE); rect(img, 14, 6, 18, 10, WHITE); png("about.png", img)
img = canvas(16, 16); cross(img, 16, RED); xpm("tool_quit.xpm", img)

img = canvas(420, 60, BLUE, 255)
for x in range(420):
    for y in range(60):
        if (x - 380) ** 2 + (y - 30) ** 2 <= 22 ** 2:
            img[y][x] = GOLD + (255,)
bmp("banner.bmp", img)
img = [[tuple(int(a + (b - a) * x / 419) for a, b in zip(BLUE, WHITE)) + (255,) for x in range(420)] for _ in range(6)]
bmp("gradient.bmp", img)
img = canvas(160, 60, WHITE, 255)
disc(img, 30, 30, 26, BLUE); disc(img, 30, 30, 16, WHITE); disc(img, 30, 30, 9, GOLD)
for i in range(5):
    rect(img, 66 + i * 18, 20, 78 + i * 18, 40, LIGHT)
bmp("tllogo.bmp", img)
img = canvas(110, 240, WHITE, 255)
card(img, 10, 40, 100, 100)
disc(img, 55, 170, 30, GOLD); disc(img, 55, 170, 14, WHITE); rect(img, 50, 184, 60, 225, GOLD)
bmp("change_pin_C24.bmp", img)
