"""Brellin.AIModel and Brellin.AIModelAsync used from several threads, from their own result
callbacks, and with frames of the wrong size, over TCP and HTTP. Each case runs in a child process
with a time-out, since the faults guarded against hang or end the process; the AI servers run in
this process on loopback."""
import json
import os

import pytest

from server_support import CHILD_CALLS, SANITIZED, child_run, running_server, stress_seed, zoo_write

CHILD_TIMEOUT = 150 if SANITIZED else 60
# Longer than a child may run: a call that waits for the inference time-out fails by the child's.
INFERENCE_MS = 300000

# Helpers every child starts with; argv[1] is the server URL.
PRELUDE = r"""
import json, os, sys, threading, time
import Brellin

url = sys.argv[1]
INFERENCE_MS = %d


def frame(**fields):
    return json.dumps(fields).encode()


class Seen:
    # The results a callback got, as (result, info); `extra` runs inside the callback.
    def __init__(self, extra=None):
        self.got, self.errors, self.cv, self.extra = [], [], threading.Condition(), extra

    def __call__(self, result, info):
        with self.cv:
            self.got.append((result, info))
            self.cv.notify_all()
        if self.extra is not None:
            try:
                self.extra(result, info)
            except RuntimeError as e:
                with self.cv:
                    self.errors.append(str(e))
                    self.cv.notify_all()

    def infos(self):
        with self.cv:
            return [i for _, i in self.got]


def asynchronous(model="one", depth=8, **kw):
    return Brellin.AIModelAsync(url, model, frame_queue_depth=depth, inference_timeout_ms=INFERENCE_MS, **kw)


def native_threads():
    return len(os.listdir("/proc/self/task"))
""" % INFERENCE_MS


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """URLs of a TCP and an HTTP server over the simulated-device zoo, by transport name."""
    zoo = zoo_write(tmp_path_factory.mktemp("zoo"))
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}


TRANSPORTS = ["tcp", "http"]


def run(code, url, *args, what="child"):
    done = child_run(CHILD_CALLS + PRELUDE + code, [url] + list(args), CHILD_TIMEOUT, what)
    return json.loads(done.stdout.strip().splitlines()[-1])


# argv[2]: how the main thread ends the run (stop, exit); argv[3]: what the callback does for each
# first-round result (predict a chained frame, start_run). The stop returns, and every frame
# posted before it has its result.
CHAIN_WHILE_STOPPING = r"""
how, action = sys.argv[2], sys.argv[3]
m = asynchronous("slow")


def chain(result, info):
    if info.startswith("a"):
        if action == "predict":
            m.predict(frame(f="c" + info), "c" + info)
        else:
            m.start_run()


seen = Seen(chain)
m.observe_output_stream(seen)
m.start_run()
for i in range(4):
    m.predict(frame(f="a%d" % i), "a%d" % i)
if how == "stop":
    m.stop_run()
else:
    m.__exit__(None, None, None)
infos = seen.infos()
assert all("a%d" % i in infos for i in range(4)), infos
for result, info in seen.got:
    assert result == {"f": info}, (result, info)
print(json.dumps({"infos": infos, "errors": seen.errors}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("how", ["stop", "exit"])
@pytest.mark.parametrize("action", ["predict", "start_run"])
def test_stop_returns_while_the_callback_calls_back(servers, transport, how, action):
    out = run(CHAIN_WHILE_STOPPING, servers[transport], how, action, what="stop with a chaining callback")
    # A chained frame is served, or refused with RuntimeError; never lost without either.
    if action == "predict":
        chained = [i for i in out["infos"] if i.startswith("c")]
        assert len(chained) + len(out["errors"]) == 4, out
        assert all("result callback" in e or "session" in e for e in out["errors"]), out["errors"]


# argv[2]: what the callback does on the first result. The call returns at once (raising
# RuntimeError where it would wait for its own thread), the process lives on, and the object
# serves a new run afterwards.
CALLBACK_ENDS_ITS_OBJECT = r"""
case = sys.argv[2]
model = "fail" if case == "abort_failed" else "slow"
m = asynchronous(model, depth=1 if case == "predict_full" else 8)
done = threading.Event()
took = []


def own(result, info):
    if info != "first":
        return
    begin = time.monotonic()
    try:
        if case == "stop":
            m.stop_run()
        elif case == "exit":
            m.__exit__(None, None, None)
        elif case == "abort_failed":
            m.stop_run(True)
        elif case == "predict_full":
            # The first fills the queue of depth 1; the second would wait for this very thread.
            m.predict(frame(f="x1"), "x1")
            m.predict(frame(f="x2"), "x2")
    finally:
        took.append(time.monotonic() - begin)
        done.set()


