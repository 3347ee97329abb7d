#!/usr/bin/env bash
# Installs a package of 2,000 files (about 50 MB) with ApplyWebPackage and with the usual tools, in the same
# run: traditional PKWARE (deflate) against `unzip -P` into an empty folder plus `mv` into place, and WinZip
# AES against `7z x` plus `mv`. Prints the mean times and our time as a multiple of the peer's.
# Usage: bench/install-vs-unzip.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
bench="$build/bench/bench_install"
[ -x "$bench" ] || cmake --build "$build" --target bench_install >/dev/null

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

compare() { # label, package, peer command
  local label=$1 package=$2 peer=$3
  eval "$reset" && "$bench" "$root" "$package" && ours=$(check)
  eval "$reset" && bash -c "$peer" && theirs=$(check)
  [ "$ours" = "$theirs" ] || { echo "$label: the trees differ"; exit 1; }
  hyperfine -N -w 2 -r "$runs" --export-json "$work/$label.json" --prepare "bash -c '$reset'" \
    -n quorvel "$bench $root $package" -n peer "bash -c '$peer'" >/dev/null
  python3 - "$work/$label.json" "$label" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
q, p = r["quorvel"], r["peer"]
print("%-28s quorvel %7.1f ms ± %5.1f   peer %7.1f ms ± %5.1f   ratio %.2f (target ≤ 1.10)" % (
    sys.argv[2], q["mean"] * 1e3, q["stddev"] * 1e3, p["mean"] * 1e3, p["stddev"] * 1e3, q["mean"] / p["mean"]))
PY
}

echo "== $runs runs each"
compare "pkware: unzip -P + mv" "$work/pkware.zip" \
  "unzip -q -P $key $work/pkware.zip -d $root/temppage && mv $root/temppage/* $root/wwwroot/ && rmdir $root/temppage"
compare "aes: 7z x + mv" "$work/aes.zip" \
  "7z x -y -bd -p$key -o$root/temppage $work/aes.zip >/dev/null && mv $root/temppage/* $root/wwwroot/ && rmdir $root/temppage"
