#!/usr/bin/env python3
"""Seeds for fuzz_fat_layer: small cards made by mkfs.fat and filled by
mtools, each written as the target's input (8 operation bytes, then every
sector that is not all zeros as a 4-byte sector number and its 512 bytes).
Run from anywhere; writes into corpus/fat_layer next to this script."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fat_layer")

# (name, mkfs.fat arguments, size in KiB, files to copy in)
CARDS = [
    ("fat12_1k", ["-F", "12", "-s", "2", "-r", "32"], 1024, {"TDATA.CSV": 700}),
    ("fat12_empty", ["-F", "12", "-s", "1", "-r", "16"], 512, {}),
    ("fat16_512", ["-F", "16", "-s", "1", "-r", "32"], 4096, {"TDATA.CSV": 1500, "F.TXT": 40}),
    ("fat16_4k", ["-F", "16", "-s", "8", "-r", "64"], 40960, {"LOG": 9000}),
    ("fat32_512", ["-F", "32", "-s", "1", "-f", "1"], 34 * 1024, {"TDATA.CSV": 1200}),
]


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, args, kib, files in CARDS:
            img = os.path.join(tmp, name + ".img")
            run("mkfs.fat", "-C", "-i", "12345678", *args, img, str(kib))
            for fname, size in files.items():
                host = os.path.join(tmp, fname)
                with open(host, "wb") as f:
                    f.write(bytes((i * 7) % 26 + 97 for i in range(size)))
                run("mcopy", "-i", img, host, "::" + fname)
            data = open(img, "rb").read()
            for ops, suffix in ((bytes([0, 0x40, 0x01, 3, 1, 9, 0, 0]), ""), (bytes([1, 0xF0, 0x02, 5, 2, 0, 1, 1]), "_unlink")):
                out = bytearray(ops)
                for s in range(len(data) // 512):
                    sector = data[s * 512:(s + 1) * 512]
                    if any(sector):
                        out += struct.pack("<I", s) + sector
                with open(os.path.join(OUT, name + suffix), "wb") as f:
                    f.write(out)


if __name__ == "__main__":
    main()
