#!/usr/bin/env bash
# Requests per second and CPU per request of the local server against nginx serving the same folder, with wrk
# at 64 connections, for a 4 KiB file and a 1 MiB file; then a mixed load: while four clients fetch a 256 MiB
# file over and over and one asks for a 1 MiB page that deciphers to random bytes (for nginx, the same file
# as stored), wrk's 99th-percentile latency for the 4 KiB file, and the server's peak memory growth. Both use
# one worker per core; nginx runs with its own prefix and port on 127.0.0.1 and is stopped at the end.
# Usage: bench/server-vs-nginx.sh [seconds per run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
connections=64
wrk_threads=4

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON >/dev/null
cmake --build build -j4 --target bench_serve_folder >/dev/null

work=$(mktemp -d)
nginx_pid=""
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && wait "$nginx_pid" 2>/dev/null || true
  touch "$work/stop" 2>/dev/null || true # load clients still running end after their current fetch
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/wwwroot" "$work/nginx/logs"
chmod 755 "$work" "$work/wwwroot" # nginx's workers run as an unprivileged user when started as root
head -c 4096 /dev/urandom >"$work/wwwroot/4k.bin"
head -c 1048576 /dev/urandom >"$work/wwwroot/1m.bin"
head -c 268435456 /dev/urandom >"$work/wwwroot/256m.bin"
# Base64 of random bytes, in lines of 76: an enciphered page under any key, deciphering to noise.
head -c 1048576 /dev/urandom | base64 -w 76 >"$work/wwwroot/noise.html"
chmod 644 "$work/wwwroot"/*

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 120;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/wwwroot;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

# The server prints its address and serves until its standard input closes.
mkfifo "$work/stdin"
build/bench/bench_serve_folder "$work/wwwroot" 0123456789abcdef0123456789abcdef <"$work/stdin" >"$work/address" &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 50); do [ -s "$work/address" ] && curl -sf "http://127.0.0.1:$nginx_port/4k.bin" -o /dev/null && break; sleep 0.1; done

server_url=$(head -n1 "$work/address")
nginx_url="http://127.0.0.1:$nginx_port/"

# CPU time (user + system, in clock ticks) used so far by the given processes.
ticks() { local t=0 p x; for p in "$@"; do for x in $(cut -d' ' -f14,15 "/proc/$p/stat"); do t=$((t + x)); done; done; echo $t; }
hz=$(getconf CLK_TCK)
# url pids... -> "requests/s microseconds-of-CPU-per-request"; any answer other than 200 spoils the run.
# The CPU time per request does not depend on what else the machine runs meanwhile; the rate does.
rate() {
  local url=$1 out before after r
  shift
  before=$(ticks "$@")
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$url")
  after=$(ticks "$@")
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then echo "bad answers from $url:" >&2; echo "$out" >&2; exit 1; fi
  r=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v r="$r" -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%s %.2f\n", r, t / hz * 1e6 / (r * s)}'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
echo "wrk -t$wrk_threads -c$connections -d${seconds}s, $rounds rounds alternating, median of each; $(nproc) cores;"
echo "server and nginx with one worker per core; CPU = each one's own user + system time per request"
for file in 4k.bin 1m.bin; do
  ours=() theirs=() ourCpu=() theirCpu=()
  for _ in $(seq "$rounds"); do
    read -r r c < <(rate "$nginx_url$file" $nginx_pids)
    theirs+=("$r") theirCpu+=("$c")
    read -r r c < <(rate "$server_url$file" "$server_pid")
    ours+=("$r") ourCpu+=("$c")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  oc=$(printf '%s\n' "${ourCpu[@]}" | median)
  tc=$(printf '%s\n' "${theirCpu[@]}" | median)
  printf '%-7s server %8.0f req/s %6.1f us CPU/req   nginx %8.0f req/s %6.1f us CPU/req   ratio %.2f x, CPU %.2f x nginx'"'"'s\n' \
    "$file" "$o" "$oc" "$t" "$tc" "$(awk -v a="$o" -v b="$t" 'BEGIN {print a / b}')" \
    "$(awk -v a="$oc" -v b="$tc" 'BEGIN {print a / b}')"
done

# wrk's latency line ("99%  1.23ms") in milliseconds.
p99() { awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
  f = u == "us" ? 0.001 : u == "ms" ? 1 : u == "s" ? 1000 : u == "m" ? 60000 : 0; printf "%.3f\n", v * f }'; }
kb() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
# base-url [server pid] -> "p99-ms peak-growth-KiB": the mixed load against one of them.
mixed() {
  local base=$1 pid=${2:-} out before=0 peak=0 load_pids=""
  rm -f "$work/stop"
  for _ in 1 2 3 4; do
    (while [ ! -e "$work/stop" ]; do curl -s -o /dev/null "${base}256m.bin"; done) &
    load_pids="$load_pids $!"
  done
  (while [ ! -e "$work/stop" ]; do curl -s -o /dev/null "${base}noise.html"; done) &
  load_pids="$load_pids $!"
  sleep 1
  if [ -n "$pid" ]; then echo 5 >"/proc/$pid/clear_refs"; before=$(kb "$pid" VmRSS); fi
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "${base}4k.bin")
  [ -n "$pid" ] && peak=$(($(kb "$pid" VmHWM) - before))
  touch "$work/stop" # each client ends after its current fetch
  wait $load_pids 2>/dev/null || true
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then echo "bad answers from $base:" >&2; echo "$out" >&2; exit 1; fi
  echo "$(p99 <<<"$out") $peak"
}
echo "mixed load: 4 clients fetching 256m.bin, 1 fetching noise.html (deciphered by the server only), wrk on 4k.bin"
ours=() theirs=() peaks=()
for _ in $(seq "$rounds"); do
  read -r l _ < <(mixed "$nginx_url")
  theirs+=("$l")
  read -r l m < <(mixed "$server_url" "$server_pid")
  ours+=("$l") peaks+=("$m")
done
o=$(printf '%s\n' "${ours[@]}" | median)
t=$(printf '%s\n' "${theirs[@]}" | median)
pk=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -n1)
printf 'mixed   server p99 %7.2f ms   nginx p99 %7.2f ms   ratio %.2f x   server peak memory growth %.1f MiB (largest of %s rounds)\n' \
  "$o" "$t" "$(awk -v a="$o" -v b="$t" 'BEGIN {print a / b}')" "$(awk -v k="$pk" 'BEGIN {print k / 1024}')" "$rounds"
exec 3>&-
