"""AIModelAsync.stop_run while results still arrive, over TCP and HTTP: the inference time-out runs
from the last result or the end of the last callback, so a stop returns once every result was
delivered, however long the run and the callbacks take. The servers run in this process on
loopback, each client in a child process with a time-out."""
import json

import pytest

from server_support import child_run, model_write, running_server

# argv[1]: server URL; argv[2]: the case as JSON. The main thread posts `first` frames and stops
# the run; the callback sleeps `sleep_s`, then, when `first` is less, posts the next frame until
# `total` were posted.
# Prints the results, their frame informations and what stop_run raised.
CHILD = r"""
import json, sys, threading, time
import Brellin

url, case = sys.argv[1], json.loads(sys.argv[2])
m = Brellin.AIModelAsync(url, case["model"], frame_queue_depth=case["depth"],
                         inference_timeout_ms=case["timeout_ms"])
got, lock = [], threading.Lock()
posted = [0]


def post():
    with lock:
        if posted[0] >= case["total"]:
            return
        info = str(posted[0])
        posted[0] += 1
    m.predict(json.dumps({"f": info}).encode(), info)


def callback(result, info):
    with lock:
        got.append([result, info])
    time.sleep(case["sleep_s"])
    if case["first"] < case["total"]:
        post()


m.observe_output_stream(callback)
m.start_run()
for _ in range(case["first"]):
    post()
error = None
try:
    m.stop_run()
except RuntimeError as e:
    error = str(e)
with lock:
    print(json.dumps({"got": got, "error": error}))
"""

CASES = {
    # Each callback posts the next frame: the count of outstanding results stays flat for 31
    # frames of 50 ms, three times the time-out.
    "callback_keeps_the_queue_full": {"model": "slow", "depth": 2, "timeout_ms": 500, "first": 2, "total": 31,
                                      "sleep_s": 0.0},
    # Each callback takes longer than the time-out; the server answers at once.
    "callbacks_outlast_the_timeout": {"model": "fast", "depth": 8, "timeout_ms": 1000, "first": 3, "total": 3,
                                      "sleep_s": 1.5},
    # The main thread posts into a full queue while each callback takes longer than the time-out.
    "full_queue_while_callbacks_outlast_the_timeout": {"model": "fast", "depth": 2, "timeout_ms": 300, "first": 6,
                                                       "total": 6, "sleep_s": 0.5},
}


@pytest.fixture(params=["tcp", "http"])
def url(request, tmp_path):
    model_write(tmp_path, "slow", device={"SimulateTime_ms": 50})
    model_write(tmp_path, "fast")
    protocol = "asio" if request.param == "tcp" else "http"
    with running_server(tmp_path, protocol) as (_, port):
        yield ("http://" if request.param == "http" else "") + "127.0.0.1:%d" % port


@pytest.mark.parametrize("case", sorted(CASES))
def test_stop_returns_once_every_result_was_delivered(url, case):
    done = child_run(CHILD, [url, json.dumps(CASES[case])], timeout=60, what=case)
    out = json.loads(done.stdout.strip().splitlines()[-1])
    total = CASES[case]["total"]
    assert out["error"] is None, out
    assert out["got"] == [[{"f": str(k)}, str(k)] for k in range(total)], out
