# Shell functions the benchmark scripts share: a reference server (nginx),
# a virtual display, a sample installation of the Linux program, and
# medians. Source it; every function fails loudly.

# bench_nginx_start ROOT: serves ROOT over http on 127.0.0.1 with sendfile
# and keep-alive; sets BENCH_BASE (http://127.0.0.1:PORT). Under /slow/ the
# same files come at 2 MB/s, for a download that is still under way when
# the window is closed.
bench_nginx_start() {
  local root=$1
  BENCH_NGINX_DIR=$(mktemp -d /tmp/varo-bench-nginx.XXXXXX)
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$BENCH_NGINX_DIR/tmp"
  cat >"$BENCH_NGINX_DIR/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $BENCH_NGINX_DIR/nginx.pid;
error_log $BENCH_NGINX_DIR/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000;
  client_body_temp_path $BENCH_NGINX_DIR/tmp;
  proxy_temp_path $BENCH_NGINX_DIR/tmp;
  fastcgi_temp_path $BENCH_NGINX_DIR/tmp;
  uwsgi_temp_path $BENCH_NGINX_DIR/tmp;
  scgi_temp_path $BENCH_NGINX_DIR/tmp;
  types { application/octet-stream bin; text/xml xml; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
    location /slow/ {
      alias $root/;
      limit_rate 2m;
    }
  }
}
CONF
  nginx -c "$BENCH_NGINX_DIR/nginx.conf" -e "$BENCH_NGINX_DIR/error.log" &
  BENCH_NGINX_PID=$!
  BENCH_BASE="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -s -o /dev/null "$BENCH_BASE/" && return 0
    sleep 0.05
  done
  echo "bench: nginx did not start ($BENCH_NGINX_DIR/error.log)" >&2
  return 1
}

bench_nginx_stop() {
  if [ -n "${BENCH_NGINX_PID:-}" ]; then
    kill "$BENCH_NGINX_PID" 2>/dev/null || true
    wait "$BENCH_NGINX_PID" 2>/dev/null || true
    BENCH_NGINX_PID=""
  fi
  [ -n "${BENCH_NGINX_DIR:-}" ] && rm -rf "$BENCH_NGINX_DIR"
  BENCH_NGINX_DIR=""
}

# bench_display_start: a virtual display of our own, with a session bus as
# a desktop has; sets DISPLAY and DBUS_SESSION_BUS_ADDRESS. Without a bus,
# GLib starts one for every run of the program (for the tray and
# accessibility) from the window's thread, reading files of the system on
# the way: a cost that no desktop session pays, which under heavy disk
# traffic held the window's thread for most of a second, and buses that
# outlived the runs.
bench_display_start() {
  local file bus
  file=$(mktemp)
  exec 8>"$file"
  Xvfb -displayfd 8 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  BENCH_XVFB_PID=$!
  exec 8>&-
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.05; done
  [ -s "$file" ] || { echo "bench: no virtual display" >&2; return 1; }
  export DISPLAY=":$(cat "$file")"
  rm -f "$file"
  # Started on the display, as the services it starts need it.
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
  BENCH_DBUS_PID=${bus##*$'\n'}
}

bench_display_stop() {
  [ -n "${BENCH_XVFB_PID:-}" ] && kill "$BENCH_XVFB_PID" 2>/dev/null || true
  BENCH_XVFB_PID=""
  [ -n "${BENCH_DBUS_PID:-}" ] && kill "$BENCH_DBUS_PID" 2>/dev/null || true
  BENCH_DBUS_PID=""
}

# bench_install DIR BUILD LIST_URL [CONFIG_EXTRA]: a fresh installation of
# the Linux program from BUILD (a build folder) in DIR, whose configuration
# names LIST_URL as server1 and holds CONFIG_EXTRA (INI lines) after it.
# Its stand-in client (bench/ClientStamp.cpp) writes the time it started to
# DIR/client-started.
bench_install() {
  local dir=$1 build=$2 url=$3 extra=${4:-}
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$build/bin/varo-update" "$dir/"
  cp -r "$build/bin/ADImage" "$dir/"
  printf '[UpdateServer]\nserver1=%s\n%s\n' "$url" "$extra" >"$dir/ADImage/xxxxx_system.ini"
  cp "$build/bench/client_stamp" "$dir/Tandrel.exe"
}

# bench_run_updater DIR [MEMORY_FILE]: runs the installed program until it
# has started its client and ended; prints the seconds from its start to the
# client's start. With MEMORY_FILE, its peak resident size in KiB goes there.
# The program is started from this shell as bench_time starts curl, with no
# other program in between when no memory is asked for; a run that has not
# ended after ten minutes (an error box waits for ever) is stopped and fails.
bench_run_updater() {
  local dir=$1 memory=${2:-}
  local command=(./varo-update)
  [ -n "$memory" ] && command=(/usr/bin/time -f %M -o "$memory" ./varo-update)
  rm -f "$dir/client-started"
  local watchdog start pid ended="" status=0
  sleep 600 &
  watchdog=$!
  start=$(date +%s.%N)
  (cd "$dir" && exec "${command[@]}" >/dev/null 2>&1) &
  pid=$!
  wait -n -p ended "$pid" "$watchdog" || status=$?
  if [ "$ended" != "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "bench: varo-update did not end within ten minutes in $dir" >&2
    return 1
  fi
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "bench: varo-update failed in $dir (see $dir/ADImage/update.log)" >&2
    return 1
  fi
  # The program starts its client without waiting for it: the client's
  # record may come just after the program has ended. It holds the moment
  # the client started, so waiting for it changes no figure.
  for _ in $(seq 1000); do [ -s "$dir/client-started" ] && break; sleep 0.01; done
  [ -s "$dir/client-started" ] || { echo "bench: no client start in $dir" >&2; return 1; }
  python3 -c "print(f'{$(cat "$dir/client-started") - $start:.4f}')"
}

# bench_time COMMAND...: seconds COMMAND takes.
bench_time() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.4f}')"
}