seen = Seen(own)
m.observe_output_stream(seen)
m.start_run()
m.predict(frame(f="first"), "first")
assert done.wait(INFERENCE_MS / 1000.0), "the callback did not run"
try:
    m.stop_run()
except RuntimeError as e:
    seen.errors.append("main: " + str(e))
# The object serves a new run.
m.observe_output_stream(Seen())
if case == "abort_failed":
    m = asynchronous("one")
again = Seen()
m.observe_output_stream(again)
with m:
    m.predict(frame(f="again"), "again")
assert again.got == [({"f": "again"}, "again")], again.got
print(json.dumps({"took": took[0], "errors": seen.errors, "infos": seen.infos()}))
"""

OWN_CALLBACK_CASES = {
    # case: a text that the callback's one refusal holds (None: no refusal; "": any error text)
    "stop": "stop_run: called from the result callback",
    "exit": None,
    "abort_failed": "",
    # the answered frame leaves the queue before its callback: x1 is posted, x2 refused
    "predict_full": "dataSend: frame queue full: called from the result callback",
}


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("case", sorted(OWN_CALLBACK_CASES))
def test_callback_that_ends_or_feeds_its_own_object(servers, transport, case):
    out = run(CALLBACK_ENDS_ITS_OBJECT, servers[transport], case, what="callback calling " + case)
    text = OWN_CALLBACK_CASES[case]
    assert out["took"] < 5, out
    own = [e for e in out["errors"] if not e.startswith("main: ")]
    if text is None:
        assert own == [], out
    else:
        assert len(own) == 1 and text in own[0], out
    assert "first" in out["infos"], out


# argv[2]: class. A list subclass whose conversion ends the object: AIModelAsync raises the usual
# RuntimeError, AIModel opens a session anew and returns the frame's own result.
ENDED_DURING_CONVERSION = r"""
kind = sys.argv[2]
m = asynchronous() if kind == "AIModelAsync" else Brellin.AIModel(url, "one", inference_timeout_ms=INFERENCE_MS)


class Ending(list):
    # Conversion asks for the length and the items; either may run Python code.
    def __len__(self):
        m.__exit__(None, None, None)
        return super().__len__()

    def __iter__(self):
        m.__exit__(None, None, None)
        return super().__iter__()


m.__enter__()
if kind == "AIModelAsync":
    m.observe_output_stream(Seen())
    m.start_run()
    try:
        m.predict(Ending([frame(f="x")]), "x")
        outcome = "accepted"
    except RuntimeError as e:
        outcome = str(e)
else:
    outcome = m.predict(Ending([frame(f="x")]))
