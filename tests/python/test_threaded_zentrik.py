"""Zentrik.AsyncRuntime and Zentrik.Server used from several threads and from their own result
callbacks: a runtime replaced or ended while its callback posts frames, a frame whose conversion
ends the runtime, calls from the callback that would wait for the callback's own thread, and a
Server started and stopped by several threads; then a seeded random stress of each class. Every
case runs in a child process with a time-out, since the faults guarded against end or hang the
process."""
import json

import pytest

from server_support import CHILD_CALLS, SANITIZED, child_run, stress_seed

# How much slower the sanitised modules are: bounds on "at once" get that much more room.
SLOW = 3 if SANITIZED else 1

# Child timeout of cases that end in a few seconds when sound, and hang when not.
HANG_TIMEOUT_S = 60 * SLOW

# Put before the code of each child: a model on the simulated devices that echoes each frame's
# JSON as its result, failures collected instead of raised on foreign threads, and the check
# that no thread the child started is left.
PRELUDE = r"""
import json, os, random, sys, threading, time
import Zentrik

SLOW = %d
def params(**device):
    return json.dumps({"ConfigVersion": 8, "DEVICE": [dict({"DeviceType": "DUMMY"}, **device)],
                       "MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]})


def task_count():
    return len(os.listdir("/proc/self/task"))


def runtime_warm():
    # The process-wide threads of inference and of error tracing (made on first use) are there
    # before a count.
    warm = Zentrik.AsyncRuntime(params(), lambda *result: None)
    with warm:
        warm.predict(b'{"n": 0}', "warm")
        try:
            warm.predict("not bytes", "warm")
        except RuntimeError:
            pass


def threads_end(baseline, limit=10.0):
    # The process's threads (Python's and the modules' own) come back to `baseline`.
    end = time.monotonic() + limit * SLOW
    while task_count() > baseline and time.monotonic() < end:
        time.sleep(0.02)
    if task_count() > baseline:
        fail("%%d threads left behind" %% (task_count() - baseline))


def joined(threads, limit=30.0):
    for t in threads:
        t.join(limit * SLOW)
        if t.is_alive():
            fail("a thread did not end")


def random_calls(calls, seed, seconds, attempt, count=3):
    # `count` started threads, each making a seeded random sequence of `calls` through `attempt`
    # until `seconds` pass; returns them and the end time.
    rng = random.Random(seed)
    plans = [[rng.randrange(len(calls)) for _ in range(50000)] for _ in range(count)]
    end = time.monotonic() + seconds

    def loop(plan):
        for index in plan:
            if time.monotonic() > end:
                return
            attempt(calls[index])

    threads = [threading.Thread(target=loop, args=(plan,)) for plan in plans]
    for t in threads:
        t.start()
    return threads, end


def finish_child():
    print(json.dumps({"failures": failures}))
    sys.exit(1 if failures else 0)
""" % SLOW


def run(code, *args, timeout=HANG_TIMEOUT_S, what="child"):
    return child_run(CHILD_CALLS + PRELUDE + code, args, timeout=timeout, what=what)


