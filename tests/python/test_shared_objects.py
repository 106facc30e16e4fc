"""One AsyncRuntime, AIModel or AIModelAsync used from several Python threads: threads predict in a
loop while another one ends and restarts the object (finish, __exit__, a parameter change,
stop_run), and two threads predict on one AIModel. Each case runs in a child process with a
time-out, since the faults guarded against end or hang the process; the AI servers run in this
process on loopback."""
import json
import subprocess
import sys
import textwrap

import pytest

from server_support import SANITIZED, model_write, running_server

ROUNDS = 150
CHILD_TIMEOUT = 240 if SANITIZED else 120

# argv: class, "end" (another thread ends and restarts the object, going through its ways of doing
# so in turn) or "predict" (threads only predict), server URL ("" for AsyncRuntime), rounds. Prints
# a JSON summary; a call that raises anything but RuntimeError, or a result that is not the
# frame's own, fails the child.
CHILD = r"""
import json, sys, threading, time

kind, mode, url, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
failures, lock = [], threading.Lock()
counts = {"ok": 0, "refused": 0}
refusals = set()


def fail(text):
    with lock:
        failures.append(text)


def attempt(call):
    # True when the call succeeded; RuntimeError is the one refusal allowed.
    try:
        call()
    except RuntimeError as e:
        with lock:
            counts["refused"] += 1
            refusals.add(str(e)[:120])
        return False
    except BaseException as e:
        fail("%s raised %r" % (getattr(call, "__name__", "call"), e))
        return False
    with lock:
        counts["ok"] += 1
    return True


class Results:
    def __init__(self):
        self.got, self.cv = [], threading.Condition()

    def __call__(self, result, info, *context):
        with self.cv:
            self.got.append((result, info))
            self.cv.notify_all()

    def wait_for(self, info, limit=30):
        with self.cv:
            return self.cv.wait_for(lambda: any(i == info for _, i in self.got), limit)


def frame(tag, k):
    return json.dumps({"t": tag, "k": k}).encode()


def checked_predict(model, tag):
    # AIModel.predict returning something other than its own frame is a failure.
    state = {"k": 0}

    def predict():
        state["k"] += 1
        result = model.predict(frame(tag, state["k"]))
        if result != {"t": tag, "k": state["k"]}:
            fail("thread %d got %r for frame %d" % (tag, result, state["k"]))
    predict.__name__ = "predict"
    return predict


results = Results()
if kind == "AsyncRuntime":
    import Zentrik
    cfg = {"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]}
    obj = Zentrik.AsyncRuntime(json.dumps(cfg), results, frame_queue_depth=4)

    def predict():
        obj.predict(frame(0, 0), "loop")

    def parameter_change():
        obj.params.SimulateParams = not obj.params.SimulateParams
        obj.predict(frame(1, 0), "changed")

    def finish():
        obj.finish()

    def exit():
        obj.__exit__(None, None, None)

    endings = [finish, exit, parameter_change]
    predictors = [predict]

    def final():
        with obj:
            obj.predict(frame(9, 9), "final")
        assert results.wait_for("final"), "no result of the final frame"
else:
    import Brellin
    if kind == "AIModel":
        obj = Brellin.AIModel(url, "Echo")
        def exit():
            obj.__exit__(None, None, None)

        endings = [exit]
        predictors = [checked_predict(obj, 1), checked_predict(obj, 2)]

        def final():
            assert obj.predict(frame(9, 9)) == {"t": 9, "k": 9}
    else:
        obj = Brellin.AIModelAsync(url, "Echo", frame_queue_depth=4)
        obj.observe_output_stream(results)
        obj.start_run()

        def predict():
            obj.predict(frame(0, 0), "loop")

        def exit_enter():
            obj.__exit__(None, None, None)
            obj.__enter__()

        def stop_start():
            obj.stop_run()
            obj.start_run()

        endings = [exit_enter, stop_start]
        predictors = [predict]

        def final():
            obj.stop_run()
            obj.start_run()
            obj.predict(frame(9, 9), "final")
            obj.stop_run()
            assert results.wait_for("final"), "no result of the final frame"

ending = mode == "end"
done = threading.Event()


def predict_loop(call):
    # Rounds of its own when no thread ends the object, else until that thread is through.
    k = 0
    while not done.is_set() if ending else k < rounds:
        attempt(call)
        k += 1


threads = [threading.Thread(target=predict_loop, args=(p,)) for p in predictors]
for t in threads:
    t.start()
if ending:
    for k in range(rounds):
        attempt(endings[k % len(endings)])
        time.sleep(0.001)
done.set()
for t in threads:
    t.join(60)
    if t.is_alive():
        fail("a predicting thread did not end")
if not failures and not attempt(final):
    fail("the object does not work after the rounds")
if not ending and counts["refused"]:
    fail("%d predict calls failed" % counts["refused"])
print(json.dumps(dict(counts, failures=failures, refusals=sorted(refusals)[:10])))
sys.exit(1 if failures else 0)
"""


def run_child(kind, mode, url=""):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, kind, mode, url, str(ROUNDS)], capture_output=True,
                              text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        done = None
    if done is None:
        pytest.fail("%s %s did not end within %d s" % (kind, mode, CHILD_TIMEOUT))
    summary = done.stdout.strip().splitlines()[-1:] or ["{}"]
    assert done.returncode == 0, "exit status %d\n%s\n%s" % (done.returncode, done.stdout, done.stderr[-4000:])
    return json.loads(summary[0])


@pytest.fixture(scope="module", params=["tcp", "http"])
def server_url(request, tmp_path_factory):
    zoo = tmp_path_factory.mktemp("zoo")
    model_write(zoo, "Echo")
    protocol = "http" if request.param == "http" else "asio"
    with running_server(zoo, protocol) as (_, port):
        yield ("http://" if request.param == "http" else "") + "127.0.0.1:%d" % port


def test_async_runtime_predicting_while_another_thread_ends_it():
    summary = run_child("AsyncRuntime", "end")
    assert summary["ok"] > 0


@pytest.mark.parametrize("kind, mode", [
    ("AIModel", "end"),  # two threads predict while a third drops the session
    ("AIModel", "predict"),  # two threads predict, each getting its own results
    ("AIModelAsync", "end"),
])
def test_client_sessions_shared_between_threads(server_url, kind, mode):
    summary = run_child(kind, mode, server_url)
    assert summary["ok"] > 0
