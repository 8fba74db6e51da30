#!/usr/bin/env bash
# bench/windows.sh WINBUILD OUT SIZE_MIB COUNT ENTRIES
#
# The Windows program (VaroUpdate.exe from WINBUILD, a build folder of the
# windows preset) under Wine, on a Wine virtual desktop on Xvfb, against nginx on
# loopback, beside a floor of the bench's own (bench/windows/): a WinINet
# fetcher of 64 KiB reads into a file, under the same Wine. Every run of
# the program is a fresh installation with [Update] StartNextAtOnce=1 and
# its stand-in client (bench/ClientStamp.cpp, built for Windows); every
# command starts after a sync. A round of the program and the fetcher
# first, not counted (Wine's first runs start its services), then BENCH_RUNS
# rounds, and the medians in OUT/windows-SIZE_MIB.json:
#
#   big_varo_s          one file of SIZE_MIB MiB: seconds from the program's
#                       start to its client's start
#   big_varo_exit_s     the same to the program's end
#   big_fetch_s         the fetcher, start to end, for the same file
#   big_fetch_flush_s   the same with the file flushed to the disk before it
#                       is closed (the durability the program gives)
#   big_ratio           big_varo_s / big_fetch_s (goal <= 1.3)
#   big_ratio_flush     big_varo_s / big_fetch_flush_s
#   max_tick_gap_ms     the longest gap between two 200 ms ticks of the
#                       window in the big file's runs (VARO_TICK_LOG),
#                       median of the runs; worst_tick_gap_ms and
#                       worst_run_stall_ms as in bench_gap_fields
#   small_varo_s        COUNT files of 8 KiB: the program, start to client start
#   small_fetch_s       one fetcher process fetching the same URLs in turn
#   small_ratio         small_varo_s / small_fetch_s
#   list_run_s          a list of ENTRIES entries, all up to date, against an
#                       installation of as many files: start to client start
#                       (in the first BENCH_WINDOWS_LIST_RUNS rounds only)
#   list_runs           BENCH_WINDOWS_LIST_RUNS
#   list_max_tick_gap_ms, list_worst_tick_gap_ms, list_worst_run_stall_ms
#                       the window's tick gaps in those runs
#   close_ms            from a click on the close button (bench/windows/
#                       CloseClick.cpp, through the system's input queue)
#                       while a download runs, to the process's end
#   close_floor_ms      the same for a bare window of the bench's own with a
#                       tray icon (bench/windows/BareWindow.cpp): Wine's own
#                       teardown of a window and a tray icon
#   close_over_floor_ms close_ms - close_floor_ms (goal < 1000)
#   load_min, load_max  the machine's load average (1 min) seen at the
#                       rounds' starts
#   runs                BENCH_RUNS
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 WINBUILD OUT SIZE_MIB COUNT ENTRIES" >&2
  exit 2
fi
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
size=$3 count=$4 entries=$5
runs=${BENCH_RUNS:-5}
# The list's runs take minutes each under Wine (a wineserver request for
# every file looked at): BENCH_WINDOWS_LIST_RUNS of the rounds have one.
list_runs=${BENCH_WINDOWS_LIST_RUNS:-$runs}
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

program=$build/bin/VaroUpdate.exe
helpers=$build/bench/windows
for file in "$program" "$helpers"/{wininet_fetch,close_click,bare_window,client_stamp}.exe; do
  [ -f "$file" ] || { echo "bench: no $file (build the windows preset)" >&2; exit 1; }
done

# Wine in a prefix of the bench's own, kept between runs (made once, in
# about half a minute), with one wineserver for the whole script.
export WINEPREFIX=${BENCH_WINEPREFIX:-$here/../build/wine-bench}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

