#!/usr/bin/env python3
"""Peak memory of the agent's nslice export against the number of layers it writes.

For each layer count, starts a fresh agent on a free loopback port, exports a 20 mm tall box
through POST /slice/save/nslice at the thickness that gives that count, and prints the layers,
the seconds taken, the agent's peak resident memory (VmHWM) and the archive's size. The peak
should not grow with the layers already written.

    bench/nslice-memory.py [BUILD_DIR] [--layers 400,2000,20000]
"""
import argparse
import os
import runpy
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


# agent-memory.py's helpers (free ports, the box model); its main part does not run.
_memory = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                      "agent-memory.py"))
free_port, box_stl = _memory["free_port"], _memory["box_stl"]


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("the agent did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--layers", default="400,2000,20000")
    args = parser.parse_args()
    agent = os.path.join(args.build, "cmd", "agent", "agent")
    work = tempfile.mkdtemp(prefix="nslicemem")
    try:
        model = os.path.join(work, "box.stl")
        height_mm = 20.0
        box_stl(model, 20, 20, height_mm)
        print(f"{'layers':>8} {'seconds':>8} {'peak MiB':>9} {'archive MiB':>12}")
        for layers in (int(n) for n in args.layers.split(",")):
            port = free_port()
            env = dict(os.environ, TMPDIR=work)
            proc = subprocess.Popen([agent, str(port)], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                wait_listening(port)
                out = os.path.join(work, f"box-{layers}.nslice")
                form = urllib.parse.urlencode({"file": model, "export": out,
                                               "thickness": f"{height_mm * 1000 / layers:g}"})
                start = time.monotonic()
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/slice/save/nslice",
                                            form.encode(), timeout=3600) as reply:
                    reply.read()
                seconds = time.monotonic() - start
                print(f"{layers:>8} {seconds:>8.2f} {peak_mib(proc.pid):>9.1f} "
                      f"{os.path.getsize(out) / 1048576:>12.2f}", flush=True)
            finally:
                proc.terminate()
                proc.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
