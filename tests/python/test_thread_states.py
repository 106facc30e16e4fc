"""Python thread states of the library's threads: each lives as long as its thread, so that making
and ending hundreds of runtimes and runs leaves their count where it was; and a fork never waits
for a thread state being made, also when making one takes the interpreter lock (tracemalloc).
Each case runs in a child process with a time-out."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 300 if SANITIZED else 120


PARAMS = r"""
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
"""

# argv: runtimes, runs per transport, the TCP and the HTTP server URL. Prints the interpreter's
# thread states before and after.
COUNT_CHILD = r"""
import ctypes, json, os, sys, time
import Brellin, Zentrik
""" + PARAMS + r"""
api = ctypes.pythonapi
api.PyInterpreterState_Main.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
api.PyThreadState_Next.restype = ctypes.c_void_p
api.PyThreadState_Next.argtypes = [ctypes.c_void_p]


def states():
    count, state = 0, api.PyInterpreterState_ThreadHead(api.PyInterpreterState_Main())
    while state:
        count, state = count + 1, api.PyThreadState_Next(state)
    return count


def tasks():
    return len(os.listdir("/proc/self/task"))


runtimes, runs, urls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:5]
got = []


def one_of_each():
    with Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append(result)) as rt:
        rt.predict(b'{"n": 1}', "0")
    for url in urls:
        with Brellin.AIModelAsync(url, "one") as m:
            m.observe_output_stream(lambda result, info: got.append(result))
            m.start_run()
            m.predict(b'{"n": 1}')


one_of_each()
time.sleep(0.5)
before, threads = states(), tasks()
for i in range(runtimes):
    with Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append(result)) as rt:
        rt.predict(b'{"n": 1}', "0")
for i in range(runs):
    for url in urls:
        with Brellin.AIModelAsync(url, "one") as m:
            m.observe_output_stream(lambda result, info: got.append(result))
            m.start_run()
            m.predict(b'{"n": 1}')
deadline = time.monotonic() + 20
while (states() > before or tasks() > threads) and time.monotonic() < deadline:
    time.sleep(0.05)
print(json.dumps({"before": before, "after": states(), "results": len(got)}), flush=True)
"""


def test_thread_states_stay_level_over_hundreds_of_objects(servers):
    runtimes, runs = 300, 50
    done = child_run(COUNT_CHILD, [runtimes, runs, servers["tcp"], servers["http"]], CHILD_TIMEOUT, "thread states")
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["results"] == 3 + runtimes + 2 * runs
    assert got["after"] <= got["before"], got


# A thread makes, uses and ends runtimes while the main thread forks children that exit at once.
# Prints the forks made.
FORK_CHILD = r"""
import json, os, threading, time
import Zentrik
""" + PARAMS + r"""
done = threading.Event()


def runtimes():
    while not done.is_set():
        with Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: None) as rt:
            rt.predict(b'{"n": 1}', "0")


thread = threading.Thread(target=runtimes)
thread.start()
forks, end = 0, time.monotonic() + 5
try:
    while time.monotonic() < end:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        forks += 1
finally:
    done.set()
    thread.join()
print(json.dumps({"forks": forks}), flush=True)
"""


@pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")
@pytest.mark.parametrize("tracemalloc", ["0", "1"])
def test_forks_beside_threads_making_their_thread_states(tracemalloc):
    import os
    env = dict(os.environ, PYTHONTRACEMALLOC=tracemalloc)
    done = child_run(FORK_CHILD, [], 60, "forks with PYTHONTRACEMALLOC=%s" % tracemalloc, env=env)
    child_end_check(done.stderr)
    assert json.loads(done.stdout)["forks"] > 0