work=$(mktemp -d /tmp/varo-bench-windows.XXXXXX)
chmod 755 "$work"  # nginx workers read it as another user
cleanup() {
  "$wineserver" --kill 2>/dev/null || true
  bench_nginx_stop
  bench_display_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The Windows name of a path: Wine's drive Z: is the root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The served files: one big file, COUNT small ones, a file for the close
# measure (served slowly, under /slow/), and their lists.
mkdir -p "$work/site/files"
head -c $((size << 20)) /dev/urandom >"$work/site/files/big.bin"
head -c $((32 << 20)) /dev/urandom >"$work/site/files/close.bin"
names=()
for i in $(seq -f '%05g' 1 "$count"); do
  names+=("f$i.bin")
  head -c 8192 /dev/urandom >"$work/site/files/f$i.bin"
done
bench_nginx_start "$work/site"
write_list() {  # FILE PREFIX NAME...: the list of the files named, served from PREFIX
  local file=$1 prefix=$2 name
  shift 2
  {
    echo '<?xml version="1.0" encoding="utf-8"?>'
    echo '<UpdateList>'
    for name in "$@"; do
      echo "<File><FileName>$name</FileName><Length>$(stat -c %s "$work/site/files/$name")</Length>" \
        "<URL>$BENCH_BASE$prefix/files/$name</URL></File>"
    done
    echo '</UpdateList>'
  } >"$file"
}
write_list "$work/site/Big.xml" "" big.bin
write_list "$work/site/Small.xml" "" "${names[@]}"
write_list "$work/site/Close.xml" /slow close.bin
for name in "${names[@]}"; do
  printf '%s/files/%s %s\n' "$BENCH_BASE" "$name" "$(winpath "$work/fetched/$name")"
done >"$work/small.fetch"

bench_display_start
mkdir -p "$WINEPREFIX"
"$wineserver" --kill 2>/dev/null || true
"$wineserver" --persistent
"$wine" wineboot --init >/dev/null 2>&1
# Windows go on a virtual desktop of Wine's (one X window), as on a Windows
# desktop: on a display without a window manager, Wine waits up to 2 s for
# each top-level window it takes away (the program's, and the tray's own
# window in Wine's explorer) to be let go by a window manager that is not
# there, which a Windows desktop never does.
if [ ! -f "$WINEPREFIX/varo-bench-desktop" ]; then
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f \
    >/dev/null 2>&1
  "$wineserver" --kill
  "$wineserver" --persistent
  touch "$WINEPREFIX/varo-bench-desktop"
fi

# win_install DIR LIST: a fresh installation of the program in DIR whose
# server is LIST (a name on nginx), with StartNextAtOnce=1.
win_install() {
  local dir=$1 list=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$program" "$dir/"
  cp -r "$build/bin/ADImage" "$dir/"
  printf '[UpdateServer]\r\nserver1=%s/%s\r\n[Update]\r\nStartNextAtOnce=1\r\n' \
    "$BENCH_BASE" "$list" >"$dir/ADImage/xxxxx_system.ini"
  cp "$helpers/client_stamp.exe" "$dir/Tandrel.exe"
}

# win_wait PID NAME: waits for PID, a child of this shell that may have
# ended already, for ten minutes at most (an error box waits for ever);
# fails when it did not end in time or failed. (A watchdog beside it would
# have to be stopped again, and a sleep it leaves behind would hold the
# output of the $(...) that called this.)
win_wait() {
  local pid=$1 name=$2 looks=0 status=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((looks += 1)) -gt 12000 ]; then
      echo "bench: $name did not end within ten minutes" >&2
      kill "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "bench: $name failed ($status)" >&2; return 1; }
}

seconds_since() { python3 -c "print(f'{$2 - $1:.4f}')"; }

# run_varo DIR: runs the installation in DIR to its end, its ticks logged to
# $work/ticks; prints the seconds from its start to its client's start and
# to its end.
run_varo() {
  local dir=$1 start end pid
  rm -f "$work/ticks" "$dir/client-started"
  sync
  start=$(date +%s.%N)
  (cd "$dir" && VARO_TICK_LOG=$(winpath "$work/ticks") exec "$wine" VaroUpdate.exe \
    >/dev/null 2>&1) &
  pid=$!
  win_wait "$pid" "VaroUpdate.exe in $dir" || exit 1
  end=$(date +%s.%N)
  for _ in $(seq 1000); do [ -s "$dir/client-started" ] && break; sleep 0.01; done
  [ -s "$dir/client-started" ] || { echo "bench: no client start in $dir" >&2; exit 1; }
  echo "$(seconds_since "$start" "$(tr -d '\r' <"$dir/client-started")")" \
    "$(seconds_since "$start" "$end")"
}

