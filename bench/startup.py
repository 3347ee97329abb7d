#!/usr/bin/env python3
"""Start-up of Quorvel against a bare QtWebEngine window, side by side in one run.

Both open the same page from the same local folder (a copy of demo/wwwroot): Quorvel through its own server
at its start address, the bare window as a file:// address. The page's load handler asks a small beacon
server of ours for an image; the time from starting the process to that request is the start-up time. The
peak memory is the largest sum, over the whole process tree (web engine helpers included), of proportional
set sizes (shared pages counted once), sampled every 20 ms until one second after the page has loaded.

Usage: bench/startup.py [BUILD_DIR] [ROUNDS]     (defaults: build-release, 9; rounds alternate the two)
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9

hits = []
hit_event = threading.Event()


class Beacon(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        hits.append(time.monotonic())
        hit_event.set()
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_xvfb(env):
    # A display number of our own, away from xvfb-run's 99 and from the low numbers others scan first.
    for n in range(200 + os.getpid() % 300, 520):
        if os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                                 "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        ready = os.read(read, 16).decode().strip()
        os.close(read)
        if ready and xvfb.poll() is None:
            env["DISPLAY"] = f":{n}"
            return xvfb
        xvfb.wait()
    raise SystemExit("no display could be started")


def run_once(command, env):
    hit_event.clear()
    hits.clear()
    start = time.monotonic()
    quiet = None if os.environ.get("STARTUP_DEBUG") else subprocess.DEVNULL  # STARTUP_DEBUG=1 shows their stderr
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=quiet)
    peak = 0
    loaded_at = None
    deadline = start + 60
    while time.monotonic() < deadline:
        peak = max(peak, sum(pss_kib(p) for p in descendants(process.pid)))
        if loaded_at is None and hit_event.is_set():
            loaded_at = hits[0]
        if loaded_at is not None and time.monotonic() > loaded_at + 1.0:
            break
        time.sleep(0.02)
    for p in reversed(descendants(process.pid)):
        try:
            os.kill(p, 9)
        except OSError:
            pass
    process.wait()
    if loaded_at is None:
        raise RuntimeError(f"no page load within 60 s: {command}")
    return loaded_at - start, peak / 1024.0


def main():
    quorvel = os.path.join(BUILD, "src/App/Quorvel")
    bare = os.path.join(BUILD, "bench/bench_bare_webview")
    for program in (quorvel, bare):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing: cmake --build {BUILD} --target Quorvel bench_bare_webview")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Beacon)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    beacon = f"http://127.0.0.1:{server.server_address[1]}/loaded"

    work = tempfile.mkdtemp(prefix="quorvel-startup-")
    runtime = tempfile.mkdtemp(prefix="quorvel-runtime-")
    os.chmod(runtime, 0o700)
    xvfb = None
    try:
        folder = os.path.join(work, "app")
        os.makedirs(folder)
        shutil.copy(quorvel, os.path.join(folder, "Quorvel"))
        shutil.copytree(os.path.join(ROOT, "demo/wwwroot"), os.path.join(folder, "wwwroot"))
        with open(os.path.join(folder, "UpgradeConfig.xml"), "w") as f:
            f.write("<UpgradeConfig><AppCode>startupbench</AppCode></UpgradeConfig>\n")
        index = os.path.join(folder, "wwwroot", "index.html")
        with open(index, encoding="utf-8") as f:
            page = f.read()
        tell = ("<script>window.addEventListener('load', function () { new Image().src = '%s?' + Date.now(); });"
                "</script></body>" % beacon)
        with open(index, "w", encoding="utf-8") as f:
            f.write(page.replace("</body>", tell))

        env = dict(os.environ, QTWEBENGINE_DISABLE_SANDBOX="1", XDG_RUNTIME_DIR=runtime)
        own_display = not env.get("DISPLAY")
        if own_display:
            xvfb = start_xvfb(env)
        commands = {"Quorvel": [os.path.join(folder, "Quorvel")],
                    "bare QtWebEngine": [bare, "file://" + index]}
        results = {name: [] for name in commands}
        def measure(command):
            # Someone else's clean-up may take our display away; start another and run again.
            nonlocal xvfb
            for _ in range(3):
                try:
                    return run_once(command, env)
                except RuntimeError as e:
                    if not own_display or xvfb.poll() is None:
                        raise SystemExit(str(e))
                    print("display lost; starting another and running again", file=sys.stderr)
                    xvfb = start_xvfb(env)
            raise SystemExit("the display kept going away")

        for name, command in commands.items():  # one warm-up each, not counted (disk cache, font cache)
            measure(command)
        for round_ in range(ROUNDS):
            order = list(commands) if round_ % 2 == 0 else list(reversed(commands))
            for name in order:
                results[name].append(measure(commands[name]))

        medians = {}
        for name, runs in results.items():
            t = statistics.median(r[0] for r in runs)
            m = statistics.median(r[1] for r in runs)
            medians[name] = (t, m)
            print(f"{name:17s} start-up to page loaded: median {t * 1000:7.1f} ms "
                  f"(min {min(r[0] for r in runs) * 1000:.1f}, max {max(r[0] for r in runs) * 1000:.1f}); "
                  f"peak memory of the tree: median {m:6.1f} MiB over {len(runs)} runs")
        (qt, qm), (bt, bm) = medians["Quorvel"], medians["bare QtWebEngine"]
        print(f"ratio Quorvel / bare: time {qt / bt:.3f} (target <= 1.05), memory {qm / bm:.3f} (target <= 1.05)")
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)
        server.shutdown()


if __name__ == "__main__":
    main()
