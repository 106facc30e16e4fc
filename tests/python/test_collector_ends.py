"""Runs and runtimes ended by the cyclic collector or dropped in their own callback: on whatever
thread the collection runs (the main thread, the run's result thread, a pipeline thread running a
Python post-processor) nothing crashes or waits for itself, every frame accepted reaches a callback
that is still whole, a resurrected object refuses new frames, and the object is freed in the end.
Each case runs in a child process with a time-out."""
import json
import os
import pytest

from server_support import SANITIZED, child_end_check, child_run, device_type_unlink, plugin_modules, plugin_post_params

CHILD_TIMEOUT = 240 if SANITIZED else 90
FRAMES = 8

# argv: kind (runtime, tcp, http), what ends the object (dropped, exit_in_callback,
# drop_in_callback, resurrected), the collecting thread (main, result, pipeline), the callback's
# form (owner: a method of an object holding it; closure: a closure over a dict holding it), the
# server URL or the runtime's parameters. Prints what was delivered and reported.
CHILD = r"""
import gc, json, sys, threading, time, weakref
kind, end, collector, form, where = sys.argv[1:6]
import Zentrik, Brellin

FRAMES = 8
reports, delivered, refused = [], [], []
lock = threading.Lock()
first_in, all_in = threading.Event(), threading.Event()
jobs = []  # finished jobs handed on by the callback
sys.unraisablehook = lambda u: reports.append("%s: %s" % (u.exc_type.__name__, u.exc_value))
# Results that allocate: a collector at every allocation runs on the thread converting them.
pad = [{"k": i} for i in range(200)] if collector == "result" else None


def make(callback):
    if kind == "runtime":
        return Zentrik.AsyncRuntime(where, callback, frame_queue_depth=FRAMES)
    model = Brellin.AIModelAsync(where, "slow", frame_queue_depth=FRAMES)
    model.observe_output_stream(callback)
    model.start_run()
    return model


def post(obj, first):
    for i in range(first, first + FRAMES):
        # The post-processor's model takes two bytes and its result tells the first.
        frame = bytes([i, 1]) if collector == "pipeline" else json.dumps({"n": i, "pad": pad}).encode()
        obj.predict(frame, str(i))


def slots(job):
    return job.__dict__ if form == "owner" else job


def on_result(job, result):
    with lock:
        delivered.append(result["n"])
        count = len(delivered)
    if count == 1:
        if end == "exit_in_callback":
            slots(job)["obj"].__exit__(None, None, None)
        elif end == "drop_in_callback":
            del slots(job)["obj"]
        first_in.set()
    if count == FRAMES:
        if end == "resurrected":
            jobs.append(job)
        all_in.set()


class Owner:
    def __init__(self):
        self.obj = make(self.on_result)

    def on_result(self, result, *rest):
        on_result(self, result)


def closure_job():
    box = {}
    box["obj"] = make(lambda result, *rest: on_result(box, result))
    return box


def collect(limit):
    if collector == "main":
        gc.collect()
    elif collector == "result":
        # This thread allocates nothing while it sleeps: the collections run on the result thread.
        gc.set_threshold(1)
        time.sleep(2.0)
        gc.set_threshold(700)
    return all_in.wait(limit)


job = Owner() if form == "owner" else closure_job()
ref = weakref.ref(slots(job)["obj"])
post(slots(job)["obj"], 0)
if end in ("exit_in_callback", "drop_in_callback"):
    first_in.wait(30)
del job
finished = collect(60)
if end == "resurrected" and jobs:
    # The collector ended it, and its callback handed it on: fed again, then dropped.
    again, all_in = jobs.pop(), threading.Event()
    try:
        if kind != "runtime":
            slots(again)["obj"].start_run()
        post(slots(again)["obj"], FRAMES)
        expected = 2 * FRAMES
    except RuntimeError as e:
        refused.append(str(e))
        expected = FRAMES
    del again
    collect(1 if refused else 60)
deadline = time.monotonic() + 30
while ref() is not None and time.monotonic() < deadline:
    gc.collect()
    time.sleep(0.05)
time.sleep(0.3)  # results that would still come
print(json.dumps({"delivered": sorted(delivered), "reports": reports, "freed": ref() is None,
                  "finished": finished, "refused": refused}), flush=True)
"""

# A Python post-processor that collects on the pipeline thread at every frame.
POST_PROCESSOR = """
import gc, json

class PostProcessor:
    def __init__(self, params):
        pass

    def forward(self, arrays, details):
        gc.collect()
        return json.dumps({"n": int(arrays[0].ravel()[0])})
"""

CASES = [
    # what ends it, collecting thread, callback form, kinds
    ("dropped", "main", "owner", ["runtime", "tcp", "http"]),
    ("dropped", "result", "closure", ["runtime", "tcp", "http"]),
    ("dropped", "pipeline", "owner", ["runtime"]),
    ("dropped", "pipeline", "closure", ["runtime"]),
    ("exit_in_callback", "main", "owner", ["tcp", "http"]),
    ("exit_in_callback", "main", "closure", ["tcp", "http"]),
    ("drop_in_callback", "main", "owner", ["runtime", "tcp"]),
    ("drop_in_callback", "result", "closure", ["runtime", "http"]),
    ("resurrected", "main", "owner", ["runtime", "tcp"]),
    ("resurrected", "main", "closure", ["runtime", "http"]),
]


def case_params():
    for end, collector, form, kinds in CASES:
        for kind in kinds:
            yield pytest.param(kind, end, collector, form, id="-".join([kind, end, collector, form]))


@pytest.fixture
def pipeline(tmp_path):
    """Zentrik beside the runtime test plug-in, and the parameters of a runtime on its echo agent
    (20 ms a frame) whose results a Python post-processor makes; a device type of its own."""
    modules = plugin_modules(tmp_path, "t4c.kxp")
    device_type = "KXGC%d" % os.getpid()
    post = tmp_path / "post.py"
    post.write_text(POST_PROCESSOR)
    params = json.dumps(plugin_post_params("delay_20.bin", post, device_type, "T4C"))
    env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4C/%s/1" % device_type,
               PYTHONPATH=os.pathsep.join([str(modules), os.environ.get("PYTHONPATH", "")]))
    yield params, env
    device_type_unlink(device_type)


DUMMY = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 50}],
                    "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


@pytest.mark.parametrize("kind, end, collector, form", list(case_params()))
def test_a_collected_or_dropped_object_delivers_every_frame_to_a_whole_callback(request, servers, kind, end,
                                                                               collector, form):
    env = None
    if collector == "pipeline":
        where, env = request.getfixturevalue("pipeline")
    else:
        where = DUMMY if kind == "runtime" else servers[kind]
    done = child_run(CHILD, [kind, end, collector, form, where], CHILD_TIMEOUT, "%s %s" % (kind, end), env=env)
    got = json.loads(done.stdout)
    assert got["reports"] == []
    assert got["finished"]
    if end == "resurrected":
        # Either it stays usable and delivers the second batch, or it refuses it clearly.
        assert all("garbage collector" in text for text in got["refused"])
        expected = FRAMES if got["refused"] else 2 * FRAMES
    else:
        expected = FRAMES
    assert got["delivered"] == list(range(expected))
    assert got["freed"]
    child_end_check(done.stderr)
