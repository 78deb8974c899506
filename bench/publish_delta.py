#!/usr/bin/env python3
"""What a launcher must download to go from one version to the next.

  publish_delta.py manifest V1.json V2.json   chunks of two release manifests
  publish_delta.py sent V1.json V2.json       the same, counting the bytes a launcher is sent:
                                              a chunk's compressed object where it has one
  publish_delta.py caidx V1.caidx V2.caidx    chunks of two casync indexes

Prints one line: new_bytes new_chunks chunks_v2, where new_bytes and new_chunks count the
distinct chunks of the second version that the first one lacks and chunks_v2 counts the chunk
references of the second version.
"""
import json
import struct
import sys


def manifest_chunks(path, sent=False):
    with open(path, "rb") as f:
        m = json.load(f)
    chunks = {}
    refs = 0
    for file in m["files"]:
        for c in file["chunks"] or []:
            chunks[c["h"]] = (c.get("z") or c["n"]) if sent else c["n"]
            refs += 1
    return chunks, refs


def sent_chunks(path):
    return manifest_chunks(path, sent=True)


def caidx_chunks(path):
    # An index is a 48-byte header, a 16-byte table header, then items of (end offset, 32-byte
    # chunk id) up to a tail whose first word is zero.
    with open(path, "rb") as f:
        data = f.read()
    pos = 48 + 16
    start = 0
    chunks = {}
    refs = 0
    while pos + 40 <= len(data):
        end, cid = struct.unpack_from("<Q32s", data, pos)
        if end == 0:
            break
        chunks[cid] = end - start
        start = end
        refs += 1
        pos += 40
    return chunks, refs


def main():
    readers = {"manifest": manifest_chunks, "sent": sent_chunks, "caidx": caidx_chunks}
    if len(sys.argv) != 4 or sys.argv[1] not in readers:
        sys.exit(__doc__)
    read = readers[sys.argv[1]]
    old, _ = read(sys.argv[2])
    new, refs = read(sys.argv[3])
    missing = {h: n for h, n in new.items() if h not in old}
    print(sum(missing.values()), len(missing), refs)


if __name__ == "__main__":
    main()