# bench_median VALUE...: the median.
bench_median() {
  python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):.4f}")' "$@"
}

# A sleeper beside a measured run: it sleeps 10 ms at a time and, when
# stopped, writes the most it ever overslept, in milliseconds, to FILE. On a
# virtual machine whose host holds it still (both CPUs idle, the window's
# thread ready to run and not running, as perf sched showed), the sleeper
# oversleeps by as much; on an idle machine by a fraction of a millisecond.
# Both are called in the script's own shell, not in $(...).
#   bench_stall_probe_start FILE; ...; bench_stall_probe_stop; cat FILE
bench_stall_probe_start() {
  rm -f "$1"
  python3 -c '
import os, signal, sys, time
parent = os.getppid()  # gone with the script that started it
late = 0.0
def stop(*_):
    with open(sys.argv[1], "w") as out:
        out.write(f"{late * 1000:.1f}\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while os.getppid() == parent:
    before = time.monotonic()
    time.sleep(0.01)
    late = max(late, time.monotonic() - before - 0.01)' "$1" &
  bench_stall_probe_pid=$!
  bench_stall_probe_file=$1
}
bench_stall_probe_stop() {
  kill "$bench_stall_probe_pid"
  wait "$bench_stall_probe_pid" || true
  [ -s "$bench_stall_probe_file" ] || { echo "bench: the sleeper left no figure" >&2; exit 1; }
}

# The gaps of the runs of one measurement, as JSON fields: max_tick_gap_ms,
# the median of the runs' longest gaps between two ticks, then the worst
# run's longest gap and the sleeper's longest oversleep in that run.
#   bench_gap_fields GAPS STALLS   (each a blank-separated list, one per run)
bench_gap_fields() {
  python3 -c '
import json, statistics, sys
gaps = [float(g) for g in sys.argv[1].split()]
stalls = [float(s) for s in sys.argv[2].split()]
worst = max(range(len(gaps)), key=gaps.__getitem__)
print(json.dumps({"max_tick_gap_ms": statistics.median(gaps),
                  "worst_tick_gap_ms": gaps[worst],
                  "worst_run_stall_ms": stalls[worst]}))' "$1" "$2"
}

# bench_up_to_date_list INSTALLATION LIST ENTRIES: ENTRIES files of 16 bytes
# in INSTALLATION, 100 to a folder, and LIST naming each with a time older
# than its file's (URLs under $BENCH_BASE/missing/), so nothing is
# downloaded.
bench_up_to_date_list() {
  python3 - "$1" "$2" "$3" "$BENCH_BASE" <<'PYEOF'
import os, sys
inst, listfile, count, base = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(listfile, "w", encoding="utf-8") as xml:
    xml.write('<?xml version="1.0" encoding="utf-8"?>\n<UpdateList>\n')
    for i in range(count):
        folder = f"data{i // 100:03d}"
        os.makedirs(os.path.join(inst, folder), exist_ok=True)
        name = f"file{i:05d}.dat"
        with open(os.path.join(inst, folder, name), "wb") as f:
            f.write(b"x" * 16)
        xml.write(f"  <File><FileName>{name}</FileName><LocalPath>{folder}</LocalPath>"
                  f"<Length>16</Length><FileDateLow>0</FileDateLow><FileDateHigh>0</FileDateHigh>"
                  f"<URL>{base}/missing/{name}</URL></File>\n")
    xml.write("</UpdateList>\n")
PYEOF
}
