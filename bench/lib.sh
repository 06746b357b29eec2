# shellcheck shell=bash disable=SC2034
# Shared pieces of bench/run.sh and bench/instructions.sh; sourced, never run.
# Every server is started here, pinned to one core (chooseCpus: unpinned on a one-core machine), on
# a probed loopback port, and remembered by pid so that the EXIT trap stops exactly what was
# started.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SOURCE_DIR="$(dirname "$BENCH_DIR")"
CLIENT="$BENCH_DIR/client.py"

BENCH_BUILD_DIR="${BENCH_BUILD_DIR:-$SOURCE_DIR/build-bench}"

declare -A SERVER_PORT=()
declare -A SERVER_PID=()
declare -A SERVER_MAIN=()
declare -A STARTED=()
# Words put between taskset and a server's command (bench/instructions.sh: valgrind).
SERVER_LAUNCHER=()
# taskset and its core list, or nothing when nothing is pinned (set by chooseCpus).
SERVER_PINNING=()
CLIENT_PINNING=()
WORK=""

say() { printf '%s\n' "$*" >&2; }

# The cores this script may use, one a line: its affinity, so that under "taskset -c 4,5" the
# choice below stays inside 4 and 5 (nproc counts them the same way).
allowedCpus() {
  local list range
  local -a ranges
  list="$(awk '$1 == "Cpus_allowed_list:" { print $2 }' /proc/self/status)"
  IFS=, read -r -a ranges <<<"${list:-0}"
  for range in "${ranges[@]}"; do
    seq "${range%-*}" "${range#*-}"
  done
}

# "2 3 4 5 9" -> "2-5,9": the form taskset takes and the table's heading shows.
cpuList() {
  local text="" first="" last="" cpu
  for cpu in "$@" ""; do
    if [ -n "$last" ] && [ "$cpu" = "$((last + 1))" ]; then
      last="$cpu"
      continue
    fi
    if [ -n "$first" ]; then
      text+="${text:+,}$first"
      [ "$last" != "$first" ] && text+="-$last"
    fi
    first="$cpu" last="$cpu"
  done
  printf '%s' "$text"
}

