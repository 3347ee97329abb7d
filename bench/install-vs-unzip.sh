#!/usr/bin/env bash
# Installs a package of 2,000 files (about 50 MB) with ApplyWebPackage and with the usual tools, in the same
# run: traditional PKWARE (deflate) against `unzip -P` into an empty folder plus `mv` into place, and WinZip
# AES against `7z x` plus `mv`; on every core and on two (taskset -c 0,1), and AES once more as a processor
# without SHA extensions runs it (bench_install --without-sha-extensions: OpenSSL's SHA bit masked, our SHA
# path off). Rounds alternate between us and the peer; prints the medians and our time as a multiple of the
# peer's. Then the key derivation alone on every core, with and without the SHA extensions.
# Usage: bench/install-vs-unzip.sh [build folder] [runs per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
rounds=${3:-3}
bench="$build/bench/bench_install"
cmake --build "$build" --target bench_install bench_install_keys >/dev/null

if grep -qw sha_ni /proc/cpuinfo; then sha=yes; else sha=no; fi
echo "== $(nproc) cores usable, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); SHA extensions: $sha"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=0123456789abcdef0123456789abcdef

echo "== making the package (2,000 files) in $work"
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2026)
words = [w.encode() for w in "function const return var let if else for while import export default class new this "
         "药品 库存 批号 效期 供应商 订单 ".split()]
total = 0
for i in range(2000):
    folder = os.path.join(root, "static" if i < 1000 else "assets", "d%02d" % (i % 40))
    os.makedirs(folder, exist_ok=True)
    if i % 10 == 0:  # pictures: already compressed
        data = rng.randbytes(rng.randint(40000, 80000))
        name = "p%04d.png" % i
    else:
        n = rng.randint(10000, 30000)
        parts = []
        size = 0
        while size < n:
            w = rng.choice(words)
            parts.append(w)
            size += len(w) + 1
        data = b" ".join(parts)[:n]
        name = "f%04d.js" % i
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    total += len(data)
with open(os.path.join(root, "index.html"), "wb") as f:
    f.write(b"<html>index</html>")
print("files: 2001, bytes: %d" % total)
PY
(cd "$work/src" && zip -q -r -P "$key" "$work/pkware.zip" . && 7z a -tzip -mem=AES256 -p"$key" "$work/aes.zip" . >/dev/null)
ls -l "$work/pkware.zip" "$work/aes.zip" | awk '{print $5, $9}'

root="$work/app"
mkdir -p "$root"
printf '%s' "$key" >"$root/ContentKey.txt"
reset="rm -rf $root/wwwroot $root/temppage $root/logs && mkdir -p $root/wwwroot"
check() { # the peers and we must leave the same tree
  (cd "$root/wwwroot" && find . -type f -print0 | sort -z | xargs -0 md5sum | md5sum)
}

compare() { # label, cores (taskset list or "all"), target, our options, package, peer command
  local label=$1 cores=$2 target=$3 options=$4 package=$5 peer=$6 pin=""
  local command="$bench $options"
  [ "$cores" = all ] || pin="taskset -c $cores "
  # With the mask already set, bench_install spares itself the second start that would set it.
  [[ $options != *--without-sha-extensions* ]] || command="env OPENSSL_ia32cap=:~0x20000000 $command"
  eval "$reset" && $command "$root" "$package" && ours=$(check)
  eval "$reset" && bash -c "$peer" && theirs=$(check)
  [ "$ours" = "$theirs" ] || { echo "$label: the trees differ"; exit 1; }
  for r in $(seq "$rounds"); do
    hyperfine -N -w 1 -r "$runs" --export-json "$work/$label-$r.json" --prepare "bash -c '$reset'" \
      -n quorvel "$pin$command $root $package" -n peer "${pin}bash -c '$peer'" >/dev/null 2>&1
  done
  python3 - "$label" "$cores" "$target" "$work/$label"-*.json <<'PY'
import json, statistics, sys
label, cores, target = sys.argv[1:4]
times = {"quorvel": [], "peer": []}
for f in sys.argv[4:]:
    for x in json.load(open(f))["results"]:
        times[x["command"]] += x["times"]
q, p = statistics.median(times["quorvel"]), statistics.median(times["peer"])
goal = "target <= " + target if target != "-" else "no target"
print("%-34s cores %-4s quorvel %7.1f ms   peer %7.1f ms   ratio %.2f (%s)" % (
    label, cores, q * 1e3, p * 1e3, q / p, goal))
PY
}

echo "== medians of $rounds rounds of $runs runs each"
unzip_peer="unzip -q -P $key $work/pkware.zip -d $root/temppage && mv $root/temppage/* $root/wwwroot/ && rmdir $root/temppage"
sevenzip_peer="7z x -y -bd -p$key -o$root/temppage $work/aes.zip >/dev/null && mv $root/temppage/* $root/wwwroot/ && rmdir $root/temppage"
compare "pkware: unzip -P + mv" all 0.5 "" "$work/pkware.zip" "$unzip_peer"
compare "aes: 7z x + mv" all 0.5 "" "$work/aes.zip" "$sevenzip_peer"
compare "pkware: unzip -P + mv (2 cores)" 0,1 1.0 "" "$work/pkware.zip" "$unzip_peer"
compare "aes: 7z x + mv (2 cores)" 0,1 1.0 "" "$work/aes.zip" "$sevenzip_peer"
compare "aes, without SHA: 7z x + mv" all - --without-sha-extensions "$work/aes.zip" "$sevenzip_peer"
compare "aes, without SHA (2 cores)" 0,1 1.0 --without-sha-extensions "$work/aes.zip" "$sevenzip_peer"

echo "== key derivation"
"$build/bench/bench_install_keys" 300
"$build/bench/bench_install_keys" --without-sha-extensions 300
