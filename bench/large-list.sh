#!/usr/bin/env bash
# bench/large-list.sh BUILD OUT ENTRIES
# The cost of a large update list: Core_bench's load-and-compare of 20,000
# entries against its floor (the XML library alone plus a stat per file),
# and the real window's longest tick gap while it loads a list of ENTRIES
# entries, all up to date, against an installation of as many files.
# Then the largest list the program accepts (just under 32 MiB), in two
# shapes: entries as varo-publish writes them, every file up to date (the
# program's peak resident size while it reads it, and how long it takes to
# end when SIGTERM comes while the list is being read), and bare entries, a
# FileName each and no file installed, so that every entry is to be
# downloaded (the peak resident size up to the error box of the first
# download, which has no URL). BENCH_BIG_LIST=0 skips both;
# BENCH_BIG_LIST_BYTES sets another size, as the smoke run does.
# Writes OUT/large-list-ENTRIES.json.
set -euo pipefail
build=$1 out=$2 entries=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
runs=${BENCH_RUNS:-5}

work=$(mktemp -d /tmp/varo-bench-list.XXXXXX)
chmod 755 "$work"  # nginx workers read it as another user
trap 'bench_nginx_stop; bench_display_stop; rm -rf "$work"' EXIT

# Core_bench: medians of the repetitions, those of the load and of its floor
# taken in turn, so that a slow spell of the machine falls on both.
"$build/bench/Core_bench" --benchmark_filter='^(LoadAndCompareList|ListFloor)/20000$' \
  --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$work/core.json"

# The installation's files, 100 to a folder, and a list naming each with a
# time older than its file's, so nothing is downloaded.
mkdir -p "$work/site"
bench_nginx_start "$work/site"
bench_install "$work/inst" "$build" "$BENCH_BASE/Update.xml"
bench_up_to_date_list "$work/inst" "$work/site/Update.xml" "$entries"
bench_display_start
gaps=() stalls=() times=()
for _ in $(seq "$runs"); do
  rm -f "$work/ticks"
  bench_stall_probe_start "$work/stall"
  times+=("$(VARO_TICK_LOG=$work/ticks bench_run_updater "$work/inst")")
  bench_stall_probe_stop
  stalls+=("$(cat "$work/stall")")
  gaps+=("$(python3 "$here/tick_gap.py" "$work/ticks")")
done

# The largest list: files in 1,000 folders, each listed with a time older
# than its file's and its hash, so nothing is downloaded or hashed.
big_fields='{}'
if [ "${BENCH_BIG_LIST:-1}" != 0 ]; then
  bench_install "$work/big" "$build" "$BENCH_BASE/Big.xml"
  python3 - "$work/big" "$work/site/Big.xml" "$BENCH_BASE" "${BENCH_BIG_LIST_BYTES:-33553408}" <<'PYEOF'
import hashlib, os, sys
inst, listfile, base, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
digest = hashlib.sha256(b"x" * 16).hexdigest()
with open(listfile, "w", encoding="utf-8") as xml:
    xml.write('<?xml version="1.0" encoding="utf-8"?>\n<UpdateList Sequence="2026121001">\n')
    i = 0
    while xml.tell() < limit - 400:
        folder = f"data{i // 100:04d}"
        os.makedirs(os.path.join(inst, folder), exist_ok=True)
        name = f"file{i:06d}.dat"
        with open(os.path.join(inst, folder, name), "wb") as f:
            f.write(b"x" * 16)
        xml.write(f"  <File>\n    <FileName>{name}</FileName>\n    <LocalPath>{folder}</LocalPath>\n"
                  f"    <URL>{base}/files/{folder}/{name}</URL>\n    <Length>16</Length>\n"
                  f"    <Sha256>{digest}</Sha256>\n    <FileDateLow>0</FileDateLow>\n"
                  f"    <FileDateHigh>0</FileDateHigh>\n  </File>\n")
        i += 1
    xml.write("</UpdateList>\n")
