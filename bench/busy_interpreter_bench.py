"""The library's threads beside a busy interpreter: each figure with this process's main thread
idle, then running a pure-Python loop (busy), and for the server figures also beside one long C
call that keeps the interpreter lock (sum(range(N)) of about 2 s; its row's max is the slowest
request or frame).

- serve/<tcp|http>/per-request: a Zentrik.Server of this process over a simulated-device echo
  model; a child process runs, for S seconds, one Brellin.AIModel with-block per request (connect,
  one predict of a 16-byte JSON frame, end): requests/s and latency of a whole request.
- serve/<tcp|http>/stream: the same server, the child streams frames over one connection
  (Brellin.AIModelAsync, frame queue depth 8): frames/s and latency from predict to the callback.
- runtime/per-job: a Python worker thread of this process makes a Zentrik.AsyncRuntime per job
  (the echo model, 4 frames, finish()) for S seconds: jobs/s and latency of a whole job.

Run from the repository:
PYTHONPATH=build/py-main/python python3.8 bench/busy_interpreter_bench.py [--seconds S]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_zoo import free_port, zoo

import Zentrik

FRAME = b'{"k":1234567890}'
DEPTH = 8
JOB_FRAMES = 4
LONG_CALL_S = 2.0
# Beyond a run's own seconds, how long this thread stays busy or waits for a client child or the
# worker thread to end; one not ended then is flagged, and waited for with this thread idle for
# IDLE_WAIT_S more before it counts as hung.
HANG_S = 20.0
IDLE_WAIT_S = 30.0
RUNTIME_PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 0}],
                             "MODEL_PARAMETERS": [{"ModelPath": "echo.bin"}]})

# The client child: argv url, kind (per-request or stream), seconds. A few requests of warm-up,
# "ready", then the run starts at the line "go" on its input; prints its count, seconds, latency
# marks (p50, p99, max) and errors as JSON.
CLIENT = r"""
import json, sys, threading, time
import Brellin
url, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
FRAME = b'{"k":1234567890}'
EXPECTED = json.loads(FRAME)


def request():
    with Brellin.AIModel(url, "echo") as model:
        if model.predict(FRAME) != EXPECTED:
            raise RuntimeError("wrong result")


def per_request(end):
    latencies, errors = [], []
    while time.perf_counter() < end:
        begin = time.perf_counter()
        try:
            request()
        except RuntimeError as e:
            errors.append(str(e))
            time.sleep(0.01)
            continue
        latencies.append(time.perf_counter() - begin)
    return latencies, errors


def stream(end):
    sent, latencies, errors, lock = {}, [], [], threading.Lock()

    def callback(result, info):
        now = time.perf_counter()
        with lock:
            if result != EXPECTED:
                errors.append("wrong result")
            latencies.append(now - sent.pop(int(info)))

    model = Brellin.AIModelAsync(url, "echo", frame_queue_depth=%d)
    model.observe_output_stream(callback)
    model.start_run()
    n = 0
    while time.perf_counter() < end:
        with lock:
            sent[n] = time.perf_counter()
        model.predict(FRAME, str(n))
        n += 1
    model.stop_run()
    if sent:
        errors.append("%%d results missing" %% len(sent))
    return latencies, errors


run = per_request if kind == "per-request" else stream
for _ in range(5):
    request()
print("ready", flush=True)
sys.stdin.readline()
begin = time.perf_counter()
latencies, errors = run(begin + seconds)
elapsed = time.perf_counter() - begin
latencies.sort()
marks = [latencies[min(len(latencies) - 1, int(q * len(latencies)))] for q in (0.5, 0.99, 1.0)] if latencies else []
print(json.dumps({"count": len(latencies), "seconds": elapsed, "marks": marks, "errors": errors[:3],
                  "error_count": len(errors)}), flush=True)
""" % DEPTH


def bounded(fn, timeout, what):
    """fn on a thread of its own, waited for at most `timeout` seconds."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    if t.is_alive():
        raise RuntimeError("%s did not end within %s s" % (what, timeout))
    if "error" in out:
        raise out["error"]
    return out.get("value")


def busy_until(done):
    """The busy interpreter: a pure-Python loop on this thread until done(), which must not let the
    interpreter lock go (a system call that does hands the lock to a waiter at once)."""
    n = 0
    while not done():
        for _ in range(20000):
            n += 1
    return n


def long_call_size():
    """N for which sum(range(N)), a C call that never lets the interpreter lock go, takes about
    LONG_CALL_S."""
    n, took = 1000000, 0.0
    while took < 0.3:
        n *= 2
        took = min(timed(lambda: sum(range(n))) for _ in range(2))
    return int(n * LONG_CALL_S / took)


def timed(fn):
    begin = time.perf_counter()
    fn()
    return time.perf_counter() - begin


def marks(latencies):
    """p50, p99 and max of latencies in seconds."""
    lat = sorted(latencies)
    return [lat[min(len(lat) - 1, int(q * len(lat)))] for q in (0.5, 0.99, 1.0)] if lat else []


def summary(points, count, seconds, errors=(), error_count=0, long_call_s=None):
    ms = [m * 1e3 for m in points] if points else [float("nan")] * 3
    return {"rate": count / seconds, "p50": ms[0], "p99": ms[1], "max": ms[2], "count": count, "errors": list(errors),
            "error_count": error_count, "long_call_s": long_call_s}