# argv: how the main thread drops the runtime while the callback posts a frame for every result
# ("parameter": a parameter change replaces it; "exit": __exit__ gives up waiting after the
# inference time-out while the chain keeps frames outstanding).
REPLACED_WHILE_CHAINING = r"""
mode = sys.argv[1]
chain = threading.Event()
chain.set()
got = []
active, active_lock = [0], threading.Lock()


# With "exit", two frames for each result: the second waits for room that only this thread makes
# (or is refused) while __exit__ gives up.
posts = 2 if mode == "exit" else 1


def callback(result, info, rt):
    with active_lock:
        active[0] += 1
    try:
        got.append(info)
        for _ in range(posts if chain.is_set() else 0):
            try:
                rt[0].predict(b'{"n": 1}', "chained")
            except RuntimeError:
                pass
    finally:
        with active_lock:
            active[0] -= 1


def callbacks_end():
    end = time.monotonic() + 30 * SLOW
    while active[0] and time.monotonic() < end:
        time.sleep(0.01)
    if active[0]:
        fail("a callback did not return")


runtime_warm()
baseline = task_count()
holder = []
if mode == "exit":
    rt = Zentrik.AsyncRuntime(params(SimulateTime_ms=100), callback, frame_queue_depth=1, context=holder,
                              inference_timeout_ms=500)
else:
    rt = Zentrik.AsyncRuntime(params(), callback, frame_queue_depth=2, context=holder, inference_timeout_ms=20000)
holder.append(rt)
end = time.monotonic() + 1.5
rounds = 0
while time.monotonic() < end:
    rounds += 1
    if mode == "parameter":
        rt.params.SimulateTime_ms = float(rounds % 2)
    else:
        try:
            rt.__exit__(None, None, None)
        except RuntimeError as e:
            fail("__exit__ from the main thread raised %s" % e)
    rt.predict(b'{"n": 0}', "main")
    time.sleep(0.002)
chain.clear()
try:
    rt.finish()
except RuntimeError:
    pass  # the chain's last frames may outlast a finish
rt.__exit__(None, None, None)
# A callback still running when __exit__ gave up may post its last frames to a fresh runtime;
# once it has returned, those are delivered and that runtime ends too.
callbacks_end()
try:
    rt.finish()
except RuntimeError:
    pass
rt.__exit__(None, None, None)
callbacks_end()
got.clear()
rt.predict(b'{"n": 2}', "after")
rt.finish()
if got != ["after"]:
    fail("after the rounds: %r" % got)
holder.clear()
del rt
threads_end(baseline)
finish_child()
"""


@pytest.mark.parametrize("mode", ["parameter", "exit"])
def test_runtime_replaced_or_ended_while_its_callback_posts_frames(mode):
    """The callback's post holds the last reference to the core runtime that the main thread
    dropped: it must end on the result thread without joining that thread."""
    run(REPLACED_WHILE_CHAINING, mode, what="runtime dropped by %s" % mode)


# The callback drops the last reference to its own AsyncRuntime: the result thread can neither
# wait for its own results nor join itself, so the end is made off it; no thread is left.
RELEASED_IN_OWN_CALLBACK = r"""
runtime_warm()
baseline = task_count()
got = []
released = threading.Event()


def callback(result, info, holder):
    got.append(info)
    if holder:
        holder.clear()
        released.set()


holder = []
rt = Zentrik.AsyncRuntime(params(SimulateTime_ms=5), callback, context=holder, inference_timeout_ms=5000)
holder.append(rt)
rt.predict(b'{"n": 1}', "a")
rt.predict(b'{"n": 2}', "b")
del rt
if not released.wait(30 * SLOW):
    fail("the callback was not called")
threads_end(baseline)
if got[:1] != ["a"]:
    fail("results %r" % got)
finish_child()
"""


def test_object_released_in_its_own_callback():
    run(RELEASED_IN_OWN_CALLBACK, what="AsyncRuntime released in its callback")


# argv: the sequence type subclassed (list, tuple), the method that ends the runtime (__len__,
# __getitem__) and who ends it (here: this thread; thread: another one, while this one waits).
CONVERSION_ENDS_RUNTIME = r"""
base, method, who = {"list": list, "tuple": tuple}[sys.argv[1]], sys.argv[2], sys.argv[3]
got = []
rt = Zentrik.AsyncRuntime(params(), lambda result, info, context: got.append((result, info)))
state = {"ended": 0}


def end():
    if state["ended"]:
        return
    state["ended"] += 1
    if who == "here":
        rt.__exit__(None, None, None)
    else:
        t = threading.Thread(target=rt.__exit__, args=(None, None, None))
        t.start()
        t.join(30 * SLOW)


class Frame(base):
    def __len__(self):
        if method == "__len__":
            end()
        return base.__len__(self)

    def __getitem__(self, index):
        if method == "__getitem__":
            end()
        return base.__getitem__(self, index)


rt.predict(b'{"n": 0}', "first")
try:
    rt.predict(Frame([b'{"n": 1}']), "converted")
    refused = None
except RuntimeError as e:
    refused = str(e)
if not state["ended"]:
    fail("the conversion did not call %s" % method)
rt.finish()
rt.predict(b'{"n": 2}', "last")
rt.finish()
infos = [info for _, info in got]
if refused is None and infos != ["first", "converted", "last"]:
    fail("results: %r" % got)
if refused is not None and infos != ["first", "last"]:
    fail("refused (%s), yet results %r" % (refused, got))
finish_child()
"""


