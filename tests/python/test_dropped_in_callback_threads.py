"""Runtimes dropped in their own result callback, one after another, as a service that makes a
runtime per request does: each is ended off its callback's thread, and those ends do not pile up
threads; every frame each runtime accepted is delivered. The process's thread count is sampled
throughout. Runs in a child process with a time-out."""
import json
import os

from server_support import SANITIZED, child_end_check, child_run

RUNTIMES = int(os.environ.get("KX_DROPPED_RUNTIMES", "2000"))
CHILD_TIMEOUT = 600 if SANITIZED else 300
# A few runtimes at a time are open, each with its own threads; ends that pile up go far beyond.
THREADS_LIMIT = 400

# argv: runtimes, requests open at once. Each request makes a runtime whose callback is a method of
# the request, posts FRAMES frames, and the callback drops the runtime at its DROP_AT-th result; the
# request is over at its last result. A sampler thread reads the thread count every 2 ms. Prints
# the peak, the results delivered and the requests that could not start.
CHILD = r"""
import json, os, sys, threading, time
import Zentrik

runtimes, open_at_once = int(sys.argv[1]), int(sys.argv[2])
FRAMES, DROP_AT, WAIT_S = 6, 4, 60
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
room = threading.BoundedSemaphore(open_at_once)
lock, delivered, errors = threading.Lock(), [0], []
sampling, peak = threading.Event(), [0]


def sample():
    while not sampling.is_set():
        peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
        time.sleep(0.002)


class Request:
    def __init__(self):
        self.results, self.posted = 0, threading.Event()
        self.rt = Zentrik.AsyncRuntime(PARAMS, self.on_result, frame_queue_depth=FRAMES)
        for i in range(FRAMES):
            self.rt.predict(json.dumps({"n": i}).encode(), str(i))
        self.posted.set()

    def on_result(self, result, info, context):
        with lock:
            self.results += 1
            delivered[0] += 1
            n = self.results
        if n == DROP_AT:
            self.posted.wait(WAIT_S)  # this thread then holds the last reference
            self.rt = None
        if n == FRAMES:
            room.release()


sampler = threading.Thread(target=sample)
sampler.start()
requests, started = [], 0
try:
    for _ in range(runtimes):
        if not room.acquire(timeout=WAIT_S):
            errors.append("no request ended within %d s" % WAIT_S)
            break
        requests.append(Request())  # kept: the request outlives its runtime
        started += 1
    deadline = time.monotonic() + WAIT_S
    while delivered[0] < started * FRAMES and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
finally:
    sampling.set()
    sampler.join(10)
print(json.dumps({"peak": peak[0], "started": started, "delivered": delivered[0], "errors": errors,
                  "runtimes_left": sum(r.rt is not None for r in requests)}), flush=True)
"""


def test_runtimes_dropped_in_their_callbacks_leave_no_pile_of_threads():
    done = child_run(CHILD, [RUNTIMES, 4], CHILD_TIMEOUT, "%d runtimes dropped in their callbacks" % RUNTIMES)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["errors"] == [] and got["started"] == RUNTIMES, got
    assert got["delivered"] == 6 * RUNTIMES and got["runtimes_left"] == 0, got
    assert got["peak"] < THREADS_LIMIT, got
