#!/usr/bin/env bash
# DownloadAsync of a 200 MB body from a local nginx against `curl -o` of the same address, in one run.
# Usage: bench/download-vs-curl.sh [BUILD_DIR] [RUNS]   (BUILD_DIR defaults to build; it must hold download_bench)
# Prints each side's median throughput and the ratio DownloadAsync / curl (target: at least 0.9).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-7}
bench="$build/bench/download_bench"
[ -x "$bench" ] || { echo "build the target download_bench first ($bench is missing)" >&2; exit 2; }

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/out" "$work/nginx"
head -c $((200 * 1024 * 1024)) /dev/urandom > "$work/www/package.zip"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
url="http://127.0.0.1:$port/package.zip"
for _ in $(seq 50); do curl -s --noproxy '*' -o /dev/null "$url" && break; sleep 0.1; done

ours=()
theirs=()
for _ in $(seq "$runs"); do
  # Alternate the two so that both see the same state of the machine.
  ours+=("$("$bench" "$url" "$work/out/ours.zip" 1 | awk '{print $1}')")
  rm -f "$work/out/ours.zip"
  theirs+=("$(curl -s --noproxy '*' -o "$work/out/curl.zip" -w '%{time_total}' "$url")")
  rm -f "$work/out/curl.zip"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours_s=$(median "${ours[@]}")
theirs_s=$(median "${theirs[@]}")
echo "runs (s): DownloadAsync ${ours[*]}; curl ${theirs[*]}"
awk -v o="$ours_s" -v t="$theirs_s" 'BEGIN {
  mb = 200;
  printf "DownloadAsync: %.3f s median, %.0f MB/s\n", o, mb / o;
  printf "curl -o:       %.3f s median, %.0f MB/s\n", t, mb / t;
  printf "throughput ratio DownloadAsync / curl: %.2f (target >= 0.90)\n", t / o;
}'
