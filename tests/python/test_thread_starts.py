"""The modules' thread starts and what users' code does meanwhile: finalisers that end runs and
runtimes, a server whose process's main thread is busy, context finalisers that sleep or wait for
a lock, a process that cannot start one more thread, a server whose thread starts were refused
while it started, a first use at the interpreter's exit. No start waits for users' code or for the interpreter lock where its thread
never enters Python, and a start that fails raises to whoever asked. Every case runs in a child
process with a time-out."""
import json
import os
import subprocess
import sys

import pytest

import server_support
from server_support import (REFUSABLE_STARTS, SANITIZED, bounded, child_end_check, child_run, free_port, model_write,
                            running_server, server_url, zoo_write)

CHILD_TIMEOUT = 240 if SANITIZED else 60

PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_write(tmp_path_factory.mktemp("zoo"))


OWNERS = 300
FRAMES = 3

# argv: kind ("runtime", "tcp", "http"), zoo folder, port, owners, parameters. Each owner makes a
# run or runtime whose callback is the owner's own method, posts FRAMES frames and is dropped; its
# __del__ ends the run or runtime (stop_run, finish). Runs go to a server of this process. The
# collector runs at nearly every allocation, on whichever thread makes it. Prints the results
# delivered, the owners ended and what their finalisers raised.
OWNERS_CHILD = r"""
import gc, json, sys, threading, time
import Brellin, Zentrik

kind, zoo, port, owners, params = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
FRAMES = %d
lock = threading.Lock()
counts = {"delivered": 0, "ended": 0}
raised = []
sys.unraisablehook = lambda report: raised.append(repr(report.exc_value))
server = None
if kind != "runtime":
    server = Zentrik.Server(port, zoo, "asio" if kind == "tcp" else "http")
    server.start()
    url = ("127.0.0.1:%%d" if kind == "tcp" else "http://127.0.0.1:%%d") %% port


class Owner:
    def __init__(self):
        if kind == "runtime":
            self.obj = Zentrik.AsyncRuntime(params, self.on_result, frame_queue_depth=FRAMES)
            self.end = self.obj.finish
        else:
            self.obj = Brellin.AIModelAsync(url, "one", frame_queue_depth=FRAMES)
            self.obj.observe_output_stream(self.on_result)
            self.obj.start_run()
            self.end = self.obj.stop_run
        for i in range(FRAMES):
            self.obj.predict(json.dumps({"n": i}).encode(), str(i))

    def on_result(self, result, *rest):
        with lock:
            counts["delivered"] += 1

    def __del__(self):
        self.end()
        with lock:
            counts["ended"] += 1


threshold = gc.get_threshold()
gc.set_threshold(1)
for _ in range(owners):
    Owner()
gc.set_threshold(*threshold)
deadline = time.monotonic() + 20
while counts["ended"] < owners and time.monotonic() < deadline:
    gc.collect()
    time.sleep(0.01)
if server is not None:
    server.stop()
print(json.dumps(dict(counts, raised=raised[:5])), flush=True)
""" % FRAMES


@pytest.mark.parametrize("kind", ["runtime", "tcp", "http"])
def test_owners_that_end_their_run_in_del_all_end(zoo, kind):
    done = child_run(OWNERS_CHILD, [kind, zoo, free_port(), OWNERS, PARAMS], CHILD_TIMEOUT,
                     "%d %s owners ending in __del__" % (OWNERS, kind))
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got == {"delivered": OWNERS * FRAMES, "ended": OWNERS, "raised": []}, got


# A client process: for each line read (a window in seconds) it makes AIModel with-blocks of one
# frame each, a connection per request, for that long, and prints the seconds each took; it ends
# at the end of its input. argv: the server URL.
BUSY_CLIENT = r"""
import json, sys, time
import Brellin

url = sys.argv[1]
for line in sys.stdin:
    took = []
    end = time.monotonic() + float(line)
    while time.monotonic() < end:
        begin = time.monotonic()
        with Brellin.AIModel(url, "one") as model:
            assert model.predict(b'{"n": 1}') == {"n": 1}
        took.append(time.monotonic() - begin)
    print(json.dumps(took), flush=True)
"""

WINDOW_S = 1.0
CALL_S = 1.5