# Servers on the first allowed core, clients on others. With six or more the clients take the
# third to the sixth and leave the second alone (often the server core's hyperthread sibling);
# with fewer they take all the rest; with one core nothing is pinned, and both share it.
chooseCpus() {
  local -a cpus
  mapfile -t cpus < <(allowedCpus)
  local -a clients=()
  if [ ${#cpus[@]} -ge 6 ]; then
    clients=("${cpus[@]:2:4}")
  elif [ ${#cpus[@]} -ge 2 ]; then
    clients=("${cpus[@]:1}")
  fi
  if [ ${#clients[@]} -gt 0 ]; then
    BENCH_SERVER_CPU="${BENCH_SERVER_CPU-${cpus[0]}}"
    BENCH_CLIENT_CPUS="${BENCH_CLIENT_CPUS-$(cpuList "${clients[@]}")}"
  else
    BENCH_SERVER_CPU="${BENCH_SERVER_CPU-}"
    BENCH_CLIENT_CPUS="${BENCH_CLIENT_CPUS-}"
  fi
  # One wrk thread per client core, at most four; one when nothing is pinned.
  local threads="${#clients[@]}"
  [ "$threads" -gt 4 ] && threads=4
  [ "$threads" -lt 1 ] && threads=1
  BENCH_THREADS="${BENCH_THREADS:-$threads}"
  SERVER_PINNING=()
  [ -n "$BENCH_SERVER_CPU" ] && SERVER_PINNING=(taskset -c "$BENCH_SERVER_CPU")
  CLIENT_PINNING=()
  [ -n "$BENCH_CLIENT_CPUS" ] && CLIENT_PINNING=(taskset -c "$BENCH_CLIENT_CPUS")
  return 0
}

# How the cores are used, for the heading of a table.
describeCpus() {
  if [ -n "$BENCH_SERVER_CPU" ]; then
    printf 'servers on core %s' "$BENCH_SERVER_CPU"
  else
    printf 'servers unpinned'
  fi
  if [ -n "$BENCH_CLIENT_CPUS" ]; then
    local cores=cores
    [[ "$BENCH_CLIENT_CPUS" =~ ^[0-9]+$ ]] && cores=core
    printf ', wrk -t%s on %s %s' "$BENCH_THREADS" "$cores" "$BENCH_CLIENT_CPUS"
  else
    printf ', wrk -t%s unpinned' "$BENCH_THREADS"
  fi
}
fail() {
  say "error: $*"
  exit 1
}

cleanup() {
  local pid
  for pid in "${!STARTED[@]}"; do
    stopPid "$pid"
  done
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then
    rm -rf -- "$WORK"
  fi
}

# TERM first, KILL after STOP_SECONDS [5]. Only pids this script started and has not yet reaped are
# signalled; once reaped a number may belong to someone else, so it leaves STARTED.
stopPid() {
  local pid="$1" tries=0
  if [ -z "${STARTED[$pid]:-}" ]; then
    return 0
  fi
  unset "STARTED[$pid]"
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt "$((${STOP_SECONDS:-5} * 10))" ]; do
    # Under valgrind a signal that comes while the server sleeps in io_uring_enter is handed
    # over only when the server runs again: a request every half second makes it run.
    if [ -n "${STOP_POKE_PORT:-}" ] && [ $((tries % 5)) = 4 ]; then
      curl -s -m 1 -o /dev/null "http://127.0.0.1:$STOP_POKE_PORT/" 2>/dev/null || true
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

makeWorkDir() {
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/dorvale-bench.XXXXXX")"
  # nginx's worker drops to nobody when started by root and must still read the fixtures.
  chmod 755 "$WORK"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Installs from Debian what is missing; arguments add the tools of a use: "valgrind", and
# "ceiling" for the C compiler and liburing that bench/ceiling.c needs.
installTools() {
  local -a missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || missing+=(nginx-light)
  command -v lighttpd >/dev/null || missing+=(lighttpd)
  command -v webfsd >/dev/null || missing+=(webfs)
  command -v curl >/dev/null || missing+=(curl)
  command -v taskset >/dev/null || missing+=(util-linux)
  command -v python3 >/dev/null || missing+=(python3)
  local use
  for use in "$@"; do
    case "$use" in
      valgrind) command -v valgrind >/dev/null || missing+=(valgrind) ;;
      ceiling)
        command -v cc >/dev/null || missing+=(gcc)
        [ -e /usr/include/liburing.h ] || missing+=(liburing-dev)
        ;;
    esac
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  say "installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  if command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2 ||
      say "apt-get install ${missing[*]} failed"
  else
    say "no apt-get here; install ${missing[*]} by hand"
  fi
}

# Release build in a folder of its own, so the developer's build/ keeps its own type and tests.
# Prints the binary's path, or nothing when the build fails.
buildDorvale() {
  if [ -n "${DORVALE_BINARY:-}" ]; then
    printf '%s\n' "$DORVALE_BINARY"
    return 0
  fi
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [ ! -f "$BENCH_BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$SOURCE_DIR" -B "$BENCH_BUILD_DIR" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DDORVALE_TESTS=OFF >&2 || return 0
  fi
  cmake --build "$BENCH_BUILD_DIR" --target dorvale >&2 || return 0
  if [ -x "$BENCH_BUILD_DIR/dorvale" ]; then
    printf '%s\n' "$BENCH_BUILD_DIR/dorvale"
  fi
}

# The same built for the epoll loop (-DDORVALE_LOOP=epoll), in a folder of its own, or
# DORVALE_EPOLL_BINARY. Prints the binary's path, or nothing when the build fails.
buildDorvaleEpoll() {
  if [ -n "${DORVALE_EPOLL_BINARY:-}" ]; then
    printf '%s\n' "$DORVALE_EPOLL_BINARY"
    return 0
  fi
  local dir="$BENCH_BUILD_DIR-epoll" generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$SOURCE_DIR" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DDORVALE_TESTS=OFF -DDORVALE_LOOP=epoll >&2 || return 0
  fi
  cmake --build "$dir" --target dorvale >&2 || return 0
  if [ -x "$dir/dorvale" ]; then
    printf '%s\n' "$dir/dorvale"
  fi
}

# The io_uring ceiling (bench/ceiling.c), rebuilt when its source is newer. Prints the binary's
# path, or nothing when it does not build (no compiler, no liburing).
buildCeiling() {
  local binary="$BENCH_BUILD_DIR/ceiling"
  if [ ! -x "$binary" ] || [ "$BENCH_DIR/ceiling.c" -nt "$binary" ]; then
    mkdir -p "$BENCH_BUILD_DIR"
    cc -O2 -Wall -Wextra -Werror -o "$binary" "$BENCH_DIR/ceiling.c" -luring >&2 || return 0
  fi
  printf '%s\n' "$binary"
}

# The fixture tree: small, medium and large files and a directory of 200 entries (180 files and
# 20 folders, names of mixed length), all in the page cache by the time they are measured.
makeFixtures() {
  local root="$1" large="${2:-yes}" i
  mkdir -p "$root/dir200"
  head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$root/file-1k.txt"
  head -c 65536 /dev/urandom >"$root/file-64k.bin"
  if [ "$large" = yes ]; then
    head -c 268435456 /dev/urandom >"$root/file-256m.bin"
  fi
  for i in $(seq -w 1 180); do
    printf 'entry %s\n' "$i" >"$root/dir200/document-$i-of-the-listing.txt"
  done
  for i in $(seq -w 1 20); do
    mkdir "$root/dir200/folder-$i"
  done
  chmod -R a+rX "$root"
}

# BENCH_DURATION and BENCH_RUNS from the environment: 8 s runs, medians of 3, unless
# BENCH_QUICK=1 makes them 2 s runs, one each.
settleDurations() {
  if [ "${BENCH_QUICK:-0}" = 1 ]; then
    BENCH_DURATION="${BENCH_DURATION:-2}"
    BENCH_RUNS="${BENCH_RUNS:-1}"
  fi
  BENCH_DURATION="${BENCH_DURATION:-8}"
  BENCH_RUNS="${BENCH_RUNS:-3}"
}

freePorts() { python3 "$CLIENT" ports "$1"; }

workloadPath() {
  case "$1" in
    small | close | many) printf '/file-1k.txt' ;;
    medium) printf '/file-64k.bin' ;;
    listing) printf '/dir200/' ;;
    large) printf '/file-256m.bin' ;;
  esac
}

# One wrk run; prints "requests/s p99-ms errors" (errors: socket errors plus non-2xx answers).
runWrk() {
  local port="$1" workload="$2" connections=64 output
  local -a extra=()
  [ "$workload" = many ] && connections=1000
  [ "$workload" = close ] && extra=(-H "Connection: close")
  output="$("${CLIENT_PINNING[@]}" wrk -t"$BENCH_THREADS" -c"$connections" \
    -d"${BENCH_DURATION}s" --timeout 10s --latency "${extra[@]}" \
    "http://127.0.0.1:$port$(workloadPath "$workload")" 2>&1)" || true
  wrkFigures <<<"$output"
}

# wrk's report on standard input as "requests/s p99-ms errors".
wrkFigures() {
  awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ {
      value = $2; unit = value; sub(/[a-z]+$/, "", value); sub(/^[0-9.]+/, "", unit)
      p99 = value * (unit == "us" ? 0.001 : unit == "s" ? 1000 : unit == "m" ? 60000 : 1)
    }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    END { printf "%s %s %d\n", (rps == "" ? "0" : rps), (p99 == "" ? "0" : p99), errors }
  '
}

# A served 1 KiB file of the right size is the proof that a server serves at all.
servesFixture() {
  local port="$1" answer
  answer="$(curl -s -m 5 -o /dev/null -w '%{http_code} %{size_download}' \
    "http://127.0.0.1:$port/file-1k.txt")" || true
  [ "$answer" = "200 1024" ]
}


# Waits until the port accepts; fails early when the process has already ended.
waitForServer() {
  local port="$1" pid="$2" deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    if python3 "$CLIENT" wait "$port" 1; then
      return 0
    fi
  done
  return 1
}

writeNginxConfig() {
  local dir="$1" port="$2" root="$3" connections="$4"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes ${SERVER_WORKERS:-1};
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
  worker_connections $connections;
}
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  types { text/plain txt; application/octet-stream bin; }
  default_type application/octet-stream;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    autoindex on;
  }
}
EOF
}

