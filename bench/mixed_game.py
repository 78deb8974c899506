#!/usr/bin/env python3
"""Generates a game of typical files, some compressible and some not, for bench/compress_bench.sh.

  mixed_game.py DIR [MIB]     a game of about MIB MiB (default 256)

Shares of the bytes, and what stands for each kind of file:
  35%  already-compressed media (ogg, bik, png): random bytes
  20%  executables and libraries: real machine code, the shared libraries of this system
       (/usr/lib/x86_64-linux-gnu/*.so*, in name order) cut into files
  15%  uncompressed audio (wav): 16-bit samples of a repeating tone with random low bytes
  15%  uncompressed textures (dds): RGBA rows of gradients with two bits of noise per byte
  15%  text (scripts, configuration, localisation): lines of words and numbers
The random parts are the same every run; the machine code is whatever this system holds.
"""
import glob
import os
import random
import sys

from publish_gen import MIB, blob, write


def media(rng, n):
    return blob(rng, n)


def machine_code(n, state):
    # Cuts the system's libraries into the sizes asked for, in order, wrapping round.
    out = bytearray()
    while len(out) < n:
        if not state["buf"]:
            path = state["libs"][state["next"] % len(state["libs"])]
            state["next"] += 1
            try:
                with open(path, "rb") as f:
                    state["buf"] = f.read()
            except OSError:
                continue
        take = min(n - len(out), len(state["buf"]))
        out += state["buf"][:take]
        state["buf"] = state["buf"][take:]
    return bytes(out)


def audio(rng, n):
    n -= n % 2
    period = bytes(int(128 + 100 * ((i % 64) / 32 - 1)) & 0xFF for i in range(64))
    high = (period * (n // 2 // len(period) + 1))[: n // 2]
    buf = bytearray(n)
    buf[0::2] = rng.randbytes(n // 2)
    buf[1::2] = high
    return bytes(buf)


def texture(rng, n):
    width = 1024
    row = bytes((x * 255 // width) & 0xFF for x in range(width * 4))
    rows = []
    for y in range(n // len(row) + 1):
        shade = bytes((b + y) & 0xFF for b in row[:64]) + row[64:]
        rows.append(shade)
    smooth = b"".join(rows)[:n]
    noise = bytes(b & 0x03 for b in rng.randbytes(n))
    return (int.from_bytes(smooth, "little") ^ int.from_bytes(noise, "little")).to_bytes(n, "little")


WORDS = ("the of and to in is you that it he was for on are as with his they at be this have "
         "from or one had by word but not what all were we when your can said there use an each "
         "which she do how their if will up other about out many then them these so some her "
         "would make like him into time has look two more write go see number no way could "
         "people my than first water been call who oil its now find long down day did get come "
         "made may part spawn enemy health damage speed level quest item weapon armor shield").split()


def text(rng, n):
    lines = []
    size = 0
    while size < n:
        kind = rng.random()
        if kind < 0.4:
            line = f"{rng.choice(WORDS)}_{rng.choice(WORDS)} = {rng.randint(0, 10000)}\n"
        elif kind < 0.8:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))).capitalize() + ".\n"
        else:
            line = f'  <entry id="{rng.randint(0, 1 << 20)}" key="{rng.choice(WORDS)}" value="{rng.random():.4f}"/>\n'
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:n]


def main():
    root = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rng = random.Random(20261216)
    total = mib * MIB
    libs = sorted(p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") if os.path.isfile(p))
    code = {"libs": libs, "next": 0, "buf": b""}
    write(f"{root}/Game.exe", machine_code(int(total * 0.08), code))
    for i in range(12):
        write(f"{root}/bin/lib{i:02}.dll", machine_code(int(total * 0.01), code))
    for i in range(6):
        write(f"{root}/data/movies/m{i}.bik", media(rng, int(total * 0.03)))
    for i in range(200):
        write(f"{root}/data/music/t{i:03}.ogg", media(rng, int(total * 0.17 / 200)))
    for i in range(60):
        write(f"{root}/data/sounds/s{i:02}.wav", audio(rng, int(total * 0.15 / 60)))
    for i in range(40):
        write(f"{root}/data/textures/t{i:02}.dds", texture(rng, int(total * 0.15 / 40)))
    for i in range(150):
        write(f"{root}/data/scripts/s{i:03}.lua", text(rng, int(total * 0.10 / 150)))
    for i in range(30):
        write(f"{root}/data/lang/l{i:02}.xml", text(rng, int(total * 0.05 / 30)))


if __name__ == "__main__":
    main()