# argv: protocol, port, zoo folder, the client's code. Serves, and has the client make requests
# while the main thread is idle, runs a pure-Python loop, then is in one C call that keeps the
# interpreter lock (sum over a range, sized to take about CALL_S). Prints what each phase's
# requests took and how long the call took.
BUSY_SERVER = r"""
import json, subprocess, sys, time
import Zentrik

protocol, port, zoo, client_code = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
WINDOW_S, CALL_S = %r, %r
server = Zentrik.Server(port, zoo, protocol)
server.start()
url = ("127.0.0.1:%%d" if protocol == "asio" else "http://127.0.0.1:%%d") %% port
client = subprocess.Popen([sys.executable, "-c", client_code, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
begin = time.perf_counter()
sum(range(2000000))
count = int(2000000 * CALL_S / (time.perf_counter() - begin))


def phase(window, busy):
    client.stdin.write("%%r\n" %% window)
    client.stdin.flush()
    begin = time.monotonic()
    busy()
    busy_s = time.monotonic() - begin
    return json.loads(client.stdout.readline()), busy_s


def loop():
    end = time.monotonic() + WINDOW_S
    while time.monotonic() < end:
        pass


out = {}
phase(0.2, lambda: time.sleep(0.2))  # the first session's set-up is not measured
out["idle"], _ = phase(WINDOW_S, lambda: time.sleep(WINDOW_S))
out["loop"], _ = phase(WINDOW_S, loop)
out["call"], out["call_s"] = phase(WINDOW_S, lambda: sum(range(count)))
client.stdin.close()
client.wait(30)
server.stop()
print(json.dumps(out), flush=True)
""" % (WINDOW_S, CALL_S)


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_server_serves_while_its_main_thread_is_busy(zoo, protocol):
    done = child_run(BUSY_SERVER, [protocol, free_port(), zoo, BUSY_CLIENT], CHILD_TIMEOUT,
                     "%s server beside a busy main thread" % protocol)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    idle, loop, call = len(got["idle"]), len(got["loop"]), len(got["call"])
    summary = "requests: %d idle, %d beside a Python loop, %d beside a %.2f s C call (slowest %.3f s)" % (
        idle, loop, call, got["call_s"], max(got["call"]))
    assert idle >= 10, summary
    # Rates of the same run: a Python loop on the main thread leaves the server its pace.
    assert loop * 3 >= idle, summary
    # No request waits for the call to give the interpreter lock up.
    assert got["call_s"] >= 0.5, summary
    assert max(got["call"]) < got["call_s"] / 3, summary


SLEEP_S = 2.5

# argv: how the context's finaliser blocks ("sleep": for SLEEP_S; "lock": on a lock the main
# thread holds meanwhile), parameters. A runtime is dropped in its own callback with its context;
# once that context's __del__ has begun, the main thread makes a new runtime, posts one frame and
# finishes it. Prints its results and how long after its making the first arrived.
CONTEXT_CHILD = r"""
import json, sys, threading, time
import Zentrik

how, params = sys.argv[1], sys.argv[2]
SLEEP_S = %r
registry = threading.Lock()
entered = threading.Event()


class Context:
    def __del__(self):
        entered.set()
        if how == "sleep":
            time.sleep(SLEEP_S)
        else:
            with registry:
                pass


if how == "lock":
    registry.acquire()
holder = [Zentrik.AsyncRuntime(params, lambda result, info, context: holder.clear(), context=Context())]
holder[0].predict(b'{"n": 0}', "0")
assert entered.wait(20), "the dropped runtime's context was not let go"
got, arrived = [], []
begin = time.monotonic()
runtime = Zentrik.AsyncRuntime(params, lambda result, info, context: (got.append(result),
                                                                       arrived.append(time.monotonic())))
runtime.predict(b'{"n": 1}', "1")
runtime.finish()
if how == "lock":
    registry.release()
print(json.dumps({"got": got, "first_s": arrived[0] - begin if arrived else None}), flush=True)
""" % SLEEP_S


@pytest.mark.parametrize("how", ["sleep", "lock"])
def test_a_blocking_context_finaliser_holds_up_no_new_runtime(how):
    done = child_run(CONTEXT_CHILD, [how, PARAMS], CHILD_TIMEOUT, "a new runtime beside a context __del__ (%s)" % how)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["got"] == [{"n": 1}], got
    assert got["first_s"] < SLEEP_S / 3, got


