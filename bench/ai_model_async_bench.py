"""Brellin.AIModelAsync with a Python callback that does nothing against KX::AIModelAsync with an
empty C++ callback (program ai_model_async_bench), each streaming 20,000 frames of 16 bytes at
depth 8 through one AI server in a process of its own, over a simulated-device model at
"SimulateTime_ms" 0: frames per second, best of several runs, session set-up included. TCP, then
HTTP when this build has the HTTP client.

Run from the repository:
PYTHONPATH=build/py-main/python python3.8 bench/ai_model_async_bench.py --cpp build/py-main/bench/ai_model_async_bench
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_zoo import free_port, zoo

import Brellin

FRAME = b'{"k":1234567890}'
DEPTH = 8
SERVER = """
import sys
import Zentrik
server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], sys.argv[3])
server.start()
print("started", flush=True)
sys.stdin.readline()
server.stop()
"""


def python_run(url, count):
    def callback(result, info):
        pass

    start = time.perf_counter()
    m = Brellin.AIModelAsync(url, "bench", frame_queue_depth=DEPTH)
    m.observe_output_stream(callback)
    m.start_run()
    for _ in range(count):
        m.predict(FRAME)
    m.stop_run()
    return count / (time.perf_counter() - start)


def cpp_run(program, url, count):
    out = subprocess.run([program, "--benchmark_format=json"], check=True, stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, KX_BENCH_SERVER=url, KX_BENCH_FRAMES=str(count)))
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return max(b["frames_per_second"] for b in runs)


def measure(program, folder, protocol, frames, repeats):
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), str(folder), protocol],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "started":
            raise RuntimeError("server did not start")
        url = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port
        try:
            python_run(url, 100)  # warm-up: connections, devices
        except RuntimeError as e:
            if "HTTP client is not available" in str(e):
                print("%s: no HTTP client in this build" % protocol)
                return
            raise
        py_fps = max(python_run(url, frames) for _ in range(repeats))
        cpp_fps = cpp_run(program, url, frames)
        print("%-4s AIModelAsync, Python callback: %9.0f frames/s" % (protocol, py_fps))
        print("%-4s KX::AIModelAsync, C++ callback: %9.0f frames/s" % (protocol, cpp_fps))
        print("%-4s Python / C++: %.0f %%" % (protocol, 100.0 * py_fps / cpp_fps))
    finally:
        server.communicate("stop\n", timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", default="build/py-main/bench/ai_model_async_bench")
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    assert len(FRAME) == 16
    with tempfile.TemporaryDirectory() as tmp:
        folder = zoo(Path(tmp), "bench", "b")
        print("frames %d, depth %d, frame %d bytes, best of %d" % (args.frames, DEPTH, len(FRAME), args.repeats))
        for protocol in ("asio", "http"):
            measure(args.cpp, folder, protocol, args.frames, args.repeats)


if __name__ == "__main__":
    main()
