#!/usr/bin/python3
"""Writes the workbench's hostile inputs into the folder given as argument
(only the named ones when names follow it).

Each is small or made from a short pattern repeated; sizes are chosen so that
each input reaches the bound it tests (a window seam, a list cap) and no more.
"""
import gzip
import os
import random
import struct
import sys
import zipfile

out = sys.argv[1]
only = set(sys.argv[2:])
MiB = 1 << 20


def put(name, data):
    if only and name not in only:
        return
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def repeat_to(pattern, size):
    return (pattern * (size // len(pattern) + 1))[:size]


def wav(tag, bits, frames):
    data = b"".join(frames)
    fmt = struct.pack("<HHIIHH", tag, 1, 8000, 8000 * bits // 8, bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


# Float audio with samples that are not finite, and huge finite ones.
special = [float("nan"), float("inf"), float("-inf"), 0.5, -0.25]
put("nan-f32.wav", wav(3, 32, [struct.pack("<f", special[i % 5]) for i in range(8192)]))
put("huge-f64.wav", wav(3, 64, [struct.pack("<d", [1e308, -1e308, float("nan"), 1.0][i % 4]) for i in range(8192)]))

# 8-bit carriers: 64 MiB of samples (the most a WAV may hold) and 16 MiB (the
# most an insertion builds), and a small picture to insert.
def wav8(n):
    fmt = struct.pack("<HHIIHH", 1, 1, 44100, 44100, 1, 8)
    data = repeat_to(bytes(range(64, 192)), n)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


put("carrier-64m.wav", wav8(64 * MiB))
put("carrier-16m.wav", wav8(16 * MiB - 4 * 44100 * 2))


def png(w, h):
    import zlib
    raw = b"".join(b"\x00" + bytes((x * 7 + y * 3) % 256 for x in range(w * 3)) for y in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


put("picture.png", png(64, 48))

# One 32 MiB line of IPv4 addresses.
rng = random.Random(7)
line = b" ".join(b"%d.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(256))
                 for _ in range(4096)) + b" "
put("ipv4-line.txt", repeat_to(line, 32 * MiB))

# Dense indicators of every kind.
put("dense-iocs.txt", repeat_to(
    b"http://a.example.com/x?q=1 user@mail.example.org 10.1.2.3 d41d8cd98f00b204e9800998ecf8427e "
    b"C:\\Windows\\System32\\x.dll \\\\srv\\share\\f HKLM\\Software\\Run /usr/lib/x.so "
    b"123e4567-e89b-12d3-a456-426614174000 1:2:3:4:5:6:7:8 abcdefghijklmnop.onion\n", 16 * MiB))

# Two 8 MiB files that differ at every other byte.
put("diff-a.bin", bytes(8 * MiB))
put("diff-b.bin", repeat_to(b"\x00\xff", 8 * MiB))

# Timestamps everywhere: every 4 bytes a plausible Unix time.
put("timestamps.bin", repeat_to(b"\x00\x00\x00\x60", 8 * MiB))

# 40 MiB of one bzip2 header repeated (more than one scan window).
put("bzip2-headers.bin", repeat_to(b"BZh91AY&SY" + bytes(22), 40 * MiB))

# A JPEG made of 1.5 million empty APP1 segments.
put("app1.jpg", b"\xff\xd8" + b"\xff\xe1\x00\x02" * (1536 * 1024) + b"\xff\xd9")

# A PDF of 400,000 empty objects.
pdf = bytearray(b"%PDF-1.4\n")
for i in range(1, 400001):
    pdf += b"%d 0 obj\n<<>>\nendobj\n" % i
pdf += b"trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n"
put("objects.pdf", bytes(pdf))


# A SquashFS image whose folders share their children: folder i holds "a"
# and "b", both folder i+1, so the tree has 2^levels paths in a few bytes.
def squashfs_dag(levels):
    inodes = bytearray()
    dirs = bytearray()
    for i in range(levels + 1):
        if i < levels:
            listing = struct.pack("<III", 1, 0, i + 2)
            for name in (b"a", b"b"):
                listing += struct.pack("<HhHH", 32 * (i + 1), 0, 1, len(name) - 1) + name
            off = len(dirs)
            dirs += listing
            size = len(listing) + 3
        else:
            off, size = 0, 3
        inodes += struct.pack("<HHHHII", 1, 0o755, 0, 0, 0, i + 1)
        inodes += struct.pack("<IIHHI", 0, 2, size, off, i + 1)
    meta_inodes = struct.pack("<H", len(inodes) | 0x8000) + inodes
    meta_dirs = struct.pack("<H", len(dirs) | 0x8000) + dirs
    inode_table = 96
    dir_table = inode_table + len(meta_inodes)
    end = dir_table + len(meta_dirs)
    sb = struct.pack("<IIIIIHHHHHHQQQQQQQQ", 0x73717368, levels + 1, 0, 131072, 0, 1, 17, 0, 1, 4, 0,
                     0, end, end, 0xFFFFFFFFFFFFFFFF, inode_table, dir_table, end, 0xFFFFFFFFFFFFFFFF)
    return sb + meta_inodes + meta_dirs


put("dag.squashfs", squashfs_dag(40))

# A small file for the parameter cases.
put("small.bin", bytes(range(256)) * 4096)

# Seams of the windowed signature scan: a gzip that starts 100 bytes before
# the end of the first window (in its overlap), and a ZIP whose members run
# across the first 32 MiB step.
gz = gzip.compress(random.Random(3).randbytes(200000), mtime=1)
seam = 33 * MiB - 100
put("seam-gzip.bin", bytes(seam) + gz + bytes(MiB))
members = bytearray()
import io
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    for k in range(4):
        z.writestr("m%d.bin" % k, random.Random(k).randbytes(MiB // 2))
zdata = buf.getvalue()
put("seam-zip.bin", bytes(32 * MiB - MiB) + zdata + bytes(MiB))
with open(os.path.join(out, "seam-offsets.txt"), "w") as f:
    f.write("%d %d %d %d\n" % (seam, len(gz), 32 * MiB - MiB, len(zdata)))