@pytest.mark.parametrize("base, method, who", [
    ("list", "__getitem__", "here"),
    ("tuple", "__len__", "here"),
    ("list", "__len__", "thread"),
    ("tuple", "__getitem__", "thread"),
])
def test_frame_conversion_that_ends_the_runtime(base, method, who):
    """Converting a list or tuple subclass runs its Python methods, which end the runtime: the
    post goes to a fresh runtime, or is refused with RuntimeError, never to a runtime gone."""
    run(CONVERSION_ENDS_RUNTIME, base, method, who, what="%s.%s ending the runtime (%s)" % (base, method, who))


# argv: the call the callback makes on its own runtime for the first result, while the second
# frame fills the queue of depth 1 (finish, __exit__, predict). Prints what the call raised and how
# long it took; the runtime must go on afterwards.
CALL_FROM_CALLBACK = r"""
call = sys.argv[1]
posted, called = threading.Event(), threading.Event()
outcome = {}
got = []


def callback(result, info, rt):
    got.append(info)
    if info != "a":
        return
    if not posted.wait(30 * SLOW):
        fail("the second frame was not posted")
    begin = time.monotonic()
    try:
        if call == "predict":
            rt[0].predict(b'{"n": 3}', "c")
        elif call == "finish":
            rt[0].finish()
        else:
            rt[0].__exit__(None, None, None)
        outcome["error"] = None
    except BaseException as e:
        outcome["error"] = "%s: %s" % (type(e).__name__, e)
    outcome["took"] = time.monotonic() - begin
    called.set()


holder = []
rt = Zentrik.AsyncRuntime(params(), callback, frame_queue_depth=1, context=holder, inference_timeout_ms=20000)
holder.append(rt)
rt.predict(b'{"n": 1}', "a")
rt.predict(b'{"n": 2}', "b")
posted.set()
if not called.wait(60 * SLOW):
    fail("the callback's call did not return")
rt.finish()
rt.predict(b'{"n": 4}', "d")
rt.finish()
holder.clear()
print(json.dumps(dict(outcome, got=got)))
finish_child()
"""


@pytest.mark.parametrize("call", ["finish", "__exit__", "predict"])
def test_calls_from_the_callback_that_would_wait_for_it_raise_at_once(call):
    done = run(CALL_FROM_CALLBACK, call, what="%s from the callback" % call)
    outcome = json.loads(done.stdout.strip().splitlines()[0])
    assert outcome["error"] is not None and outcome["error"].startswith("RuntimeError: "), outcome
    assert "called from the result callback" in outcome["error"]
    assert outcome["took"] < 2.0 * SLOW
    # Nothing was ended or lost: the frames before and after arrive in order.
    assert outcome["got"] == ["a", "b", "d"]


# Two threads post frames into a queue of depth 1 while the callback posts a frame for each of
# theirs: the callback's post into the full queue is refused at once instead of waiting for the
# room that only its own thread makes, and every frame keeps its own result.
CALLBACK_AND_THREADS_POST = r"""
counts = {"chained": 0, "refused": 0}
got = []


def callback(result, info, rt):
    got.append(info)
    if result.get("n") != int(info.split("-")[-1]):
        fail("%r delivered for %r" % (result, info))
    if info.startswith("chained"):
        return
    try:
        rt[0].predict(json.dumps({"n": result["n"]}).encode(), "chained-" + info)
        counts["chained"] += 1
    except RuntimeError as e:
        if "called from the result callback" not in str(e):
            fail("the callback's predict raised %s" % e)
        counts["refused"] += 1


holder = []
rt = Zentrik.AsyncRuntime(params(), callback, frame_queue_depth=1, context=holder, inference_timeout_ms=60000)
holder.append(rt)


def post(tag):
    for k in range(100):
        try:
            rt.predict(json.dumps({"n": k}).encode(), "%d-%d" % (tag, k))
        except RuntimeError as e:
            fail("thread %d: %s" % (tag, e))


threads = [threading.Thread(target=post, args=(tag,)) for tag in (1, 2)]
for t in threads:
    t.start()
joined(threads)
rt.finish()
holder.clear()
if counts["chained"] + counts["refused"] != 200 or len(got) != 200 + counts["chained"]:
    fail("counts %r, %d results" % (counts, len(got)))
finish_child()
"""


