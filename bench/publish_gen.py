#!/usr/bin/env python3
"""Generates the benchmark game for bench/publish_bench.sh.

  publish_gen.py v1 DIR [MIB]     a game of about MIB MiB (default 1024), the same bytes every time
  publish_gen.py v2 V1DIR V2DIR   V1DIR copied and edited the way a patch release edits a game:
                                  bytes inserted into the middle of a large pack, small in-place
                                  patches scattered over the executable, files added, removed and
                                  renamed, one text file edited
"""
import os
import random
import shutil
import sys

MIB = 1 << 20
KIB = 1 << 10


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def blob(rng, n):
    # Game data is mostly compressed already: random bytes stand in for it.
    return b"".join(rng.randbytes(min(MIB, n - i)) for i in range(0, n, MIB))


def v1(root, mib):
    rng = random.Random(20260101)
    s = mib / 1024  # sizes below are for a 1 GiB game
    big = lambda n: max(1, int(n * s))
    write(f"{root}/Game.exe", blob(rng, big(48 * MIB)))
    write(f"{root}/data/pack0.pak", blob(rng, big(384 * MIB)))
    write(f"{root}/data/pack1.pak", blob(rng, big(192 * MIB)))
    write(f"{root}/data/movies/intro.bik", blob(rng, big(96 * MIB)))
    for i in range(40):
        write(f"{root}/data/levels/level{i:02}.lvl", blob(rng, big(rng.randint(2 * MIB, 6 * MIB))))
    for i in range(1500):
        write(f"{root}/data/textures/t{i:04}.dds", blob(rng, big(rng.randint(16 * KIB, 160 * KIB))))
    for i in range(400):
        write(f"{root}/data/sounds/s{i:03}.ogg", blob(rng, big(rng.randint(8 * KIB, 64 * KIB))))
    for i in range(20):
        lines = [f"key{k} = {rng.randint(0, 1 << 30)}\n" for k in range(rng.randint(30, 120))]
        write(f"{root}/config/settings{i:02}.ini", "".join(lines).encode())


def v2(src, root):
    rng = random.Random(20260202)
    shutil.copytree(src, root)
    # Bytes inserted into the middle of the largest pack.
    pack = f"{root}/data/pack0.pak"
    with open(pack, "rb") as f:
        data = f.read()
    mid = len(data) // 2 + 12345
    write(pack, data[:mid] + blob(rng, 4 * KIB) + data[mid:])
    # Small in-place patches scattered over the executable (a rebuilt binary).
    exe = f"{root}/Game.exe"
    size = os.path.getsize(exe)
    with open(exe, "r+b") as f:
        for _ in range(25):
            n = rng.randint(4, 64)
            f.seek(rng.randrange(0, size - n))
            f.write(blob(rng, n))
    # Files added.
    write(f"{root}/data/levels/level40.lvl", blob(rng, 5 * MIB))
    for i in range(30):
        write(f"{root}/data/textures/new{i:02}.dds", blob(rng, rng.randint(16 * KIB, 160 * KIB)))
    # Files removed.
    for i in range(0, 400, 20):
        os.remove(f"{root}/data/textures/t{i:04}.dds")
    for i in (7, 21):
        os.remove(f"{root}/data/levels/level{i:02}.lvl")
    # Files renamed and moved.
    for i in range(1000, 1030):
        os.rename(f"{root}/data/textures/t{i:04}.dds", f"{root}/data/textures/tex{i:04}.dds")
    os.makedirs(f"{root}/data/levels/old")
    os.rename(f"{root}/data/levels/level05.lvl", f"{root}/data/levels/old/level05.lvl")
    os.rename(f"{root}/data/movies/intro.bik", f"{root}/data/movies/intro_v2.bik")
    # One text file edited.
    ini = f"{root}/config/settings03.ini"
    with open(ini, "ab") as f:
        f.write(b"new_option = 1\n")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "v1":
        v1(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1024)
    elif len(sys.argv) == 4 and sys.argv[1] == "v2":
        v2(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
