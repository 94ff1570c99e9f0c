#!/usr/bin/env python3
"""Writes small seed sessions for fuzz_rfb_client: each a server's greeting, security,
ServerInit and a few messages."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_rfb_client")
os.makedirs(here, exist_ok=True)

def server_init(w, h, name=b"seed"):
    fmt = bytes([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0])
    return struct.pack(">HH", w, h) + fmt + struct.pack(">I", len(name)) + name

def rect(x, y, w, h, enc):
    return struct.pack(">HHHHi", x, y, w, h, enc)

raw = b"\x00\x00\x00\x01" + rect(1, 1, 2, 2, 0) + bytes(range(16))
copy = b"\x00\x00\x00\x01" + rect(0, 0, 3, 3, 1) + struct.pack(">HH", 1, 1)
rre = b"\x00\x00\x00\x01" + rect(0, 0, 4, 4, 2) + struct.pack(">I", 2) + b"\x10\x20\x30\x00" \
    + b"\x01\x02\x03\x00" + struct.pack(">HHHH", 0, 0, 2, 2) + b"\x04\x05\x06\x00" + struct.pack(">HHHH", 1, 1, 9, 9)
others = b"\x02" + b"\x03\x00\x00\x00" + struct.pack(">I", 3) + b"abc" + b"\x01\x00" + struct.pack(">HH", 0, 1) + bytes(6)

# The pseudo-encodings and a compressed rectangle in one update of unknown length.
pseudo = b"\x00\x00\xff\xff" + rect(0, 0, 6, 5, -223) + rect(0, 0, 5, 4, -308) + b"\x01\x00\x00\x00" + bytes(16) \
    + rect(1, 1, 2, 2, -239) + bytes(16) + b"\xc0\x40" \
    + rect(0, 0, 2, 1, -240) + b"\xff\x00\x00\x00\x00\xff" + b"\x80" + b"\xc0" \
    + rect(0, 0, 16, 4, 5) + bytes([2 | 8]) + b"\x01\x02\x03\x00" + bytes([1, 0x11, 0x10]) \
    + rect(0, 0, 2, 2, 7) + bytes([0x80, 1, 2, 3]) + rect(0, 0, 0, 0, -224)
fence = b"\x96" + b"\xf8\x00\x00\x00" + struct.pack(">I", 0x80000005) + b"\x02ab"

seeds = {
    "v38_pseudo": b"RFB 003.008\n" + b"\x01\x01" + struct.pack(">I", 0) + server_init(8, 8) + fence + pseudo + raw,
    "v33_none": b"RFB 003.003\n" + struct.pack(">I", 1) + server_init(4, 4) + raw + copy + rre + others,
    "v38_vncauth": b"RFB 003.008\n" + b"\x02\x10\x02" + bytes(range(16)) + struct.pack(">I", 0) + server_init(8, 2) + rre + raw,
    "v37_none": b"RFB 003.007\n" + b"\x01\x01" + server_init(3, 5) + copy + raw,
    "v38_refused": b"RFB 003.008\n" + b"\x00" + struct.pack(">I", 5) + b"nope!",
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)

# Seeds for the decoder targets: framebuffer width and height, then rectangles as
# x, y (a byte each), width, height, body length (16 bits each) and the body.
import zlib

def decoder_rect(x, y, w, h, body):
    return bytes([x, y]) + struct.pack(">HHH", w, h, len(body)) + body

def pixel(r, g, b):
    return bytes([b, g, r, 0])

def cpixel(r, g, b):
    return bytes([b, g, r])

class Deflater:
    def __init__(self):
        self.z = zlib.compressobj()
    def part(self, data):
        return self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)

def compact(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x4000:
        return bytes([n & 0x7F | 0x80, n >> 7])
    return bytes([n & 0x7F | 0x80, (n >> 7) & 0x7F | 0x80, n >> 14])

hextile = bytes([2 | 4 | 8]) + pixel(255, 0, 0) + pixel(0, 255, 0) + bytes([1, 0x11, 0x21]) \
    + bytes([1]) + b"".join(pixel(i, i, i) for i in range(4 * 16)) + bytes([0]) \
    + bytes([8 | 16, 1]) + pixel(0, 0, 255) + bytes([0x00, 0x31])
z = Deflater()
first = z.part(b"".join(pixel(i, 2 * i, 3 * i) for i in range(8)))
second = z.part(b"".join(pixel(9, i, 9) for i in range(3)))
zlib_seed = decoder_rect(0, 0, 4, 2, struct.pack(">I", len(first)) + first) \
    + decoder_rect(1, 2, 3, 1, struct.pack(">I", len(second)) + second)
z = Deflater()
tile = bytes([3]) + cpixel(1, 2, 3) + cpixel(4, 5, 6) + cpixel(7, 8, 9) + bytes([0b00011000, 0b10000000])
runs = bytes([128]) + cpixel(255, 0, 0) + bytes([3]) + bytes([130]) + cpixel(0, 0, 0) + cpixel(9, 9, 9) \
    + bytes([0x80, 1, 0x01])
zrle_a, zrle_b = z.part(tile), z.part(runs[:5])
zrle_seed = decoder_rect(0, 0, 4, 2, struct.pack(">I", len(zrle_a)) + zrle_a) \
    + decoder_rect(2, 2, 2, 2, struct.pack(">I", len(zrle_b)) + zrle_b)
streams = [Deflater() for _ in range(4)]
copy = streams[1].part(bytes(range(24)))
palette = streams[2].part(bytes([i % 5 for i in range(16)]))
gradient = streams[0].part(bytes(range(36)))
tight_seed = decoder_rect(0, 0, 8, 6, bytes([0x80, 10, 20, 30])) \
    + decoder_rect(7, 0, 1, 3, bytes([0x00]) + bytes(range(9))) \
    + decoder_rect(0, 0, 4, 2, bytes([0x10]) + compact(len(copy)) + copy) \
    + decoder_rect(0, 2, 7, 3, bytes([0x60, 1, 1, 0, 0, 255, 255, 255, 255, 0xAA, 0x54, 0xFE])) \
    + decoder_rect(0, 0, 4, 4, bytes([0x60, 1, 4]) + bytes(range(15)) + compact(len(palette)) + palette) \
    + decoder_rect(1, 1, 4, 3, bytes([0x40, 2]) + compact(len(gradient)) + gradient)

for target, data in {"fuzz_rfb_hextile": b"\x20\x20" + decoder_rect(2, 1, 20, 18, hextile),
                     "fuzz_rfb_zlib": b"\x08\x08" + zlib_seed,
                     "fuzz_rfb_zrle": b"\x08\x08" + zrle_seed,
                     "fuzz_rfb_tight": b"\x10\x10" + tight_seed}.items():
    folder = os.path.join(os.path.dirname(here), target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed"), "wb") as f:
        f.write(data)