# argv: the zoo folder, a TCP port, the folder of server_support, parameters. Every thread made
# without a stack size of its own takes 16 MiB. Once the threads of the warm-up have ended, the
# address space is limited and filled with waiting threads: first of that size (they take the
# stacks that ended threads left for reuse), then of 4 MiB, leaving room for 8 to 12 MiB of heap
# but for no such thread. There a runtime's first predict and a stream on a TCP connection opened
# before fail saying why, a new connection is closed, and a runtime let go in its own callback
# still ends with every result delivered. Once the limit is lifted and the threads
# released, all of it works again and the server stops. Prints what each step met.
EXHAUSTED_CHILD = r"""
import ctypes, sys
MiB = 1 << 20
libc = ctypes.CDLL(None)
attr = ctypes.create_string_buffer(256)  # room for a pthread_attr_t
assert libc.pthread_attr_init(attr) == 0
assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(16 * MiB)) == 0
assert libc.pthread_setattr_default_np(attr) == 0

import json, mmap, os, resource, threading, time, weakref
zoo, port, support, params = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, support)
from server_support import Connection
import Zentrik

server = Zentrik.Server(port, zoo, "asio")
server.start()
out = {}


def attempt(name, call):
    try:
        out[name] = call()
    except Exception as e:
        out[name] = {"raised": type(e).__name__, "text": str(e)}


def runtime_use():
    got = []
    runtime = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append(result))
    for i in range(3):
        runtime.predict(json.dumps({"n": i}).encode(), str(i))
    runtime.finish()
    return got


def stream_use(connection):
    try:
        with connection:
            connection.stream_open("one")
            connection.send(b'{"n": 1}')
            return connection.result() or "closed"
    except ConnectionError:
        return "closed"


def tasks():
    return len(os.listdir("/proc/self/task"))


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


attempt("before", runtime_use)
attempt("stream before", lambda: stream_use(Connection(port, timeout=10)))
# A runtime that its callback lets go at the third result, which comes once no thread can start:
# its end needs a thread of its own.
dropped = {"got": []}


def drop_at_third(result, info, context):
    dropped["got"].append(result)
    if len(dropped["got"]) == 3:
        dropped.pop("runtime")


class Context:
    pass


context = Context()
context_gone = weakref.ref(context)
dropped["runtime"] = Zentrik.AsyncRuntime(params, drop_at_third, context=context)
del context
dropped["runtime"].predict(b'{"n": 0}', "0")
deadline = time.monotonic() + 10
while len(dropped["got"]) < 1 and time.monotonic() < deadline:
    time.sleep(0.01)
early = Connection(port, timeout=10)
assert early.command({"op": "modelzoo", "VERSION": 4})["modelzoo"]
# Until the thread count has held for a while.
last, since, deadline = tasks(), time.monotonic(), time.monotonic() + 5
while time.monotonic() - since < 0.3 and time.monotonic() < deadline:
    time.sleep(0.02)
    if tasks() != last:
        last, since = tasks(), time.monotonic()

limits = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 512 * MiB, limits[1]))
room = mmap.mmap(-1, 8 * MiB)
release, holders = threading.Event(), []
for size in (0, 4 * MiB):
    threading.stack_size(size)
    while True:
        holder = threading.Thread(target=release.wait, daemon=True)
        try:
            holder.start()
        except RuntimeError:
            break
        holders.append(holder)
threading.stack_size(0)
room.close()
out["holders"] = len(holders)
attempt("runtime", runtime_use)
attempt("early stream", lambda: stream_use(early))
attempt("new connection", lambda: stream_use(Connection(port, timeout=10)))
out["running"] = server.is_running()
dropped["runtime"].predict(b'{"n": 1}', "1")
dropped["runtime"].predict(b'{"n": 2}', "2")
deadline = time.monotonic() + 10
while (len(dropped["got"]) < 3 or context_gone() is not None) and time.monotonic() < deadline:
    time.sleep(0.01)
out["dropped"] = {"results": len(dropped["got"]), "ended": context_gone() is None}

resource.setrlimit(resource.RLIMIT_AS, limits)
release.set()
for holder in holders:
    holder.join(10)
attempt("runtime after", runtime_use)
attempt("stream after", lambda: stream_use(Connection(port, timeout=10)))
begin = time.monotonic()
server.stop()
out["stop_s"] = time.monotonic() - begin
print(json.dumps(out), flush=True)
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer's shadow memory takes no address-space limit")
def test_a_thread_that_cannot_start_raises_and_the_process_recovers(zoo):
    done = child_run(EXHAUSTED_CHILD, [zoo, free_port(), os.path.dirname(server_support.__file__), PARAMS],
                     CHILD_TIMEOUT, "calls in a process that can start no thread")
    child_end_check(done.stderr)
    # The server reports the connection it could not start on its output.
    got = json.loads(done.stdout.strip().split("\n")[-1])
    results = [{"n": i} for i in range(3)]
    assert got["holders"] > 0, got
    assert got["before"] == results and got["stream before"] == {"n": 1}, got
    refused = got["runtime"]
    assert refused["raised"] == "RuntimeError" and "cannot start a thread" in refused["text"], got
    # The stream's runtime cannot start: the server says so on the connection and goes on.
    reply = got["early stream"]
    assert isinstance(reply, dict) and reply.get("success") is False and "thread" in reply.get("msg", ""), got
    assert got["new connection"] == "closed", got
    assert got["running"], got
    # Let go in its callback, the runtime ends without a thread of its own, every result delivered.
    assert got["dropped"] == {"results": 3, "ended": True}, got
    assert got["runtime after"] == results and got["stream after"] == {"n": 1}, got
    assert got["stop_s"] < server_support.STOP_MARGIN_S, got


# CPython refusing a start for a reason of its own (as 3.12.0-3.12.2 do once the main thread has
# ended), stood in for by `_thread.start_new_thread` replaced before the modules load. Refused:
# the first use, whose start of the modules' own threads fails; then, with those threads up and
# one earlier result thread perhaps idle, the second of two runtimes made together, whose start
# goes to the starter. Prints what each predict raised ("" for none) and the results delivered.
REFUSED_CHILD = REFUSABLE_STARTS + r"""
import json, sys
import Zentrik

