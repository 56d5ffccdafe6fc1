#!/usr/bin/env python3
"""Load: CLIENTS clients slicing, polling and sending against the agent and printersim.

Starts printersim and the agent on free loopback ports. Each client runs, for SECONDS, jobs of
three kinds in turn: POST /slice (slice, zip, upload), and a preview (POST /slice/preview,
GET /slice polled until its plate is complete) followed by POST /slice/send of that plate.
Every job must end cleanly: an answer (200, or 500 with the agent's message), never a dropped
connection or a request past its limit. A process of its own polls GET /slice every 50 ms
throughout. Then the agent is left idle for IDLE seconds.

Prints the jobs done and failed, GET /slice latency (median, p99, max) of that poller and of
the clients' own polls, and the agent's resident memory and open file descriptors at start, at
their peak and when idle again.

    bench/agent-load.py [BUILD_DIR] [--clients 20] [--seconds 180] [--idle 10] [--mask]

--mask keeps the host's exposure mask (each plate's options.json is then about 50 MB).
"""
import argparse
import json
import multiprocessing
import os
import random
import runpy
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

def _load_memory_bench():
    """agent-memory.py's top-level names, for its helpers (free ports, resident memory, the box
    model); its main part does not run."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "agent-memory.py")
    return runpy.run_path(path)


_memory = _load_memory_bench()
free_port, rss_mib, box_stl = _memory["free_port"], _memory["rss_mib"], _memory["box_stl"]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def request(url, fields=None, timeout=600):
    """(status, body); status 0 when the connection failed or timed out."""
    data = urllib.parse.urlencode(fields).encode() if fields is not None else None
    try:
        with urllib.request.urlopen(url, data=data, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return 0, b""


def measure(base, stop, out):
    """GET /slice every 50 ms until `stop` (time.monotonic); the latencies, in s, to `out`."""
    latencies = []
    while time.monotonic() < stop:
        t = time.monotonic()
        request(base + "/slice", timeout=10)
        latencies.append(time.monotonic() - t)
        time.sleep(0.05)
    out.put(latencies)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--mask", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="agentload")
    tmp = os.path.join(work, "tmp")
    host = os.path.join(work, "host")
    os.mkdir(tmp)
    os.mkdir(host)
    model = os.path.join(work, "box.stl")
    box_stl(model, 30, 20, 2)  # 40 layers of 50 µm on the 3840 x 2400 screen
    sim_port, agent_port = free_port(), free_port()
    sim = subprocess.Popen([os.path.join(args.build, "cmd/printersim/printersim"), "--bind",
                            "127.0.0.1", "--port", str(sim_port), "--no-mdns", "--no-ssdp",
                            "--data", host],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = subprocess.Popen([os.path.join(args.build, "cmd/agent/agent"), str(agent_port)],
                             cwd=work, env=dict(os.environ, TMPDIR=tmp),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{agent_port}"
    printer = f"127.0.0.1:{sim_port}"
    try:
        for _ in range(100):
            if request(base + "/slice", timeout=1)[0] == 200 and \
                    request(f"http://{printer}/json/db/profiles.json", timeout=1)[0] == 200:
                break
            time.sleep(0.1)
        if not args.mask:
            status, body = request(f"http://{printer}/json/db/profiles.json")
            profiles = json.loads(body)
            for p in profiles:
                p["IgnoreMask"] = 1
            with open(os.path.join(host, "profiles.json"), "w") as f:
                json.dump(profiles, f)
        time.sleep(1)
        start_rss, start_fds = rss_mib(agent.pid), open_fds(agent.pid)
        peak_rss, peak_fds = [start_rss], [start_fds]
        stop = time.monotonic() + args.seconds
        lock = threading.Lock()
        counts = {"slice ok": 0, "slice failed": 0, "preview+send ok": 0,
                  "preview+send failed": 0, "unclean": 0}
        polls = []  # GET /slice latencies of the clients' own polls, s

        def count(key):
            with lock:
                counts[key] += 1

        def poll():
            t = time.monotonic()
            status, body = request(base + "/slice", timeout=10)
            with lock:
                polls.append(time.monotonic() - t)
            return json.loads(body) if status == 200 else None

        def preview_and_send():
            status, body = request(base + "/slice/preview",
                                   {"printer": printer, "profile": "1", "stl": model})
            if status == 0:
                return "unclean"
            if status != 200:
                return "preview+send failed"
            plate = json.loads(body)["path"]
            deadline = time.monotonic() + 120
            while not os.path.exists(os.path.join(plate, "plate.json")):
                if time.monotonic() > deadline:
                    return "unclean"
                poll()
                time.sleep(0.2)
            status, body = request(base + "/slice/send", {"path": plate, "printer": printer,
                                                          "profile": "1", "name": "load"})
            shutil.rmtree(plate, ignore_errors=True)
            if status == 200:
                os.unlink(json.loads(body)["file"])
                return "preview+send ok"
            return "unclean" if status == 0 else "preview+send failed"

        def client(seed):
            rnd = random.Random(seed)
            while time.monotonic() < stop:
                if rnd.random() < 0.5:
                    status, _ = request(base + "/slice", {"printer": printer, "profile": "1",
                                                          "stl": model, "name": "load"})
                    count("unclean" if status == 0 else
                          "slice ok" if status == 200 else "slice failed")
                else:
                    count(preview_and_send())
                peak_rss[0] = max(peak_rss[0], rss_mib(agent.pid))
                peak_fds[0] = max(peak_fds[0], open_fds(agent.pid))

        # The measuring poller runs in a process of its own, so the clients' threads do not
        # delay it (Python runs one thread at a time).
        measured = multiprocessing.Queue()
        poller = multiprocessing.Process(target=measure, args=(base, stop, measured))
        poller.start()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        steady = sorted(measured.get())
        poller.join()
        ran = time.monotonic() - stop + args.seconds
        time.sleep(args.idle)
        idle_rss, idle_fds = rss_mib(agent.pid), open_fds(agent.pid)
        polls.sort()

        def pct(values, q):
            return values[min(len(values) - 1, int(len(values) * q))] * 1000 if values else 0
        left = os.listdir(tmp)
        uploads = len(json.loads(request(f"http://{printer}/uploads")[1] or b"[]"))
        print(f"clients {args.clients}, {ran:.0f} s, mask {'on' if args.mask else 'off'}: "
              + ", ".join(f"{k} {v}" for k, v in counts.items()) + f"; host received {uploads}")
        for what, values in (("every 50 ms", steady), ("by the clients", polls)):
            print(f"GET /slice {what}: {len(values)} answers, median {pct(values, 0.5):.1f} ms, "
                  f"p99 {pct(values, 0.99):.1f} ms, max {pct(values, 1.0):.1f} ms")
        print(f"agent RSS MiB: start {start_rss:.0f}, peak {peak_rss[0]:.0f}, "
              f"idle after {args.idle:.0f} s {idle_rss:.0f}")
        print(f"agent open fds: start {start_fds}, peak {peak_fds[0]}, idle {idle_fds}")
        print(f"left in the temporary directory: {len(left)} entries")
    finally:
        agent.kill()
        sim.kill()
        agent.wait()
        sim.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
