#!/usr/bin/env bash
# End-to-end sync benchmark against a local murkle-server on loopback.
#
#   bench/sync_e2e_bench.sh [BUILD_DIR]      (default: build)
#
# Data sets: (a) 10,000 files of 1-16 KiB in 100 directories; (b) 8 files of 128 MiB.
# For each: the initial `sync` of a device, a second `sync` with nothing changed, and
# the pull onto a second device, each with wall time, CPU time and peak RSS of
# murkle-syncd, printed beside floors measured in the same run: `cp -r` of the data,
# one SHA-256 pass over every byte, and `rclone copy` into a local crypt remote.
# The benchmark prints figures; it does not pass or fail.
set -euo pipefail

BUILD=${1:-build}
SYNCD=$(readlink -f "$BUILD/murkle-syncd")
SERVER=$(readlink -f "$BUILD/murkle-server")
[[ -x $SYNCD && -x $SERVER ]] || { echo "build murkle-syncd and murkle-server in $BUILD first" >&2; exit 1; }
if ! command -v rclone >/dev/null; then
  echo "installing rclone (Debian package) ..." >&2
  apt-get update -qq >/dev/null && apt-get install -y -qq rclone >/dev/null
fi
[[ -x /usr/bin/time ]] || { apt-get update -qq >/dev/null && apt-get install -y -qq time >/dev/null; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/murkle-bench-XXXXXX")
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" --listen 127.0.0.1:0 --data "$WORK/server" --no-fsync >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 200); do
  URL=$(grep -o 'http://[0-9.]*:[0-9]*' "$WORK/server.log" | head -1 || true)
  [[ -n $URL ]] && break
  sleep 0.05
done
[[ -n $URL ]] || { echo "murkle-server did not start" >&2; cat "$WORK/server.log" >&2; exit 1; }

# A device: its own HOME and XDG directories.
device_env() {
  local h=$WORK/$1
  echo "HOME=$h XDG_CONFIG_HOME=$h/.config XDG_DATA_HOME=$h/.local/share XDG_STATE_HOME=$h/.local/state"
}
syncd() {  # syncd DEVICE ARGS...
  local dev=$1; shift
  env $(device_env "$dev") "$SYNCD" "$@"
}
enroll() {  # enroll DEVICE EMAIL
  mkdir -p "$WORK/$1"
  syncd "$1" init --server "$URL" --email "$2" --device-name "$1" --password-stdin \
    <<<"bench password $2" >"$WORK/$1.init.log" 2>&1 || { cat "$WORK/$1.init.log" >&2; exit 1; }
}

# measure LABEL CMD...: wall, CPU (user+sys) and peak RSS of the command.
printf '%-44s %9s %9s %11s\n' "run" "wall s" "cpu s" "peak RSS"
measure() {
  local label=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$@" >"$WORK/last.out" 2>"$WORK/last.err" || {
    echo "FAILED: $label" >&2; tail -5 "$WORK/last.err" >&2; exit 1; }
  read -r wall user sys rss <"$WORK/time"
  LAST_WALL=$wall
  LAST_RSS_MIB=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '%-44s %9.2f %9.2f %8s MiB\n' "$label" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$LAST_RSS_MIB"
}

gen_small() {  # 10,000 files of 1-16 KiB in 100 directories
  perl -e '
    srand(42);
    my $root = shift;
    open(my $rnd, "<:raw", "/dev/urandom") or die;
    for my $d (0 .. 99) {
      mkdir "$root/dir$d" or die;
      for my $f (0 .. 99) {
        my $n = 1024 + int(rand(15 * 1024 + 1));
        read($rnd, my $buf, $n) == $n or die;
        open(my $fh, ">:raw", "$root/dir$d/file$f.bin") or die;
        print $fh $buf;
        close $fh;
      }
    }' "$1"
}
gen_large() {  # 8 files of 128 MiB
  for i in $(seq 8); do head -c $((128 * 1024 * 1024)) /dev/urandom >"$1/large$i.bin"; done
}