writeLighttpdConfig() {
  local dir="$1" port="$2" root="$3" connections="$4"
  mkdir -p "$dir"
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_dirlisting")
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.max-fds = 20000
server.max-connections = $connections
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 120
index-file.names = ()
dir-listing.activate = "enable"
mimetype.assign = (".txt" => "text/plain", ".bin" => "application/octet-stream")
EOF
  if [ "${SERVER_WORKERS:-1}" -gt 1 ]; then
    printf 'server.max-worker = %s\n' "$SERVER_WORKERS" >>"$dir/lighttpd.conf"
  fi
}

reportFailedStart() {
  local name="$1" pid="$2" port="$3" dir="$4" status=0
  if kill -0 "$pid" 2>/dev/null; then
    say "$name: no connection accepted on 127.0.0.1:$port in time"
  else
    wait "$pid" 2>/dev/null || status=$?
    unset "STARTED[$pid]"
    say "$name: ended with exit status $status before accepting on 127.0.0.1:$port"
  fi
  cat "$dir/stderr" "$dir/error.log" 2>/dev/null | head -n 20 | sed 's/^/    /' >&2 || true
  stopPid "$pid"
}

# Starts one server (dorvale, dorvale-log, dorvale-epoll, nginx, lighttpd, webfs, ceiling) on core BENCH_SERVER_CPU
# (see chooseCpus), with
# room for SERVER_CONNECTIONS connections [2048] where the server has such a limit, with
# SERVER_WORKERS [1] loops or worker processes (dorvale, nginx, lighttpd), and
# records its port and the pid of the process that serves (nginx: the one worker; the master is
# remembered for stopping). Returns 1 when it does not come up.
startServer() {
  local name="$1" port="$2" root="$3" pid
  local dir="$WORK/$name"
  # nginx touches its whole connection table at start, so the limit is part of its footprint.
  local connections="${SERVER_CONNECTIONS:-2048}"
  local -a pinned=("${SERVER_PINNING[@]}" "${SERVER_LAUNCHER[@]}")
  local -a workers=()
  [ "${SERVER_WORKERS:-1}" -gt 1 ] && workers=(-w:"$SERVER_WORKERS")
  mkdir -p "$dir"
  case "$name" in
    dorvale | dorvale-log | dorvale-epoll)
      local binary="${DORVALE:-}"
      [ "$name" = dorvale-epoll ] && binary="${DORVALE_EPOLL:-}"
      if [ -z "$binary" ]; then
        return 1
      fi
      if [ "$name" = dorvale-log ]; then
        "${pinned[@]}" "$binary" -l -a:127.0.0.1 -p:"$port" "$root" \
          >/dev/null 2>"$dir/stderr" &
      else
        "${pinned[@]}" "$binary" -a:127.0.0.1 -p:"$port" "${workers[@]}" "$root" \
          >"$dir/stdout" 2>"$dir/stderr" &
      fi
      pid=$!
      ;;
    nginx)
      writeNginxConfig "$dir" "$port" "$root" "$connections"
      "${pinned[@]}" nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" \
        >"$dir/stdout" 2>"$dir/stderr" &
      pid=$!
      ;;
    lighttpd)
      writeLighttpdConfig "$dir" "$port" "$root" "$connections"
      # With several workers lighttpd's master ends them by signalling its whole process
      # group, which would take this script along: it gets a group of its own.
      local -a ownGroup=()
      [ "${SERVER_WORKERS:-1}" -gt 1 ] && ownGroup=(setsid)
      "${ownGroup[@]}" "${pinned[@]}" lighttpd -D -f "$dir/lighttpd.conf" \
        >"$dir/stdout" 2>"$dir/stderr" &
      pid=$!
      ;;
    webfs)
      "${pinned[@]}" webfsd -F -4 -i 127.0.0.1 -p "$port" -r "$root" -c "$connections" -t 120 \
        -n localhost >"$dir/stdout" 2>"$dir/stderr" &
      pid=$!
      ;;
    ceiling)
      if [ -z "${CEILING:-}" ]; then
        return 1
      fi
      "${pinned[@]}" "$CEILING" "$port" "$root" >"$dir/stdout" 2>"$dir/stderr" &
      pid=$!
      ;;
    *)
      fail "unknown server $name"
      ;;
  esac
  STARTED[$pid]=1
  if [ "$name" = dorvale ] || [ "$name" = dorvale-epoll ]; then
    # Dorvale counts upward from a busy port; its banner's second line names the one it took.
    local tries=0 address
    while [ "$tries" -lt 100 ] && kill -0 "$pid" 2>/dev/null; do
      address="$(sed -n 2p "$dir/stdout" 2>/dev/null)"
      if [[ "$address" =~ :([0-9]+)/ ]]; then
        port="${BASH_REMATCH[1]}"
        break
      fi
      sleep 0.1
      tries=$((tries + 1))
    done
  fi
  if ! waitForServer "$port" "$pid" "${SERVER_START_SECONDS:-15}"; then
    reportFailedStart "$name" "$pid" "$port" "$dir"
    return 1
  fi
  SERVER_PORT[$name]="$port"
  SERVER_PID[$name]="$pid"
  SERVER_MAIN[$name]="$pid"
  if [ "$name" = nginx ]; then
    local worker
    worker="$(ps -o pid= --ppid "$pid" | head -1 | tr -d ' ')"
    if [ -n "$worker" ]; then
      SERVER_PID[$name]="$worker"
    fi
  fi
  return 0
}

# Stops the process that was started (for nginx the master, which takes its worker along).
stopServer() {
  local name="$1"
  if [ -n "${SERVER_MAIN[$name]:-}" ]; then
    stopPid "${SERVER_MAIN[$name]}"
  fi
  unset "SERVER_PID[$name]" "SERVER_PORT[$name]" "SERVER_MAIN[$name]"
}

# A field of /proc/PID/status in KiB (VmHWM: peak resident since start; VmRSS: resident now).
memoryKiB() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

chooseCpus