def serve_run(url, kind, mode, seconds, long_n):
    """One client child against the server of this process, this thread idle, busy or in one long
    call meanwhile."""
    window = max(seconds, 0.5 + LONG_CALL_S + 1.5) if mode == "long call" else seconds
    child = subprocess.Popen([sys.executable, "-c", CLIENT, url, kind, str(window)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    waiter = None
    try:
        line = child.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("client child did not start: %r" % line)
        child.stdin.write("go\n")
        child.stdin.flush()
        deadline = time.monotonic() + window + HANG_S
        long_call_s, starved = None, False
        if mode == "busy":
            ended = threading.Event()
            waiter = threading.Thread(target=lambda: (child.wait(), ended.set()), daemon=True)
            waiter.start()
            busy_until(lambda: ended.is_set() or time.monotonic() > deadline)
            starved = not ended.is_set()
        elif mode == "long call":
            time.sleep(0.5)
            long_call_s = timed(lambda: sum(range(long_n)))
        out, _ = child.communicate(timeout=max(IDLE_WAIT_S, deadline - time.monotonic()))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=10)
        if waiter is not None:
            waiter.join(10)
    if child.returncode != 0:
        raise RuntimeError("client child ended with status %d" % child.returncode)
    r = json.loads(out)
    if starved:
        r["errors"].insert(0, "the client outlived the busy loop's %.0f s; it ended with this thread idle" % (
            window + HANG_S))
        r["error_count"] += 1
    return summary(r["marks"], r["count"], r["seconds"], r["errors"], r["error_count"], long_call_s)


def runtime_run(mode, seconds):
    """Jobs of a worker thread, each a Zentrik.AsyncRuntime of its own, this thread idle or busy."""
    latencies, errors = [], []
    out = {}

    def job():
        results = []
        with Zentrik.AsyncRuntime(RUNTIME_PARAMS, lambda result, info, context: results.append(info),
                                  frame_queue_depth=DEPTH) as rt:
            for n in range(JOB_FRAMES):
                rt.predict(FRAME, str(n))
            rt.finish()
        if len(results) != JOB_FRAMES:
            raise RuntimeError("%d of %d results" % (len(results), JOB_FRAMES))

    def worker():
        job()  # warm-up
        begin = time.perf_counter()
        while time.perf_counter() < begin + seconds:
            start = time.perf_counter()
            try:
                job()
            except RuntimeError as e:
                errors.append(str(e))
                continue
            latencies.append(time.perf_counter() - start)
        out["seconds"] = time.perf_counter() - begin

    t = threading.Thread(target=worker, daemon=True)
    deadline = time.monotonic() + seconds + HANG_S
    t.start()
    starved = False
    if mode == "busy":
        busy_until(lambda: not t.is_alive() or time.monotonic() > deadline)
        starved = t.is_alive()
    t.join(max(IDLE_WAIT_S, deadline - time.monotonic()))
    if t.is_alive():
        raise RuntimeError("the worker thread did not end within %s s" % (seconds + HANG_S + IDLE_WAIT_S))
    if "seconds" not in out:
        raise RuntimeError("the worker thread failed")
    if starved:
        errors.insert(0, "the worker outlived the busy loop's %.0f s; it ended with this thread idle" % (
            seconds + HANG_S))
    return summary(marks(latencies), len(latencies), out["seconds"], errors[:3], len(errors))


def row(figure, mode, unit, s):
    extra = ""
    if s["long_call_s"] is not None:
        extra += " long call %.2f s" % s["long_call_s"]
    if s["error_count"]:
        extra += " errors %d: %s" % (s["error_count"], "; ".join(s["errors"]))
    rate = ("%9.0f" if s["rate"] >= 10 else "%9.2f") % s["rate"]
    print("| %-24s | %-9s | %s %-9s | %8.2f | %8.2f | %9.1f | %7d |%s" % (
        figure, mode, rate, unit, s["p50"], s["p99"], s["max"], s["count"], extra), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=4.0, help="seconds of each run")
    args = parser.parse_args()
    long_n = long_call_size()
    print("Python %s, Zentrik from %s" % (sys.version.split()[0], os.path.dirname(Zentrik.__file__)))
    print("load average %.2f %.2f %.2f, %d cores usable, %.1f s a run, long call sum(range(%d))" % (
        os.getloadavg() + (len(os.sched_getaffinity(0)), args.seconds, long_n)))
    print("| %-24s | %-9s | %19s | %8s | %8s | %9s | %7s |" % ("figure", "main", "rate", "p50 ms", "p99 ms", "max ms",
                                                               "count"))
    print("|%s|%s|%s:|%s:|%s:|%s:|%s:|" % ("-" * 26, "-" * 11, "-" * 20, "-" * 9, "-" * 9, "-" * 10, "-" * 8))
    with tempfile.TemporaryDirectory() as tmp:
        folder = zoo(Path(tmp), "echo", "busy-echo")
        for protocol, name in (("asio", "tcp"), ("http", "http")):
            port = free_port()
            server = Zentrik.Server(port, str(folder), protocol)
            bounded(server.start, 10, "Server.start")
            try:
                url = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port
                for kind, unit in (("per-request", "req/s"), ("stream", "frames/s")):
                    for mode in ("idle", "busy", "long call"):
                        row("serve/%s/%s" % (name, kind), mode, unit, serve_run(url, kind, mode, args.seconds, long_n))
            finally:
                bounded(server.stop, 30, "Server.stop")
    for mode in ("idle", "busy"):
        row("runtime/per-job", mode, "jobs/s", runtime_run(mode, args.seconds))
    print("load average %.2f %.2f %.2f at the end" % os.getloadavg())


if __name__ == "__main__":
    main()