print(json.dumps({"outcome": outcome}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind, outcome", [("AIModelAsync", "No active model session"), ("AIModel", {"f": "x"})])
def test_object_ended_during_frame_conversion(servers, transport, kind, outcome):
    out = run(ENDED_DURING_CONVERSION, servers[transport], kind, what="conversion ending " + kind)
    assert out["outcome"] == outcome


# argv[2]: seconds. One thread restarts a running session, another reads the outstanding count,
# a third swaps the callback; none may hang.
RESTART_AND_COUNT = r"""
seconds = float(sys.argv[2])
m = asynchronous()
m.observe_output_stream(Seen())
m.start_run()
end = time.monotonic() + seconds
calls = {"start_run": 0, "count": 0, "observe": 0}


def loop(name, call):
    while time.monotonic() < end:
        call()
        calls[name] += 1


threads = [threading.Thread(target=loop, args=a) for a in (
    ("start_run", m.start_run), ("count", m.get_outstanding_results_count),
    ("observe", lambda: m.observe_output_stream(Seen())))]
for t in threads:
    t.start()
for t in threads:
    t.join()
m.__exit__(None, None, None)
print(json.dumps(calls))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_restart_while_counting_outstanding_results(servers, transport):
    calls = run(RESTART_AND_COUNT, servers[transport], 1.5, what="start_run against the count")
    assert min(calls.values()) > 0, calls


# argv[2]: seed, argv[3]: seconds. One thread predicts, one stops (abort or not) and starts, one
# swaps the callback for another or None; a last stop returns with every frame answered.
SWAP_WHILE_STOPPING = r"""
import random
seed, seconds = int(sys.argv[2]), float(sys.argv[3])
m = asynchronous("slow", depth=4)
seen = Seen()
m.observe_output_stream(seen)
m.start_run()
end = time.monotonic() + seconds
refused = []


def guarded(call):
    try:
        call()
    except RuntimeError as e:
        refused.append(str(e)[:100])


def predictor():
    k = 0
    while time.monotonic() < end:
        k += 1
        guarded(lambda: m.predict(frame(f="p%d" % k), "p%d" % k))


def stopper(rng):
    while time.monotonic() < end:
        guarded(lambda: m.stop_run(rng.random() < 0.5))
        guarded(m.start_run)
        time.sleep(rng.random() * 0.02)


def swapper(rng):
    while time.monotonic() < end:
        m.observe_output_stream(seen if rng.random() < 0.5 else None)
        time.sleep(rng.random() * 0.02)


threads = [threading.Thread(target=predictor), threading.Thread(target=stopper, args=(random.Random(seed),)),
           threading.Thread(target=swapper, args=(random.Random(seed + 1),))]
for t in threads:
    t.start()
for t in threads:
    t.join()
guarded(m.stop_run)
count = 0
try:
    count = m.get_outstanding_results_count()
except RuntimeError:
    pass
for result, info in seen.got:
    assert result == {"f": info}, (result, info)
# The object serves a run with a callback again.
last = Seen()
m.observe_output_stream(last)
m.start_run()
m.predict(frame(f="last"), "last")
m.stop_run()
print(json.dumps({"outstanding": count, "last": last.infos(), "refused": sorted(set(refused))}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_callback_swaps_while_other_threads_predict_and_stop(servers, transport):
    out = run(SWAP_WHILE_STOPPING, servers[transport], stress_seed(), 2, what="callback swaps")
    assert out["outstanding"] == 0, out
    assert out["last"] == ["last"], out


# argv[2]: class. Frames of another tensor count than the model's inputs are refused before
# anything is sent, and the session's next frame gets its own result.
WRONG_TENSOR_COUNT = r"""
kind = sys.argv[2]
cases = [("one", [frame(f="a1"), frame(f="a2")], 2, 1), ("two", [frame(f="b")], 1, 2),
         ("two", [frame(f="c")] * 3, 3, 2)]
out = []
for model, frames, n, inputs in cases:
    seen = Seen()
    if kind == "AIModel":
        m = Brellin.AIModel(url, model, inference_timeout_ms=INFERENCE_MS)
    else:
        m = asynchronous(model)
        m.observe_output_stream(seen)
        m.start_run()
    begin = time.monotonic()
    try:
        m.predict(frames) if kind == "AIModel" else m.predict(frames, "wrong")
        error = None
    except RuntimeError as e:
        error = str(e)
    took = time.monotonic() - begin
    good = [frame(f="ok")] * inputs
    if kind == "AIModel":
        after = [m.predict(good if inputs > 1 else good[0]) for _ in range(2)]
    else:
        for i in range(2):
            m.predict(good, "ok%d" % i)
        m.stop_run()
        after = seen.got
    out.append({"model": model, "error": error, "took": took, "after": after})
print(json.dumps(out))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind", ["AIModel", "AIModelAsync"])
def test_frame_of_another_tensor_count_is_refused(servers, transport, kind):
    out = run(WRONG_TENSOR_COUNT, servers[transport], kind, what="wrong tensor counts")
    expected = [("one", 2, 1), ("two", 1, 2), ("two", 3, 2)]
    for case, (model, n, inputs) in zip(out, expected):
        assert "predict: frame holds %d tensors, model '%s' takes %d inputs" % (n, model, inputs) in case["error"], case
        assert case["took"] < 5, case
        if kind == "AIModelAsync":
            assert [info for _, info in case["after"]] == ["ok0", "ok1"], case
        elif model == "one":
            assert case["after"] == [{"f": "ok"}] * 2, case
        else:
            assert len(case["after"]) == 2, case


# argv[2]: how the session opens (predict, enter). A server that takes connections and never
# answers, with no connection time-out: the open waits for good unless this thread ends it. It can
# only while the opening thread has the interpreter lock released: it takes the client's first
# connection, reads its first request, then closes everything, and the open fails.
OPEN_AGAINST_A_SILENT_SERVER = r"""
import socket
how = sys.argv[2]
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(8)
target = ("http://" if url.startswith("http") else "") + "127.0.0.1:%d" % silent.getsockname()[1]
outcome = []


def open_session():
    m = Brellin.AIModel(target, "one", connection_timeout_ms=0, inference_timeout_ms=0)
    try:
        if how == "predict":
            m.predict(frame(f=1))
        else:
            m.__enter__()
        outcome.append("opened")
    except RuntimeError as e:
        outcome.append(str(e))


t = threading.Thread(target=open_session)
t.start()
silent.settimeout(30)
peer = silent.accept()[0]
peer.settimeout(30)
request = peer.recv(4096)
peer.close()
silent.close()
t.join(30)
assert not t.is_alive(), "the open did not end"
print(json.dumps({"request": len(request), "outcome": outcome}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("how", ["predict", "enter"])
def test_session_opens_with_the_interpreter_lock_released(servers, transport, how):
    out = run(OPEN_AGAINST_A_SILENT_SERVER, servers[transport], how, what="AIModel opening on a silent server")
    assert out["request"] > 0, out
    # Over TCP the open may still succeed: the unanswered request is the model's input count.
    assert len(out["outcome"]) == 1 and (how == "enter" or out["outcome"][0] != "opened"), out


# A callback that posts the next frame for each result keeps a queue of depth 1 full: every frame
# is served, in order, and the stop returns after the last result.
CHAIN_ON_A_FULL_QUEUE = r"""
m = asynchronous("one", depth=1)


def next_frame(result, info):
    n = int(info)
    if n < 19:
        m.predict(frame(f=str(n + 1)), str(n + 1))


seen = Seen(next_frame)
m.observe_output_stream(seen)
m.start_run()
m.predict(frame(f="0"), "0")
with seen.cv:
    seen.cv.wait_for(lambda: len(seen.got) == 20 or seen.errors, INFERENCE_MS / 1000.0)
m.stop_run()
print(json.dumps({"got": seen.got, "errors": seen.errors, "outstanding": m.get_outstanding_results_count()}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_callback_keeps_a_full_queue_going(servers, transport):
    out = run(CHAIN_ON_A_FULL_QUEUE, servers[transport], what="callback chaining on a depth-1 queue")
    assert out["errors"] == [], out
    assert out["got"] == [[{"f": str(n)}, str(n)] for n in range(20)], out
    assert out["outstanding"] == 0, out


# argv[2]: class, argv[3]: seed, argv[4]: seconds. Threads pick random calls on one shared object;
# a call may raise RuntimeError, but nothing else, and no result may belong to another frame. At
# the end the object is closed and no thread of it is left.
STRESS = r"""
import random
kind, seed, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
# The module's own threads start with its first session and its first error.
with asynchronous() as first:
    try:
        first.predict([frame(f=0)] * 2)
    except RuntimeError:
        pass
del first
time.sleep(0.2)
before = native_threads()
if kind == "AIModel":
    m = Brellin.AIModel(url, "one", inference_timeout_ms=INFERENCE_MS)

    def predict(rng, k):
        result = m.predict(frame(f=k))
        if result != {"f": k}:
            fail("frame %s got %r" % (k, result))

    calls = {
        "predict": predict,
        "bad_predict": lambda rng, k: m.predict([frame(f=k), frame(f=k)]),
        "enter": lambda rng, k: m.__enter__(),
        "exit": lambda rng, k: m.__exit__(None, None, None),
    }
else:
    m = asynchronous("one", depth=3)

    def callback(result, info):
        if result != {"f": info}:
            fail("frame %s got %r" % (info, result))
        rng = random.Random(hash(info) ^ seed)
        pick = rng.random()
        if pick < 0.1:
            raise ValueError("callback raises")
        if pick < 0.2 and info.startswith("t"):
            attempt(lambda: m.predict(frame(f="c" + info), "c" + info), "chain")
        elif pick < 0.23:
            attempt(lambda: m.stop_run(rng.random() < 0.5), "callback stop")
        elif pick < 0.25:
            attempt(m.get_outstanding_results_count, "callback count")

    def predict(rng, k):
        m.predict(frame(f=k), k)

    calls = {
        "predict": predict,
        "bad_predict": lambda rng, k: m.predict([frame(f=k)] * 2, k),
        "enter": lambda rng, k: m.__enter__(),
        "exit": lambda rng, k: m.__exit__(None, None, None),
        "start": lambda rng, k: m.start_run(),
        "stop": lambda rng, k: m.stop_run(rng.random() < 0.5),
        "observe": lambda rng, k: m.observe_output_stream(callback if rng.random() < 0.7 else None),
    }
    m.observe_output_stream(callback)

names = sorted(calls)
weights = [6 if n == "predict" else 1 for n in names]
end = time.monotonic() + seconds
count = [0]


def worker(index):
    rng = random.Random(seed * 7919 + index)
    k = 0
    while time.monotonic() < end:
        k += 1
        name = rng.choices(names, weights)[0]
        attempt(lambda: calls[name](rng, "t%d.%d" % (index, k)), name)
        with calls_lock:
            count[0] += 1


threads = [threading.Thread(target=worker, args=(i,)) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
m.__exit__(None, None, None)
del m, calls
# Threads of the clients end with them; one that ends a session let go on its result thread too.
limit = time.monotonic() + 20
while native_threads() > before and time.monotonic() < limit:
    time.sleep(0.05)
assert not failures, failures[:10]
print(json.dumps({"calls": count[0], "threads": native_threads() - before, "refused": refusals}))
"""


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind", ["AIModel", "AIModelAsync"])
def test_stress_random_calls_on_one_object(servers, transport, kind):
    seed = stress_seed()
    out = run(STRESS, servers[transport], kind, seed, 2, what="stress of %s, seed %d" % (kind, seed))
    assert out["calls"] > 0, out
    assert out["threads"] <= 0, out