PYEOF
  big_rss=() big_times=() term=()
  for _ in $(seq "$runs"); do
    big_times+=("$(bench_run_updater "$work/big" "$work/big-rss")")
    big_rss+=("$(cat "$work/big-rss")")
    # SIGTERM once the list is being read: the program's resident size has
    # grown by 40 MiB past the window's (the list's records are being made).
    (cd "$work/big" && exec ./varo-update >/dev/null 2>&1) &
    pid=$!
    # A process that has ended, waited for or not, has no VmRSS line.
    while rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) &&
      [ -n "$rss" ] && [ "$rss" -lt 81920 ]; do
      sleep 0.01
    done
    start=$(date +%s.%N)
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    term+=("$(python3 -c "print(f'{$(date +%s.%N) - $start:.4f}')")")
  done
  rm -rf "$work/big"

  # Bare entries: "<File><FileName>NAME</FileName></File>", NAME six hex
  # digits, none installed. The run stops at the error box of the first
  # download; the box holds the window's thread (a signal waits for it),
  # so the program is killed once its peak has been read.
  bench_install "$work/bare" "$build" "$BENCH_BASE/Bare.xml"
  python3 - "$work/site/Bare.xml" "${BENCH_BIG_LIST_BYTES:-33553408}" <<'PYEOF'
import sys
listfile, limit = sys.argv[1], int(sys.argv[2])
with open(listfile, "w", encoding="utf-8") as xml:
    xml.write('<?xml version="1.0" encoding="utf-8"?>\n<UpdateList>\n')
    i = 0
    while xml.tell() < limit - 60:
        xml.write(f"<File><FileName>{i:06x}</FileName></File>")
        i += 1
    xml.write("\n</UpdateList>\n")
PYEOF
  bare_rss=() bare_times=()
  for _ in $(seq "$runs"); do
    rm -f "$work/bare/ADImage/update.log"
    start=$(date +%s.%N)
    (cd "$work/bare" && exec ./varo-update >/dev/null 2>&1) &
    pid=$!
    peak=""
    for _ in $(seq 6000); do
      kill -0 "$pid" 2>/dev/null || break
      if [ -n "$(xdotool search --name '系统提示' 2>/dev/null)" ]; then
        peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
        bare_times+=("$(python3 -c "print(f'{$(date +%s.%N) - $start:.4f}')")")
        break
      fi
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -n "$peak" ] || { echo "large-list: no error box for the bare list" >&2; exit 1; }
    bare_rss+=("$peak")
  done
  big_fields=$(python3 -c '
import json, os, statistics, sys
print(json.dumps({"big_list_bytes": os.path.getsize(sys.argv[1]),
                  "big_list_peak_rss_kib": int(statistics.median(map(int, sys.argv[2].split()))),
                  "big_list_run_s": statistics.median(map(float, sys.argv[3].split())),
                  "big_list_sigterm_exit_s": max(map(float, sys.argv[4].split())),
                  "bare_list_bytes": os.path.getsize(sys.argv[5]),
                  "bare_list_entries": open(sys.argv[5]).read().count("<File>"),
                  "bare_list_peak_rss_kib": int(statistics.median(map(int, sys.argv[6].split()))),
                  "bare_list_to_box_s": statistics.median(map(float, sys.argv[7].split()))}))' \
    "$work/site/Big.xml" "${big_rss[*]}" "${big_times[*]}" "${term[*]}" \
    "$work/site/Bare.xml" "${bare_rss[*]}" "${bare_times[*]}")
  rm -rf "$work/bare"
fi

python3 - "$work/core.json" "$out/large-list-$entries.json" "$entries" \
  "$(bench_median "${times[@]}")" "$(bench_gap_fields "${gaps[*]}" "${stalls[*]}")" "$big_fields" <<'PYEOF'
import json, sys
core, target, entries, run_s, gaps, big = sys.argv[1:7]
with open(core) as f:
    report = json.load(f)
def median(name):
    for b in report["benchmarks"]:
        if b["name"] == name + "_median" or (b["name"] == name and b.get("run_type") != "aggregate"):
            if b.get("error_occurred"):
                raise SystemExit(f"large-list: {name} failed: {b.get('error_message')}")
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            return b["real_time"] * scale
    raise SystemExit(f"large-list: {name} missing from Core_bench")
load = median("LoadAndCompareList/20000")
floor = median("ListFloor/20000")
result = {"entries_bench": 20000, "load_ms": round(load, 2), "floor_ms": round(floor, 2),
          "ratio": round(load / floor, 3), "window_entries": int(entries),
          "window_run_s": float(run_s), **json.loads(gaps), **json.loads(big)}
with open(target, "w") as f:
    json.dump(result, f, indent=1)
print(json.dumps(result))
PYEOF
