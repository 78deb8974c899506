#!/usr/bin/env bash
# Counts the Windows file calls RoDizudizi.exe makes under wine, per installed file and per
# chunk, for a fresh install of the benchmark game and for its update to the patch release,
# run by hand (not in CI):
#
#   bench/wine_calls.sh [LINUX_BUILD] [WINDOWS_BUILD]
#
# Wine's relay log records every call the program makes into KERNEL32/KERNELBASE; the calls an
# antivirus filter sees on Windows are counted: opens (CreateFileW), closes (CloseHandle),
# flushes (FlushFileBuffers), attribute queries (GetFileAttributesExW, GetFileAttributesW,
# FindFirstFileExW, GetFileInformationByHandle(Ex), GetFileSizeEx), length and attribute
# changes (SetFileInformationByHandle, SetFileAttributesW, SetFileTime) and file-system
# controls (DeviceIoControl). GAME_MIB (default 16) sizes the game; WINE_EXE runs another
# RoDizudizi.exe (an earlier build, to compare).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lbuild=$(cd "${1:-$here/../build}" && pwd)
wbuild=$(cd "${2:-$here/../build-windows}" && pwd)
exe=${WINE_EXE:-$wbuild/src/launcher/RoDizudizi.exe}
publish=$lbuild/src/publish/rodizudizi-publish
for tool in "$exe" "$publish"; do
  [ -e "$tool" ] || { echo "no $tool; build first (make build windows)" >&2; exit 2; }
done
source "$here/../scripts/nginx-serve.sh"
source "$here/bench_game.sh"
prefix=$wbuild/wineprefix
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

wine_work wine-calls

bench_game "${GAME_MIB:-16}"
"$publish" release -store "$store" -from "$v2" -version 2 -launch Game.exe -key "$work/key" \
  -channel next >/dev/null 2>&1
start_nginx "$work/nginx" "    location / { root $store; }"
base="http://127.0.0.1:$nginx_port"

calls='CreateFileW CloseHandle FlushFileBuffers GetFileAttributesExW GetFileAttributesW FindFirstFileExW GetFileInformationByHandle GetFileInformationByHandleEx GetFileSizeEx SetFileInformationByHandle SetFileAttributesW SetFileTime DeviceIoControl'
# Only the program's own calls into kernel32: the relay log of everything would be gigabytes.
include=$(echo "$calls" | tr ' ' '\n' | sed 's/^/KERNEL32./' | paste -sd';')
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d "$include" /f >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Debug' /v RelayFromInclude /t REG_SZ /d "RoDizudizi.exe" /f >/dev/null 2>&1
# The prefix is the build's, shared with the tests: the filter goes whatever happens.
trap '/usr/lib/wine/wine64 reg delete "HKCU\Software\Wine\Debug" /f >/dev/null 2>&1 || true; wine_work_cleanup' EXIT

