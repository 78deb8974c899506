# Sourced by the benchmarks that install the generated game (install_bench.sh, wine_bench.sh).
#
#   bench_game GAME_MIB
#
# Makes $v1 (a game of about GAME_MIB MiB: a few large packs, many small files) and $v2 (its
# patch release) in $work with bench/publish_gen.py, unless $v1 is already there (a kept
# BENCH_DIR); then a new signing key ($work/key, public half in $pubkey) and the store $store
# with version 1 published. Needs $work, $publish and $here (the bench folder).
# Sets $launcher and $publish to the programs of the build folder BUILD; stops when either is
# missing.
#
#   bench_programs BUILD
bench_programs() {
  launcher=$1/src/launcher/rodizudizi
  publish=$1/src/publish/rodizudizi-publish
  for tool in "$launcher" "$publish"; do
    [ -x "$tool" ] || { echo "no $tool; build first (make build)" >&2; exit 2; }
  done
}

bench_game() {
  local game_mib=$1
  v1=$work/v1
  v2=$work/v2
  store=$work/store
  if [ ! -d "$v1" ]; then
    echo "generating the game (${game_mib} MiB) and its patch release..."
    python3 "$here/publish_gen.py" v1 "$v1" "$game_mib"
    python3 "$here/publish_gen.py" v2 "$v1" "$v2"
  fi
  rm -rf "$store" "$work/key"
  pubkey=$("$publish" keygen -out "$work/key" 2>/dev/null)
  "$publish" release -store "$store" -from "$v1" -version 1 -launch Game.exe -key "$work/key" >/dev/null 2>&1
}

# Writes a curl --config file to stdout that fetches every distinct chunk object of MANIFEST from
# BASE into the folder OUT, one file per object named by its hash: the object a launcher fetches,
# the compressed one where the manifest gives the chunk a smaller "z" (the store may hold no raw
# object for it).
#
#   chunk_urls MANIFEST BASE OUT
chunk_urls() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
manifest, base, out = sys.argv[1:]
seen = set()
for f in json.load(open(manifest))["files"]:
    for c in f["chunks"] or []:
        h = c["h"]
        if h not in seen:
            seen.add(h)
            z = ".zst" if 0 < c.get("z", 0) < c["n"] else ""
            print(f'url = "{base}/objects/{h[:2]}/{h}{z}"\noutput = "{out}/{h}"')
PY
}

# nginx (start_nginx) serving ROOT, with FOLDER/access.log holding a line "URI BYTES_SENT" per
# request.
#
#   start_counting_nginx FOLDER ROOT
start_counting_nginx() {
  start_nginx "$1" "    access_log $1/access.log sent;
    location / { root $2; }" "  log_format sent '\$uri \$body_bytes_sent';"
}

# The work folder of a benchmark: sets $work to BENCH_DIR or a new folder NAME.XXXXXX in TMPDIR,
# readable by nginx's workers (they may run as another user); at exit stops nginx (once
# $nginx_pid is set) and removes $work unless BENCH_DIR named it.
#
#   bench_work NAME
bench_work() {
  work=${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")}
  mkdir -p "$work"
  chmod 755 "$work"
  nginx_pid=""
  trap bench_work_cleanup EXIT
}
bench_work_cleanup() {
  stop_nginx
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}

# bench_work for a wine benchmark, which also starts the wine server of $prefix and stops it at
# exit. Needs $here and $prefix.
#
#   wine_work NAME
wine_work() {
  bench_work "$1"
  trap wine_work_cleanup EXIT
  bash "$here/../scripts/wine-server.sh" start "$prefix"
}
wine_work_cleanup() {
  stop_nginx
  bash "$here/../scripts/wine-server.sh" stop "$prefix"
  [ -n "${BENCH_DIR:-}" ] || rm -rf "$work"
}