refusal = "can't create new thread at interpreter shutdown"

params, delivered, raised = sys.argv[1], [], []


def run(count):
    made = [Zentrik.AsyncRuntime(params, lambda result, info, context: delivered.append(info))
            for _ in range(count)]
    for n, rt in enumerate(made):
        try:
            rt.predict(b'{"n": 1}', str(n))
            raised.append("")
        except RuntimeError as e:
            raised.append(str(e))
    for rt in made:
        try:
            rt.finish()
        except RuntimeError:
            pass


refusing.set()
run(1)
refusing.clear()
run(1)
refusing.set()
run(2)
refusing.clear()
print(json.dumps({"raised": raised, "delivered": len(delivered)}))
"""


def test_a_start_cpython_refuses_raises_cpythons_reason():
    done = child_run(REFUSED_CHILD, [PARAMS], timeout=CHILD_TIMEOUT)
    child_end_check(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    reason = "cannot start a thread: can't create new thread at interpreter shutdown"
    first, recovered, _, second = report["raised"]
    assert (first, recovered, second) == (reason, "", reason), report
    assert report["delivered"] in (2, 3), report


# argv: the server's URL. An AIModelAsync over TCP whose first run cannot start its result thread
# (every Python thread start refused while its first frame is posted), left without stop_run as a
# caller whose predict raised may leave it; then three runs with threads again. Prints what the
# refused predict raised and each later run's results, or what it raised.
REFUSED_RUN_CHILD = REFUSABLE_STARTS + r"""
import json, sys
import Brellin

got, report = [], {"runs": []}
session = Brellin.AIModelAsync(sys.argv[1], "one")
session.observe_output_stream(lambda result, info: got.append([result, info]))
session.start_run()
refusing.set()
try:
    session.predict(b'{"n": 0}', "0")
    report["refused"] = None
except RuntimeError as e:
    report["refused"] = str(e)
refusing.clear()
for n in range(1, 4):
    try:
        session.start_run()
        session.predict(json.dumps({"n": n}).encode(), str(n))
        session.stop_run()
        report["runs"].append(got[:])
    except RuntimeError as e:
        report["runs"].append("raised: " + str(e))
    del got[:]
print(json.dumps(report), flush=True)
"""


def test_a_run_whose_result_thread_cannot_start_fails_alone(zoo):
    with running_server(zoo, "asio") as (_, port):
        done = child_run(REFUSED_RUN_CHILD, [server_url("asio", port)], CHILD_TIMEOUT,
                         "runs after one whose result thread could not start")
    child_end_check(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["refused"] == "cannot start a thread: Resource temporarily unavailable", report
    assert report["runs"] == [[[{"n": n}, str(n)]] for n in range(1, 4)], report


# argv: port, zoo folder, protocol. Every Python thread start is refused, as CPython refuses one the
# system cannot make, while the server is made and started; then the main thread waits in plain
# Python, as a serving script does, answering "tick" to each such line on its input and stopping
# the server at any other.
REFUSED_SERVER = REFUSABLE_STARTS + r"""
import select, sys, time
refusing.set()
import Zentrik