# run_fetch [--flush] ARGS...: seconds of one fetcher process.
run_fetch() {
  local start pid
  sync
  start=$(date +%s.%N)
  "$wine" "$helpers/wininet_fetch.exe" "$@" >/dev/null &
  pid=$!
  win_wait "$pid" wininet_fetch || exit 1
  seconds_since "$start" "$(date +%s.%N)"
}

# check_same DIR NAME...: fails unless DIR holds the served files named.
check_same() {
  local dir=$1 name
  shift
  for name in "$@"; do
    cmp -s "$dir/$name" "$work/site/files/$name" || { echo "bench: $dir/$name differs" >&2; exit 1; }
  done
}

big_once() {  # prints: client-start end gap
  win_install "$work/inst" Big.xml
  local times
  times=$(run_varo "$work/inst")
  check_same "$work/inst" big.bin
  echo "$times $(python3 "$here/tick_gap.py" "$work/ticks")"
}

fetch_big_once() {  # [--flush]
  rm -f "$work/fetched.bin"
  local seconds
  seconds=$(run_fetch "$@" "$BENCH_BASE/files/big.bin" "$(winpath "$work/fetched.bin")")
  cmp -s "$work/fetched.bin" "$work/site/files/big.bin" ||
    { echo "bench: the fetcher did not deliver big.bin" >&2; exit 1; }
  echo "$seconds"
}

small_once() {
  win_install "$work/inst" Small.xml
  local times
  times=$(run_varo "$work/inst")
  check_same "$work/inst" "${names[@]}"
  echo "${times%% *}"
}

fetch_small_once() {
  rm -rf "$work/fetched"
  mkdir -p "$work/fetched"
  local seconds
  seconds=$(run_fetch "@$(winpath "$work/small.fetch")")
  check_same "$work/fetched" "${names[@]}"
  echo "$seconds"
}

# The list's installation: ENTRIES files of 16 bytes, 100 to a folder, each
# listed with a time older than its file's, so nothing is downloaded.
win_install "$work/list" List.xml
bench_up_to_date_list "$work/list" "$work/site/List.xml" "$entries"
list_once() {  # prints: client-start gap
  local times
  times=$(run_varo "$work/list")
  grep -q 'run ended: nothing to update' "$work/list/ADImage/update.log" ||
    { echo "bench: the list's run did not end with nothing to update" >&2; exit 1; }
  rm -f "$work/list/ADImage/update.log"
  echo "${times%% *} $(python3 "$here/tick_gap.py" "$work/ticks")"
}

# close_once CLASS COMMAND...: starts COMMAND, clicks the close button of its
# window of CLASS three seconds after it shows (skin coordinates: the middle of
# the updater's close button), prints the milliseconds to its end.
close_once() {
  local class=$1 pid ms
  shift
  "$@" &
  pid=$!
  ms=$("$wine" "$helpers/close_click.exe" "$class" 496 22 60000 3000) ||
    { kill "$pid" 2>/dev/null; echo "bench: no click on $class" >&2; exit 1; }
  win_wait "$pid" "$class's program" || exit 1
  echo "$ms" | tr -d '\r'
}

# A click that the window missed (under Wine, now and then, the first
# click on a window that was never clicked) lets the download end by
# itself: the run is made again, three times at most.
varo_close_once() {
  local ms attempt
  for attempt in 1 2 3; do
    win_install "$work/inst" Close.xml
    ms=$(close_once DUIMainFrame sh -c 'cd "$1" && exec "$2" VaroUpdate.exe >/dev/null 2>&1' \
      sh "$work/inst" "$wine")
    # The click came while the file was on its way.
    if grep -q 'download close.bin' "$work/inst/ADImage/update.log" &&
      grep -q 'run ended: closed by the user' "$work/inst/ADImage/update.log" &&
      ! cmp -s "$work/inst/close.bin" "$work/site/files/close.bin"; then
      echo "$ms"
      return 0
    fi
    echo "bench: the click on close was missed (attempt $attempt)" >&2
  done
  echo "bench: the close did not come during the download" >&2
  exit 1
}

