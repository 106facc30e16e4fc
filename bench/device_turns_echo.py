"""Simulated-device echo served over TCP to several client processes, for one or more builds side
by side. Each round, for each build in turn: one AI server (Zentrik.Server, TCP on 127.0.0.1) in a
process of its own serving a zoo of two simulated-device models, and
- `--clients` client processes, each one Brellin.AIModelAsync at frame_queue_depth 1 sending
  16-byte JSON frames to the echo model (no simulated time) for `--seconds`: frames per second
  over all clients;
- one stream of 60 frames (depth 64) to a model of "SimulateTime_ms" 20: the longest gap between
  two results, which should stay within 80 ms.

Run from the repository, each build named by the folder that holds its Zentrik and Brellin:
python3.8 bench/device_turns_echo.py build/py-main/python /other/worktree/build/py-main/python
The simulated devices are host-wide: run it alone on the host, or in a /dev/shm of its own
(unshare -m, then mount a tmpfs on /dev/shm).
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

FRAME = b'{"k":1234567890}'
GAP_FRAMES = 60
GAP_LIMIT_MS = 80.0
CHILD_TIMEOUT_S = 120

SERVER = """
import sys
import Zentrik
server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], "asio")
server.start()
print("started", flush=True)
sys.stdin.readline()
server.stop()
"""

# Opens its session, says so, waits for the go, then keeps one frame outstanding for the time.
ECHO_CLIENT = """
import sys
import time
import Brellin
url, seconds, frame = sys.argv[1], float(sys.argv[2]), sys.argv[3].encode()
done = [0]
def count(result, info):
    done[0] += 1
m = Brellin.AIModelAsync(url, "echo", frame_queue_depth=1)
m.observe_output_stream(count)
m.start_run()
for _ in range(100):
    m.predict(frame)
print("ready", flush=True)
sys.stdin.readline()
start = done[0]
t0 = time.perf_counter()
end = t0 + seconds
while time.perf_counter() < end:
    m.predict(frame)
frames = done[0] - start
elapsed = time.perf_counter() - t0
m.stop_run()
print(frames / elapsed, flush=True)
"""

GAP_CLIENT = """
import sys
import time
import Brellin
times = []
m = Brellin.AIModelAsync(sys.argv[1], "slow20", frame_queue_depth=64)
m.observe_output_stream(lambda result, info: times.append(time.perf_counter()))
m.start_run()
for i in range(int(sys.argv[2])):
    m.predict(b"%d" % i)
m.stop_run()
gaps = [b - a for a, b in zip(times, times[1:])]
print(len(times), 1000 * max(gaps), flush=True)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def zoo(folder):
    for name, device in (("echo", {}), ("slow20", {"SimulateTime_ms": 20})):
        params = {"ConfigVersion": 8, "Checksum": name, "DEVICE": [dict(DeviceType="DUMMY", **device)],
                  "MODEL_PARAMETERS": [{"ModelPath": name + ".bin", "ModelInputN": 1, "ModelInputH": 1,
                                        "ModelInputW": 1, "ModelInputC": 1}],
                  "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8"}],
                  "POST_PROCESS": [{"OutputPostprocessType": "None"}]}
        (folder / name).mkdir(parents=True)
        (folder / name / (name + ".json")).write_text(json.dumps(params))
    return folder


def child(code, args, env):
    return subprocess.Popen([sys.executable, "-c", code] + [str(a) for a in args], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def measure(build, folder, clients, seconds):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    port = free_port()
    server = child(SERVER, [port, folder], env)
    procs = []
    try:
        if server.stdout.readline().strip() != "started":
            raise RuntimeError("server did not start")
        url = "127.0.0.1:%d" % port
        procs = [child(ECHO_CLIENT, [url, seconds, FRAME.decode()], env) for _ in range(clients)]
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("client did not start")
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        fps = sum(float(p.communicate(timeout=CHILD_TIMEOUT_S)[0]) for p in procs)
        gap = child(GAP_CLIENT, [url, GAP_FRAMES], env)
        results, longest_ms = gap.communicate(timeout=CHILD_TIMEOUT_S)[0].split()
        return fps, int(results), float(longest_ms)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=CHILD_TIMEOUT_S)
        server.communicate("stop\n", timeout=CHILD_TIMEOUT_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="folders holding Zentrik and Brellin")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    assert len(FRAME) == 16
    figures = {b: [] for b in args.builds}
    with tempfile.TemporaryDirectory() as tmp:
        folder = zoo(Path(tmp))
        for r in range(args.rounds):
            for build in args.builds:
                fps, results, longest_ms = measure(build, folder, args.clients, args.seconds)
                figures[build].append(fps)
                print("round %d  %-40s %9.0f frames/s   slow20: %d results, longest gap %.1f ms%s" %
                      (r + 1, build, fps, results, longest_ms, "" if longest_ms <= GAP_LIMIT_MS else "  OVER"),
                      flush=True)
    first = args.builds[0]
    for build in args.builds:
        best, median = max(figures[build]), statistics.median(figures[build])
        print("%-40s best %9.0f, median %9.0f frames/s: %.2f and %.2f of the first" %
              (build, best, median, best / max(figures[first]), median / statistics.median(figures[first])))


if __name__ == "__main__":
    main()