server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], sys.argv[3])
server.start()
refusing.clear()
print("started", flush=True)
while True:
    time.sleep(0.02)
    if select.select([sys.stdin], [], [], 0)[0]:
        if sys.stdin.readline().strip() != "tick":
            break
        print("tick", flush=True)
server.stop()
print("stopped", flush=True)
"""

POST_PROCESSOR = """
class PostProcessor:
    def __init__(self, params):
        pass

    def forward(self, arrays, details):
        return "[]"
"""


def stream_one(url, model):
    """One frame streamed by an AIModelAsync: its results, or what the stream raised."""
    import Brellin
    got = []
    session = Brellin.AIModelAsync(url, model)
    session.observe_output_stream(lambda result, info: got.append(result))
    try:
        with session:
            session.predict(b'{"n": 1}', "1")
    except RuntimeError as e:
        return "raised: " + str(e)
    return got


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_server_whose_thread_starts_were_refused_serves_once_they_can_start(tmp_path, protocol):
    # A model with a Python post-processor: its streams run on threads that may enter Python (the
    # simulated device echoes the frames).
    model_write(tmp_path, "post", POST_PROCESS=[{"PythonFile": "post.py"}])
    (tmp_path / "post" / "post.py").write_text(POST_PROCESSOR)
    port = free_port()
    url = ("127.0.0.1:%d" if protocol == "asio" else "http://127.0.0.1:%d") % port
    with subprocess.Popen([sys.executable, "-c", REFUSED_SERVER, str(port), str(tmp_path), protocol],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as server:

        def said(line):
            server.stdin.write(line + "\n")
            server.stdin.flush()
            return bounded(server.stdout.readline, CHILD_TIMEOUT, "the server's answer").strip()

        try:
            assert bounded(server.stdout.readline, CHILD_TIMEOUT, "the server's start").strip() == "started"
            # The first need of the modules' own threads finds them missing: its stream fails.
            first = bounded(lambda: stream_one(url, "post"), CHILD_TIMEOUT, "the first stream")
            assert "cannot start a thread" in json.dumps(first), first
            # The main thread has run Python since, with no call of the modules.
            assert said("tick") == "tick"
            assert bounded(lambda: stream_one(url, "post"), CHILD_TIMEOUT, "the next stream") == [{"n": 1}]
            assert said("stop") == "stopped"
            server.wait(CHILD_TIMEOUT)
            child_end_check(server.stderr.read())
        finally:
            if server.poll() is None:
                server.kill()


# argv: how the use is run at exit ("atexit": an exit function; "finalize": weakref.finalize of an
# object alive to the end), parameters. The modules are imported and first used at the exit: a
# runtime posts one frame and finishes. Prints whether CPython starts a thread there (None) or its
# reason for not, and the runtime's results or what it raised.
EXIT_FIRST_USE = r"""
import atexit, json, sys, threading, weakref
import Zentrik

how, params = sys.argv[1], sys.argv[2]


def use():
    refusal = None
    try:
        probe = threading.Thread(target=lambda: None)
        probe.start()
        probe.join()
    except RuntimeError as e:
        refusal = str(e)
    got = []
    try:
        runtime = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append(result))
        runtime.predict(b'{"n": 1}', "1")
        runtime.finish()
    except RuntimeError as e:
        got = "raised: " + str(e)
    print(json.dumps({"refusal": refusal, "got": got}), flush=True)


class Held:
    pass


if how == "atexit":
    atexit.register(use)
else:
    held = Held()
    weakref.finalize(held, use)
"""


@pytest.mark.parametrize("how", ["atexit", "finalize"])
def test_a_first_use_at_exit_works_where_the_interpreter_starts_threads(how):
    done = child_run(EXIT_FIRST_USE, [how, PARAMS], CHILD_TIMEOUT, "a first use at exit (%s)" % how)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    if got["refusal"] is None:
        assert got["got"] == [{"n": 1}], got
    else:
        # This CPython starts no thread once its exit has begun (3.12.1): the runtime's delivery
        # thread cannot start either, and the call gives CPython's reason.
        assert got["got"] == "raised: cannot start a thread: " + got["refusal"], got
