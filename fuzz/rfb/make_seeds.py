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

seeds = {
    "v33_none": b"RFB 003.003\n" + struct.pack(">I", 1) + server_init(4, 4) + raw + copy + rre + others,
    "v38_vncauth": b"RFB 003.008\n" + b"\x02\x10\x02" + bytes(range(16)) + struct.pack(">I", 0) + server_init(8, 2) + rre + raw,
    "v37_none": b"RFB 003.007\n" + b"\x01\x01" + server_init(3, 5) + copy + raw,
    "v38_refused": b"RFB 003.008\n" + b"\x00" + struct.pack(">I", 5) + b"nope!",
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
