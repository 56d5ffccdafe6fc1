#!/usr/bin/env python3
"""The agent's resident memory under slicing load and once idle again.

Starts printersim and the agent on free loopback ports, lets CLIENTS clients each run
POST /slice (slice, zip, upload) in a loop for SECONDS while one more polls GET /slice, then
waits IDLE seconds. Prints the agent's resident memory (VmRSS) at start, its peak under load and
when idle, the slowest progress answers, and what was left in the agent's temporary directory.

    bench/agent-memory.py [BUILD_DIR] [--clients 8] [--seconds 60] [--idle 5]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def box_stl(path, w, d, h):
    """A closed box, w x d mm, h mm tall, centred on the origin, as binary STL."""
    x0, x1, y0, y1 = -w / 2, w / 2, -d / 2, d / 2
    v = [(x, y, z) for z in (0, h) for y in (y0, y1) for x in (x0, x1)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    tris = [t for a, b, c, e in quads for t in ((a, b, c), (a, c, e))]
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", len(tris)))
        for t in tris:
            f.write(struct.pack("<3f", 0, 0, 0))
            for i in t:
                f.write(struct.pack("<3f", *v[i]))
            f.write(b"\0\0")


def post(url, fields, timeout=600):
    data = urllib.parse.urlencode(fields).encode()
    with urllib.request.urlopen(url, data=data, timeout=timeout) as r:
        return r.status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--idle", type=float, default=5)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="agentmem")
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    model = os.path.join(work, "box.stl")
    box_stl(model, 40, 30, 5)  # 100 layers of 50 µm on the 3840 x 2400 screen
    sim_port, agent_port = free_port(), free_port()
    sim = subprocess.Popen([os.path.join(args.build, "cmd/printersim/printersim"), "--bind",
                            "127.0.0.1", "--port", str(sim_port), "--no-mdns", "--no-ssdp",
                            "--data", os.path.join(work, "host")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent = subprocess.Popen([os.path.join(args.build, "cmd/agent/agent"), str(agent_port)],
                             cwd=work, env=dict(os.environ, TMPDIR=tmp),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{agent_port}"
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/slice", timeout=1).read()
                break
            except OSError:
                time.sleep(0.1)
        start = rss_mib(agent.pid)
        stop = time.monotonic() + args.seconds
        peak = [start]
        done, failed, polls = [0], [0], []

        def client():
            while time.monotonic() < stop:
                try:
                    ok = post(base + "/slice", {"printer": f"127.0.0.1:{sim_port}", "profile": "1",
                                                "stl": model, "name": "box"}) == 200
                except OSError:
                    ok = False
                done[0] += ok
                failed[0] += not ok

        def poller():
            while time.monotonic() < stop:
                t = time.monotonic()
                urllib.request.urlopen(base + "/slice", timeout=10).read()
                polls.append(time.monotonic() - t)
                peak[0] = max(peak[0], rss_mib(agent.pid))
                time.sleep(0.2)

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        threads.append(threading.Thread(target=poller))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(args.idle)
        idle = rss_mib(agent.pid)
        polls.sort()
        p99 = polls[int(len(polls) * 0.99)] * 1000 if polls else 0
        left = os.listdir(tmp)
        size = sum(os.path.getsize(os.path.join(tmp, n)) for n in left
                   if os.path.isfile(os.path.join(tmp, n)))
        print(f"clients {args.clients}, {args.seconds:.0f} s: plates uploaded {done[0]}, "
              f"failed {failed[0]}")
        print(f"agent RSS MiB: start {start:.0f}, peak {peak[0]:.0f}, idle after "
              f"{args.idle:.0f} s {idle:.0f}")
        print(f"GET /slice: {len(polls)} polls, p99 {p99:.0f} ms")
        print(f"left in the temporary directory: {len(left)} entries, {size / 1048576:.1f} MiB")
    finally:
        agent.kill()
        sim.kill()
        agent.wait()
        sim.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
