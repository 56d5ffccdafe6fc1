#!/usr/bin/env python3
"""Plate conversion through the agent beside vatconvert, format by format.

Slices a ball (20 mm, the built-in profile: 3840 x 2400 screen, 400 anti-aliased layers) with
vatslice, starts the agent on a free loopback port, then converts the plate to every format
RUNS times each way, alternating: POST /slice/convert/<key> (the agent's processor time read
from /proc before and after) and `vatconvert PLATE OUT.<key>` (the child's). Prints medians:
wall seconds, layers/s, processor seconds, and the agent/vatconvert processor-time ratio.
Checks that the agent's temporary directory holds only the converted files afterwards.

    bench/convert-agent.py build [RUNS] [KEY ...]
"""
import math, os, resource, shutil, socket, statistics, subprocess, sys, tempfile, time
import urllib.parse, urllib.request, json

KEYS = ["uvj", "cbddlp", "photon", "ctb", "cws", "zip", "fdg", "lgs", "lgs30", "phz", "pws",
        "pw0", "sl1", "zcodex"]


def ball_stl(path, r=10.0, n=120):
    tris = []
    for i in range(n):
        t0, t1 = math.pi * i / n, math.pi * (i + 1) / n
        for j in range(2 * n):
            p0, p1 = 2 * math.pi * j / (2 * n), 2 * math.pi * (j + 1) / (2 * n)
            pt = lambda t, p: (r * math.sin(t) * math.cos(p), r * math.sin(t) * math.sin(p), r + r * math.cos(t))
            a, b, c, d = pt(t0, p0), pt(t1, p0), pt(t1, p1), pt(t0, p1)
            if i > 0: tris.append((a, b, d))
            if i < n - 1: tris.append((b, c, d))
    with open(path, "w") as f:
        f.write("solid ball\n")
        for t in tris:
            f.write(" facet normal 0 0 0\n  outer loop\n")
            for v in t: f.write("   vertex %f %f %f\n" % v)
            f.write("  endloop\n endfacet\n")
        f.write("endsolid ball\n")


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    keys = sys.argv[3:] or KEYS
    work = tempfile.mkdtemp(prefix="convertbench")
    try:
        run(build, runs, keys, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(build, runs, keys, work):
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    stl, plate = os.path.join(work, "ball.stl"), os.path.join(work, "plate")
    ball_stl(stl)
    subprocess.run([os.path.join(build, "cmd/vatslice/vatslice"), stl, plate], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    layers = json.load(open(os.path.join(plate, "plate.json")))["LayersCount"]
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    env = dict(os.environ, TMPDIR=tmp)
    agent = subprocess.Popen([os.path.join(build, "cmd/agent/agent"), str(port)], env=env, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/slice" % port, timeout=1); break
            except Exception:
                time.sleep(0.1)
        print("plate: %d layers of 3840 x 2400; medians of %d runs, alternating" % (layers, runs))
        print("%-7s %21s %21s %s" % ("format", "agent s / layers/s", "vatconvert s / layers/s", "cpu agent/vatconvert"))
        made = set()
        for key in keys:
            a_wall, a_cpu, v_wall, v_cpu = [], [], [], []
            for _ in range(runs):
                body = urllib.parse.urlencode({"path": plate}).encode()
                c0, t0 = cpu_of(agent.pid), time.monotonic()
                reply = urllib.request.urlopen("http://127.0.0.1:%d/slice/convert/%s" % (port, key), body, timeout=600)
                out = json.load(reply)["file"]
                a_wall.append(time.monotonic() - t0); a_cpu.append(cpu_of(agent.pid) - c0)
                assert out, "the agent's conversion to %s failed" % key
                made.add(out)
                os.remove(out)  # as vatconvert's output below: neither piles up on the disk
                target = os.path.join(work, "out." + key)
                r0, t0 = resource.getrusage(resource.RUSAGE_CHILDREN), time.monotonic()
                subprocess.run([os.path.join(build, "cmd/vatconvert/vatconvert"), plate, target], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                v_wall.append(time.monotonic() - t0)
                v_cpu.append(r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime)
                os.remove(target)
            aw, ac, vw, vc = map(statistics.median, (a_wall, a_cpu, v_wall, v_cpu))
            print("%-7s %8.2f / %6.0f %13.2f / %6.0f   %.2f / %.2f = %.2f" %
                  (key, aw, layers / aw, vw, layers / vw, ac, vc, ac / vc if vc else float("nan")))
        left = sorted(os.path.join(tmp, n) for n in os.listdir(tmp))
        print("left in the agent's temporary directory besides the converted files:", left or "nothing")
    finally:
        agent.terminate(); agent.wait()


main()