# report LOG FILES CHUNKS STAGED: the calls of LOG in all, per file and per chunk of the
# release, and the opens, closes and flushes of staged files per staged file.
report() {
  python3 - "$@" <<'PY'
import collections, re, sys
log, files, chunks, staged = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
n = collections.Counter()
pending = {}  # thread -> path of the CreateFileW under way
handles = {}  # open file handle -> path
kind = collections.Counter()  # ("open"/"close"/"flush", "staged"/"other")
def where(path):
    return "staged" if "\\state\\staging\\" in path else "other"
for line in open(log, errors="replace"):
    m = re.match(r"(\w+):Call KERNEL32\.(\w+)\((.*)\) ret=", line)
    if m:
        thread, name, args = m.groups()
        n[name] += 1
        if name == "CreateFileW":
            # The log escapes each backslash of the path.
            path = re.search(r'L"((?:[^"\\]|\\.)*)"', args).group(1)
            pending[thread] = path.replace("\\\\", "\\")
        elif name in ("CloseHandle", "FlushFileBuffers"):
            h = args.split(",")[0]
            if h in handles:
                kind[("close" if name == "CloseHandle" else "flush", where(handles[h]))] += 1
                if name == "CloseHandle":
                    del handles[h]
        continue
    m = re.match(r"(\w+):Ret  KERNEL32\.CreateFileW\(\) retval=(\w+)", line)
    if m and m.group(1) in pending:
        path = pending.pop(m.group(1))
        if m.group(2) != "ffffffffffffffff":
            handles[m.group(2)] = path
            kind[("open", where(path))] += 1
groups = {
    "opens": ["CreateFileW"],
    "closes (any handle)": ["CloseHandle"],
    "flushes": ["FlushFileBuffers"],
    "attribute queries": ["GetFileAttributesExW", "GetFileAttributesW", "FindFirstFileExW",
                          "GetFileInformationByHandle", "GetFileInformationByHandleEx",
                          "GetFileSizeEx"],
    "length/attribute sets": ["SetFileInformationByHandle", "SetFileAttributesW", "SetFileTime"],
    "file-system controls": ["DeviceIoControl"],
}
print(f"  {files} files, {chunks} chunks, {staged} staged files")
for g, names in groups.items():
    total = sum(n[x] for x in names)
    detail = ", ".join(f"{x} {n[x]}" for x in names if n[x])
    print(f"  {g:22} {total:7d}  per file {total / files:6.2f}  per chunk {total / chunks:6.2f}"
          + (f"  ({detail})" if detail else ""))
s = max(staged, 1)
print(f"  staged files: opens {kind[('open', 'staged')] / s:.2f}, file closes"
      f" {kind[('close', 'staged')] / s:.2f}, flushes {kind[('flush', 'staged')] / s:.2f} per staged"
      f" file; other files: {kind[('open', 'other')]} opens, {kind[('close', 'other')]} closes,"
      f" {kind[('flush', 'other')]} flushes")
PY
}
# stats MANIFEST [OLD]: the number of files and of chunks (with their repeats) that MANIFEST
# lists, and of the files that differ from OLD's (all without OLD).
stats() {
  python3 - "$@" <<'PY'
import json, sys
fs = json.load(open(sys.argv[1]))["files"]
old = {}
if len(sys.argv) > 2:
    old = {f["path"]: f["sha256"] for f in json.load(open(sys.argv[2]))["files"]}
changed = [f for f in fs if old.get(f["path"]) != f["sha256"]]
print(len(fs), sum(len(f["chunks"] or []) for f in fs), len(changed))
PY
}
run() {  # NAME ROOT ARGS...
  local name=$1 root=$2
  shift 2
  WINEDEBUG=-all,+relay /usr/lib/wine/wine64 "$root/RoDizudizi.exe" -no-pause -no-launch "$@" \
    </dev/null >"$work/$name.out" 2>"$work/$name.relay" ||
    { tail -n 20 "$work/$name.out" "$root/state/launcher.log" >&2; exit 1; }
}

root=$work/root
rm -rf "$root"
mkdir -p "$root"
cp "$exe" "$root/RoDizudizi.exe"
printf '{"base":"%s","pubkey":"%s"}\n' "$base" "$pubkey" >"$root/rodizudizi.json"
run install "$root"
grep -q ' Updated (none) -> 1: ' "$root/state/launcher.log" || { echo "no install" >&2; exit 1; }
echo "fresh install of version 1:"
report "$work/install.relay" $(stats "$store/manifests/1.json")

run update "$root" -channel next
grep -q ' Updated 1 -> 2: ' "$root/state/launcher.log" || { echo "no update" >&2; exit 1; }
diff -r -q "$v2" "$root/game" >/dev/null || { echo "the updated game differs from v2" >&2; exit 1; }
echo "update 1 -> 2 ($(grep ' Updated 1 -> 2: ' "$root/state/launcher.log" | sed 's/.*: //')):"
report "$work/update.relay" $(stats "$store/manifests/2.json" "$store/manifests/1.json")
