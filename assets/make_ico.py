"""Packs the four PNG sizes into murkle-tray.ico (PNG-coded entries, 32 bits each)."""
import struct

sizes = [16, 32, 48, 256]
images = [open(f"murkle-tray-{s}.png", "rb").read() for s in sizes]
offset = 6 + 16 * len(sizes)
header = struct.pack("<HHH", 0, 1, len(sizes))
entries = b""
body = b""
for size, data in zip(sizes, images):
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(body))
    body += data
with open("murkle-tray.ico", "wb") as f:
    f.write(header + entries + body)
