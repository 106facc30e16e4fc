"""A forked child makes and uses a runtime of its own whatever the parent's first runtime was doing
at the fork: the parent makes the first AsyncRuntime of its process, posts a frame and forks at
once, while that runtime's threads start their first cycle (the first use of the process-wide
objects: resource allocator, device turns, agent cache, the model parameters' defaults). Each run
is a fresh process, with a time-out; the parent's own results stay right."""
import json

import pytest

from server_support import REAP_SOURCE, SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 60
RUNS = 10
# The address sanitizer's allocator is not fork-safe: a child forked while another thread holds its
# region lock waits for it for good at its first allocation.
pytestmark = pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")

# argv[1]: how the parent forks. The forked child makes its own runtime, posts FRAMES frames and
# finishes it; the parent waits for it (bounded), then finishes its own runtime. Prints
# {"child": what the child got, "parent": the parent's results}.
FIRST_RUNTIME_CHILD = r"""
import json, os, sys, threading, time
import Zentrik

FRAMES, WAIT_S = 4, 20
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 1}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
frame = lambda i: json.dumps({"n": i}).encode()


def own_runtime():
    # True when the runtime made here delivers every frame's result, and right.
    got = []
    rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append(result == {"n": int(info)}))
    for i in range(FRAMES):
        rt.predict(frame(i), str(i))
    rt.finish()
    return len(got) == FRAMES and all(got)


def forked_status(fork):
    # Forks with `fork`; the child runs own_runtime. Its exit status: 0 right, 1 wrong, "hung" when
    # it did not end within WAIT_S (it is killed then).
    pid = fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if own_runtime() else 1
        finally:
            os._exit(code)
    return reaped(pid, WAIT_S)


variant = sys.argv[1]
got, started = [], threading.Event()


def collect(result, info, context):
    got.append(result == {"n": int(info)})
    started.set()


rt = Zentrik.AsyncRuntime(PARAMS, collect, frame_queue_depth=8)
if variant == "fork":
    rt.predict(frame(0), "0")
    child = forked_status(os.fork)
elif variant == "pool":
    import concurrent.futures, multiprocessing
    rt.predict(frame(0), "0")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
        work = pool.submit(own_runtime)  # the worker is forked now
        try:
            child = 0 if work.result(timeout=WAIT_S) else 1
        except concurrent.futures.TimeoutError:
            child = "hung"
            for process in multiprocessing.active_children():
                process.kill()
else:
    # A thread forks while the first frames' callbacks run.
    for i in range(8):
        rt.predict(frame(i), str(i))
    outcome = []

    def fork_in_callbacks():
        started.wait(WAIT_S)
        outcome.append(forked_status(os.fork))

    forker = threading.Thread(target=fork_in_callbacks)
    forker.start()
    for i in range(8, 16):
        rt.predict(frame(i), str(i))
    forker.join(2 * WAIT_S)
    child = outcome[0] if outcome else "hung"
rt.finish()
print(json.dumps({"child": child, "parent": [len(got), all(got)]}), flush=True)
"""

POSTED = {"fork": 1, "pool": 1, "thread": 16}


@pytest.mark.parametrize("variant", ["fork", "pool", "thread"])
def test_a_child_forked_just_after_the_first_runtime_started_runs_one_of_its_own(variant):
    for run in range(RUNS):
        done = child_run(REAP_SOURCE + FIRST_RUNTIME_CHILD, [variant], CHILD_TIMEOUT, "%s after the first runtime (run %d)" %
                         (variant, run))
        child_end_check(done.stderr)
        assert json.loads(done.stdout) == {"child": 0, "parent": [POSTED[variant], True]}, (run, done.stdout)
