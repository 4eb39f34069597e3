#!/usr/bin/env python3
"""Draws the brand mark at build time: a glowing monitor outline in the design's
blue-to-purple colours, two overlapping screens inside it and an orbit band
around it, on a transparent background. Writes an RGBA PNG.

    draw_brand_mark.py OUTPUT.png
"""
import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 512, 367

# The design gradient: cyan, blue, violet, purple at 0, 42, 78 and 100 %.
STOPS = [(0.0, (0x00, 0xD9, 0xFF)), (0.42, (0x16, 0x8B, 0xFF)),
         (0.78, (0x6C, 0x3B, 0xFF)), (1.0, (0xB0, 0x4D, 0xFF))]


def gradient(t):
    t = min(1.0, max(0.0, t))
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(a + (b - a) * f for a, b in zip(c0, c1))
    return STOPS[-1][1]


def rounded_rect(px, py, cx, cy, half_w, half_h, radius):
    """Signed distance to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - (half_w - radius)
    qy = abs(py - cy) - (half_h - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ellipse(px, py, cx, cy, a, b, angle):
    """Approximate signed distance to a rotated ellipse's outline curve."""
    c, s = math.cos(angle), math.sin(angle)
    x, y = px - cx, py - cy
    u, v = x * c + y * s, -x * s + y * c
    k = math.hypot(u / a, v / b)
    if k == 0:
        return -min(a, b)
    gx, gy = u / (a * a * k), v / (b * b * k)
    return (k - 1.0) / max(math.hypot(gx, gy), 1e-9)


def coverage(distance):
    """Anti-aliased coverage of a shape whose edge lies at distance 0."""
    return min(1.0, max(0.0, 0.5 - distance))


MONITOR = (256.0, 150.0, 150.0, 98.0, 20.0)
SCREEN_A = (222.0, 138.0, 78.0, 52.0, 10.0)
SCREEN_B = (290.0, 166.0, 78.0, 52.0, 10.0)
ORBIT = (256.0, 176.0, 238.0, 72.0, math.radians(-11.0))


def layers(x, y):
    """The shapes under one pixel, back to front, as (rgb, alpha)."""
    t = x / (WIDTH - 1)
    colour = gradient(t)
    out = []
    d_orbit = abs(ellipse(x, y, *ORBIT)) - 4.0
    d_monitor = abs(rounded_rect(x, y, *MONITOR)) - 6.0
    # Glow around the outlines.
    glow = 0.42 * math.exp(-max(d_monitor, 0.0) / 11.0) + 0.30 * math.exp(-max(d_orbit, 0.0) / 9.0)
    if glow > 0.004:
        out.append((colour, min(glow, 0.6)))
    # The back half of the orbit band (above the monitor's centre) goes first.
    orbit_alpha = 0.9 * coverage(d_orbit)
    front = y > ORBIT[1] - (x - ORBIT[0]) * math.tan(ORBIT[4])
    if orbit_alpha > 0 and not front:
        out.append((gradient(1.0 - t), orbit_alpha))
    # Stand of the monitor: neck and foot.
    d_neck = rounded_rect(x, y, 256.0, 268.0, 14.0, 22.0, 4.0)
    d_foot = rounded_rect(x, y, 256.0, 292.0, 62.0, 7.0, 7.0)
    stand = coverage(min(d_neck, d_foot))
    if stand > 0:
        out.append((gradient(0.55), 0.85 * stand))
    # The screen area, lightly tinted, then the two overlapping screens.
    inner = coverage(rounded_rect(x, y, *MONITOR))
    if inner > 0:
        out.append(((12, 22, 48), 0.55 * inner))
    d_a = rounded_rect(x, y, *SCREEN_A)
    d_b = rounded_rect(x, y, *SCREEN_B)
    if coverage(d_a) > 0:
        out.append((gradient(0.2), 0.55 * coverage(d_a)))
    if coverage(abs(d_a) - 2.0) > 0:
        out.append(((0xE8, 0xF6, 0xFF), 0.9 * coverage(abs(d_a) - 2.0)))
    if coverage(d_b) > 0:
        out.append((gradient(0.85), 0.6 * coverage(d_b)))
    if coverage(abs(d_b) - 2.0) > 0:
        out.append(((0xF2, 0xE8, 0xFF), 0.9 * coverage(abs(d_b) - 2.0)))
    # The monitor outline, then the front half of the orbit band.
    if coverage(d_monitor) > 0:
        out.append((colour, coverage(d_monitor)))
    if orbit_alpha > 0 and front:
        out.append((gradient(1.0 - t), orbit_alpha))
    return out


def pixel(x, y):
    r = g = b = a = 0.0  # premultiplied
    for (cr, cg, cb), alpha in layers(x + 0.5, y + 0.5):
        r = cr * alpha + r * (1 - alpha)
        g = cg * alpha + g * (1 - alpha)
        b = cb * alpha + b * (1 - alpha)
        a = alpha + a * (1 - alpha)
    if a <= 0:
        return b"\0\0\0\0"
    return bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: draw_brand_mark.py OUTPUT.png\n")
        return 2
    rows = [b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(WIDTH, HEIGHT, rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