def test_callback_posting_while_threads_fill_the_queue():
    run(CALLBACK_AND_THREADS_POST, what="callback and threads posting")


# argv: protocol. Two threads start one stopped Server at once (one server must run, the other
# start must return), then three threads call start, stop and stop(False) at random for a while;
# at the end the server stops, starts and stops again, and no thread is left.
SERVER_THREADS = r"""
import socket
protocol = sys.argv[1]
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server = Zentrik.Server(port, "", protocol)
server.start()
server.stop()
runtime_warm()
baseline = task_count()


def attempt(call):
    try:
        call()
    except RuntimeError as e:
        fail("%s raised %s" % (getattr(call, "__name__", "call"), e))


barrier = threading.Barrier(2)


def start_together():
    barrier.wait(10)
    attempt(server.start)


threads = [threading.Thread(target=start_together) for _ in range(2)]
for t in threads:
    t.start()
joined(threads)
if not server.is_running():
    fail("no server runs after two starts")

calls = [server.start, server.stop, lambda: server.stop(False), server.is_running]
threads, _ = random_calls(calls, int(sys.argv[2]), 2.0, attempt)
joined(threads)
server.stop()
if server.is_running():
    fail("running after stop()")
server.stop()  # stopped: returns
attempt(server.start)
if not server.is_running():
    fail("not running after start()")
with socket.create_connection(("127.0.0.1", port), timeout=10):
    pass
server.stop()
threads_end(baseline)
finish_child()
"""


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_server_started_and_stopped_from_several_threads(protocol):
    done = run(SERVER_THREADS, protocol, 7, what="Server %s from several threads" % protocol)
    assert "Address already in use" not in done.stdout + done.stderr


# argv: protocol. One client connection stays open and idle, so a TCP server's stop waits out its
# grace for it (5 s); is_running on another thread answers meanwhile, well within that grace.
IS_RUNNING_WHILE_STOPPING = r"""
import socket
protocol = sys.argv[1]
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
server = Zentrik.Server(port, "", protocol)
server.start()
idle = socket.create_connection(("127.0.0.1", port), timeout=10)
stopper = threading.Thread(target=server.stop)
stopper.start()
time.sleep(0.2)
answers = []
asker = threading.Thread(target=lambda: answers.append(server.is_running()))
asker.start()
asker.join(3.0)
if asker.is_alive():
    fail("is_running did not answer while another thread stopped the server")
idle.close()
joined([stopper, asker])
if server.is_running():
    fail("running after stop()")
finish_child()
"""


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_is_running_answers_while_another_thread_stops(protocol):
    run(IS_RUNNING_WHILE_STOPPING, protocol, what="is_running during a stop, %s" % protocol)