load() { cut -d' ' -f1 /proc/loadavg; }

# Not counted: Wine's services start with the first programs. (The smoke
# run, one round, goes without.)
if [ "$runs" -gt 1 ]; then
  big_once >/dev/null
  fetch_big_once >/dev/null
fi

big=() big_exit=() gaps=() stalls=() fetch=() fetch_flush=() small=() small_fetch=()
list=() list_gaps=() list_stalls=() close=() close_floor=() loads=()
for run in $(seq "$runs"); do
  loads+=("$(load)")
  bench_stall_probe_start "$work/stall"
  read -r client end gap < <(big_once)
  bench_stall_probe_stop
  big+=("$client") big_exit+=("$end") gaps+=("$gap") stalls+=("$(cat "$work/stall")")
  fetch+=("$(fetch_big_once)")
  fetch_flush+=("$(fetch_big_once --flush)")
  small+=("$(small_once)")
  small_fetch+=("$(fetch_small_once)")
  if [ "$run" -le "$list_runs" ]; then
    bench_stall_probe_start "$work/stall"
    read -r client gap < <(list_once)
    bench_stall_probe_stop
    list+=("$client") list_gaps+=("$gap") list_stalls+=("$(cat "$work/stall")")
  fi
  close+=("$(varo_close_once)")
  close_floor+=("$(close_once VaroBenchBareWindow "$wine" "$helpers/bare_window.exe")")
  echo "run $run (load $(load)): $size MiB: varo ${big[-1]} s (end ${big_exit[-1]} s)," \
    "fetcher ${fetch[-1]} s (flushed ${fetch_flush[-1]} s), longest tick gap ${gaps[-1]} ms;" \
    "$count files: varo ${small[-1]} s, fetcher ${small_fetch[-1]} s;" \
    "$entries entries: ${list[-1]:-} s, longest tick gap ${list_gaps[-1]:-} ms;" \
    "close ${close[-1]} ms (bare window ${close_floor[-1]} ms)" >&2
done
loads+=("$(load)")

python3 - "$out/windows-$size.json" "$runs" "$size" "$count" "$entries" \
  "$(bench_median "${big[@]}")" "$(bench_median "${big_exit[@]}")" \
  "$(bench_median "${fetch[@]}")" "$(bench_median "${fetch_flush[@]}")" \
  "$(bench_median "${small[@]}")" "$(bench_median "${small_fetch[@]}")" \
  "$(bench_median "${list[@]}")" "$(bench_median "${close[@]}")" \
  "$(bench_median "${close_floor[@]}")" "${loads[*]}" \
  "$(bench_gap_fields "${gaps[*]}" "${stalls[*]}")" \
  "$(bench_gap_fields "${list_gaps[*]}" "${list_stalls[*]}")" "${#list[@]}" <<'PY'
import json, sys
path = sys.argv[1]
runs, size, count, entries = map(int, sys.argv[2:6])
big, big_exit, fetch, flush, small, small_fetch, listed, close, floor = map(float, sys.argv[6:15])
loads = [float(value) for value in sys.argv[15].split()]
result = {
    "runs": runs,
    "big_mib": size,
    "big_varo_s": big,
    "big_varo_exit_s": big_exit,
    "big_fetch_s": fetch,
    "big_fetch_flush_s": flush,
    "big_ratio": round(big / fetch, 3),
    "big_ratio_flush": round(big / flush, 3),
    **json.loads(sys.argv[16]),
    "small_count": count,
    "small_varo_s": small,
    "small_fetch_s": small_fetch,
    "small_ratio": round(small / small_fetch, 3),
    "list_entries": entries,
    "list_run_s": listed,
    "list_runs": int(sys.argv[18]),
    **{"list_" + key: value for key, value in json.loads(sys.argv[17]).items()},
    "close_ms": close,
    "close_floor_ms": floor,
    "close_over_floor_ms": round(close - floor, 1),
    "load_min": min(loads),
    "load_max": max(loads),
}
with open(path, "w") as file:
    json.dump(result, file, indent=2)
    file.write("\n")
print(json.dumps(result))
PY