declare -A RESULT
run_set() {  # run_set NAME GENERATOR
  local name=$1 gen=$2
  local data=$WORK/data-$name
  mkdir -p "$data"
  "$gen" "$data"
  local bytes
  bytes=$(du -sb "$data" | cut -f1)
  echo "--- data set ($name): $(find "$data" -type f | wc -l) files, $((bytes / 1000000)) MB"

  measure "($name) floor: cp -r" cp -r "$data" "$WORK/cp-$name"
  measure "($name) floor: sha256 of every byte" sh -c "find '$data' -type f -print0 | sort -z | xargs -0 cat | sha256sum"
  RESULT[$name.hash]=$LAST_WALL
  local rc=$WORK/rclone-$name
  mkdir -p "$rc"
  measure "($name) peer: rclone copy → local crypt" env RCLONE_CONFIG_DISK_TYPE=local \
    RCLONE_CONFIG_SECRET_TYPE=crypt RCLONE_CONFIG_SECRET_REMOTE="disk:$rc" \
    RCLONE_CONFIG_SECRET_PASSWORD="$(rclone obscure bench-password)" rclone --config /dev/null copy "$data" secret:
  RESULT[$name.rclone]=$LAST_WALL
  RESULT[$name.rcloneRSS]=$LAST_RSS_MIB

  local a=up-$name b=down-$name email=bench-$name-$$@example.test
  enroll "$a" "$email"
  enroll "$b" "$email"
  rm -rf "$WORK/$a/Murkle"
  cp -r "$data" "$WORK/$a/Murkle"
  measure "($name) murkle-syncd: initial sync (upload)" env $(device_env "$a") "$SYNCD" sync
  RESULT[$name.up]=$LAST_WALL; RESULT[$name.upRSS]=$LAST_RSS_MIB
  measure "($name) murkle-syncd: second sync, no change" env $(device_env "$a") "$SYNCD" sync
  RESULT[$name.again]=$LAST_WALL; RESULT[$name.againRSS]=$LAST_RSS_MIB
  measure "($name) murkle-syncd: pull onto a second device" env $(device_env "$b") "$SYNCD" sync
  RESULT[$name.pull]=$LAST_WALL; RESULT[$name.pullRSS]=$LAST_RSS_MIB
  if diff -r -q -x .murkle-folder "$data" "$WORK/$b/Murkle" >/dev/null; then echo "($name) second device holds identical files"; else
    echo "($name) WARNING: second device differs from the data set"; fi
  rm -rf "$data" "$WORK/cp-$name" "$rc" "$WORK/$a/Murkle" "$WORK/$b/Murkle"
}

run_set a gen_small
run_set b gen_large

ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
echo
echo "--- against the targets"
echo "initial upload (b): ${RESULT[b.up]} s vs rclone crypt ${RESULT[b.rclone]} s (target: faster; ratio $(ratio "${RESULT[b.up]}" "${RESULT[b.rclone]}"))"
echo "initial upload (a): ${RESULT[a.up]} s vs rclone crypt ${RESULT[a.rclone]} s (target: within 2x; ratio $(ratio "${RESULT[a.up]}" "${RESULT[a.rclone]}"))"
echo "no-change pass (a): ${RESULT[a.again]} s (target < 0.5 s; hashing floor ${RESULT[a.hash]} s)"
echo "no-change pass (b): ${RESULT[b.again]} s (target < 1.2 s; hashing floor ${RESULT[b.hash]} s)"
echo "pull (a): ${RESULT[a.pull]} s, pull (b): ${RESULT[b.pull]} s"
echo "peak RSS of murkle-syncd (target < 32 MiB): (a) ${RESULT[a.upRSS]}/${RESULT[a.againRSS]}/${RESULT[a.pullRSS]} MiB," \
  "(b) ${RESULT[b.upRSS]}/${RESULT[b.againRSS]}/${RESULT[b.pullRSS]} MiB (upload/no-change/pull);" \
  "rclone: (a) ${RESULT[a.rcloneRSS]} MiB, (b) ${RESULT[b.rcloneRSS]} MiB"