# argv: seed, seconds. Three threads pick random calls on one AsyncRuntime: good frames (each
# result must be its own frame's), bad frames, parameter changes, finish, finish(True),
# __enter__/__exit__, set_callback with callbacks that raise or call back into the object.
ASYNC_RUNTIME_STRESS = r"""
seed, seconds = int(sys.argv[1]), float(sys.argv[2])
counter = iter(range(1 << 60))
counter_lock = threading.Lock()
seen, seen_lock = set(), threading.Lock()


def next_n():
    with counter_lock:
        return next(counter)


def refused(e):
    with seen_lock:
        lines = str(e).splitlines()
        key = (lines[1] if len(lines) > 1 else str(e))[:80]
        refusals[key] = refusals.get(key, 0) + 1


def check(result, info):
    # The result of frame n is {"n": n}; info is "n".
    if not isinstance(result, dict) or result.get("n") != int(info):
        fail("%r delivered for frame %s" % (result, info))
    with seen_lock:
        if info in seen:
            fail("frame %s delivered twice" % info)
        seen.add(info)


def good_frame():
    n = next_n()
    return json.dumps({"n": n}).encode(), str(n)


def attempt(call, *args):
    try:
        call(*args)
    except RuntimeError as e:
        refused(e)
    except BaseException as e:
        fail("%s raised %r" % (getattr(call, "__name__", "call"), e))


def plain(result, info, rt):
    check(result, info)


def raising(result, info, rt):
    check(result, info)
    raise ValueError("from the callback")


callback_rng = random.Random(seed + 1)


def reentrant(result, info, rt):
    check(result, info)
    obj = rt[0] if rt else None
    if obj is None:
        return
    pick = callback_rng.randrange(6)
    if pick == 0:
        attempt(obj.predict, *good_frame())
    elif pick == 1:
        attempt(obj.finish)
    elif pick == 2:
        attempt(obj.finish, True)
    elif pick == 3:
        attempt(obj.__exit__, None, None, None)
    elif pick == 4:
        obj.get_outstanding_results_count()
    else:
        attempt(obj.set_callback, callback_rng.choice([plain, raising, reentrant]))


runtime_warm()
baseline = task_count()
holder = []
rt = Zentrik.AsyncRuntime(params(), plain, frame_queue_depth=3, context=holder, inference_timeout_ms=10000)
holder.append(rt)


def predict_good():
    rt.predict(*good_frame())


def predict_bad():
    rt.predict(random.choice(["text", [b"1", b"2"], bytearray(b"1"), [], None]), "bad")


def parameter_change():
    rt.params.SimulateTime_ms = random.choice([0.0, 1.0])


def enter_exit():
    with rt as same:
        same.predict(*good_frame())


calls = [predict_good, predict_good, predict_good, predict_bad, parameter_change, rt.finish,
         lambda: rt.finish(True), enter_exit, rt.get_outstanding_results_count,
         lambda: rt.set_callback(random.choice([plain, raising, reentrant]))]
threads, _ = random_calls(calls, seed, seconds, attempt)
joined(threads)
rt.set_callback(plain)
try:
    rt.finish()
except RuntimeError as e:
    refused(e)
rt.predict(b'{"n": -1}', "-1")
rt.finish()
if "-1" not in seen:
    fail("the runtime does not deliver after the stress")
holder.clear()
del calls, rt
threads_end(baseline)
print(json.dumps({"delivered": len(seen), "refusals": refusals}))
finish_child()
"""


def test_async_runtime_stress():
    seed = stress_seed()
    run(ASYNC_RUNTIME_STRESS, seed, 3.0, what="AsyncRuntime stress, seed %d" % seed)


def test_server_stress():
    """Random start, stop, stop(False), wait, is_running and with-blocks of three threads on one
    Server."""
    seed = stress_seed()
    run(SERVER_STRESS, seed, 2.0, what="Server stress, seed %d" % seed)


# argv: seed, seconds.
SERVER_STRESS = r"""
import socket
seed, seconds = int(sys.argv[1]), float(sys.argv[2])
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
server = Zentrik.Server(port, "", "asio")
server.start()
server.stop()
runtime_warm()
baseline = task_count()
def with_block():
    with server as same:
        same.start()
        same.is_running()


calls = [server.start, server.start, server.stop, lambda: server.stop(False), server.is_running, server.wait,
         with_block]
threads, end = random_calls(calls, seed, seconds, attempt)
# A thread in wait() ends once the server stops: stops until every thread is through.
while any(t.is_alive() for t in threads) and time.monotonic() < end + 30 * SLOW:
    time.sleep(0.05)
    if time.monotonic() > end:
        server.stop()
joined(threads)
server.stop()
if server.is_running():
    fail("running after the last stop()")
server.start()
with socket.create_connection(("127.0.0.1", port), timeout=10):
    pass
server.stop()
threads_end(baseline)
print(json.dumps({"refusals": refusals}))
finish_child()
"""
