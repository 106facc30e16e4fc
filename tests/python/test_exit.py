"""Interpreter exit with objects of both modules left running: child processes end while results
are still coming, with an exit function that holds the interpreter lock and garbage that gives the
lock up in __del__ while the interpreter finalises; daemon threads still in calls of the modules when
the script ends; children forked while runs, runtimes and servers are busy, which leave through the
interpreter's exit; Ctrl-C in Server.wait(). Every child ends with status 0 and no sanitizer report."""
import json
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from server_support import (SANITIZED, child_end_check, child_run, free_port, model_write, running_server,
                            zoo_write)

CHILD_TIMEOUT = 150 if SANITIZED else 60
RUNS = 3

# The end of a child script: cyclic garbage, collected while the interpreter finalises, whose
# __del__ gives the interpreter lock up.
SLEEPY_END = r"""

class Sleepy:
    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0.02)


for _ in range(20):
    Sleepy()
print("leaving", flush=True)
"""

# The start of a child script that makes runtimes: the parameters of one on the simulated devices.
DUMMY_PARAMS = r"""
import json


def dummy_params(simulate_ms):
    return json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": simulate_ms}],
                       "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
"""

# argv[1]: what is left running, argv[2]: a server URL or a zoo folder.
EXIT_CHILD = DUMMY_PARAMS + r"""
import atexit, ctypes, json, sys, threading, time
import Brellin, Zentrik

case, where = sys.argv[1], sys.argv[2]


def frame(i):
    return json.dumps({"n": i}).encode()


def streaming(url, model="slow", frames=8):
    # A session running with results outstanding.
    m = Brellin.AIModelAsync(url, model, frame_queue_depth=frames)
    m.observe_output_stream(lambda result, info: None)
    m.start_run()
    for i in range(frames):
        m.predict(frame(i), str(i))
    return m


kept = []
if case == "runtime":
    params = dummy_params(20)
    # One with frames in flight, one that its own callback lets go with frames in flight.
    rt = Zentrik.AsyncRuntime(params, lambda result, info, context: None, frame_queue_depth=16)
    for i in range(16):
        rt.predict(frame(i), str(i))
    kept.append(rt)
    dropping = [Zentrik.AsyncRuntime(params, lambda result, info, context: dropping.clear(), frame_queue_depth=16)]
    for i in range(16):
        dropping[0].predict(frame(i), str(i))
elif case == "running":
    kept.append(streaming(where))
elif case == "ended_in_callback":
    # Ended on the first result; the other results are still coming when the script ends.
    m = Brellin.AIModelAsync(where, "slow", frame_queue_depth=8)
    ended = threading.Event()

    def end_own(result, info):
        if info == "0":
            m.__exit__(None, None, None)
            ended.set()

    m.observe_output_stream(end_own)
    m.start_run()
    for i in range(8):
        m.predict(frame(i), str(i))
    assert ended.wait(60)
    kept.append(m)
elif case == "server":
    # Servers of this process streaming to its own clients, one session of each kind per server.
    for protocol, scheme, port in (("asio", "", sys.argv[3]), ("http", "http://", sys.argv[4])):
        server = Zentrik.Server(int(port), where, protocol)
        server.start()
        url = scheme + "127.0.0.1:" + port
        one = Brellin.AIModel(url, "one")
        one.predict(frame(0))
        kept += [server, streaming(url), one]

# Registered last, so it runs first: the interpreter lock held in C while results wait for it.
atexit.register(ctypes.PyDLL(None).usleep, 150000)

""" + SLEEPY_END


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    folder = zoo_write(tmp_path_factory.mktemp("zoo"))
    model_write(folder, "lag", device={"SimulateTime_ms": 200})  # calls that block for a while
    return folder


@pytest.fixture(scope="module")
def servers(zoo):
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}


@pytest.mark.parametrize("case, transport", [("runtime", None), ("running", "tcp"), ("running", "http"),
                                             ("ended_in_callback", "tcp"), ("ended_in_callback", "http"),
                                             ("server", None)])
def test_exit_with_objects_left_running(servers, zoo, case, transport):
    for run in range(RUNS):
        args = [case, servers[transport] if transport else zoo]
        if case == "server":
            args += [free_port(), free_port()]
        done = child_run(EXIT_CHILD, args, CHILD_TIMEOUT, "exit with %s left (run %d)" % (case, run))
        assert done.stdout.strip() == "leaving", done.stdout
        assert "Sanitizer" not in done.stderr and "runtime error" not in done.stderr, done.stderr[-4000:]


# argv[1]: the call two daemon threads are blocked in when the script ends, argv[2]: a server URL,
# or for "wait" a zoo folder, then the port and protocol of a server of this process.
BLOCKED_CHILD = DUMMY_PARAMS + r"""
import json, sys, threading, time
import Brellin, Zentrik

case, where = sys.argv[1], sys.argv[2]
frame = json.dumps({"n": 1}).encode()
server = None


def again(call):
    # The call over and over, until one is refused (as it may be once the modules' exit hooks ran).
    def run():
        try:
            while True:
                call()
        except RuntimeError:
            pass
    return run


def run_through(blocking):
    # A run of its own each time, one frame in its queue, then the blocking call: the thread goes
    # on into new runs after the exit hooks ended the ones open then.
    m = Brellin.AIModelAsync(where, "lag", frame_queue_depth=1)
    m.observe_output_stream(lambda result, info: None)
    m.start_run()
    m.predict(frame, "0")
    if blocking == "predict":
        m.predict(frame, "1")  # into the full queue
    m.stop_run()


def blocking_call():
    # What one thread calls over and over, on objects of its own.
    if case == "predict":
        model = Brellin.AIModel(where, "lag")
        return lambda: model.predict(frame)
    if case in ("queue", "stop_run"):
        return lambda: run_through("predict" if case == "queue" else "stop_run")
    if case == "runtime_queue":
        params = dummy_params(100)
        rt = Zentrik.AsyncRuntime(params, lambda result, info, context: None, frame_queue_depth=2)
        return lambda: rt.predict(frame, "")
    return server.wait


if case == "wait":
    server = Zentrik.Server(int(sys.argv[3]), where, sys.argv[4])
    server.start()
for _ in range(2):
    threading.Thread(target=again(blocking_call()), daemon=True).start()
time.sleep(0.5)


class Sleepy:
    # Cyclic garbage, collected while the interpreter finalises: its __del__ ends the server's
    # wait and gives the lock up for a while, which lets the threads come back from their calls.
    def __init__(self):
        self.me = self

    def __del__(self):
        if server is not None:
            server.stop(False)
        time.sleep(0.3)


Sleepy()
print("leaving", flush=True)
"""


@pytest.mark.parametrize("case, transport", [("predict", "tcp"), ("predict", "http"), ("queue", "tcp"),
                                             ("queue", "http"), ("stop_run", "tcp"), ("stop_run", "http"),
                                             ("runtime_queue", None), ("wait", "asio"), ("wait", "http")])
def test_exit_with_daemon_threads_blocked_in_calls(servers, zoo, case, transport):
    for run in range(RUNS):
        if case == "wait":
            args = [case, zoo, free_port(), transport]
        else:
            args = [case, servers[transport] if transport else ""]
        done = child_run(BLOCKED_CHILD, args, CHILD_TIMEOUT, "exit with threads blocked in %s (run %d)" % (case, run))
        child_end_check(done.stderr)
        assert done.stdout.strip() == "leaving", done.stdout
        assert "Traceback" not in done.stderr, done.stderr[-4000:]  # no thread left its calls on a failure


# argv[1]: the seconds the forked child may take, argv[2]: what runs in the parent when it forks,
# argv[3]: a server URL, or for "server" a zoo folder, then the port and protocol of a server of
# this process. The child leaves through the interpreter's exit; the parent reports how the child
# ended and what the parent still got.
FORK_CHILD = DUMMY_PARAMS + r"""
import json, os, signal, sys, threading, time
import Brellin, Zentrik

limit, case, where = float(sys.argv[1]), sys.argv[2], sys.argv[3]
FRAMES = 8
got, lock, complete = set(), threading.Lock(), threading.Event()


def frame(i):
    return json.dumps({"n": i}).encode()


def collect(result, info):
    with lock:
        if result == {"n": int(info)}:
            got.add(info)
        if len(got) == FRAMES:
            complete.set()


def streaming(url):
    m = Brellin.AIModelAsync(url, "slow", frame_queue_depth=FRAMES)
    m.observe_output_stream(collect)
    m.start_run()
    for i in range(FRAMES):
        m.predict(frame(i), str(i))
    return m


kept = []
if case == "running":
    kept.append(streaming(where))
elif case == "ended_in_callback":
    # Ended by its callback on the first result; the others are still coming at the fork.
    m = Brellin.AIModelAsync(where, "slow", frame_queue_depth=FRAMES)
    ended = threading.Event()

    def end_own(result, info):
        collect(result, info)
        if info == "0":
            m.__exit__(None, None, None)
            ended.set()

    m.observe_output_stream(end_own)
    m.start_run()
    for i in range(FRAMES):
        m.predict(frame(i), str(i))
    assert ended.wait(60)
elif case == "runtime":
    params = dummy_params(50)
    kept.append(Zentrik.AsyncRuntime(params, lambda result, info, context: collect(result, info),
                                     frame_queue_depth=FRAMES))
    for i in range(FRAMES):
        kept[0].predict(frame(i), str(i))
elif case == "server":
    server = Zentrik.Server(int(sys.argv[4]), where, sys.argv[5])
    server.start()
    url = ("http://" if sys.argv[5] == "http" else "") + "127.0.0.1:" + sys.argv[4]

began = time.monotonic()
pid = os.fork()
if pid == 0:
    sys.exit(0)
while True:
    gone, status = os.waitpid(pid, os.WNOHANG)
    if gone:
        print("child status %d" % status, flush=True)
        break
    if time.monotonic() - began > limit:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child still there after %g s" % limit, flush=True)
        break
    time.sleep(0.02)
if case == "server":
    # The parent's server serves on, then stops.
    for i in range(FRAMES):
        collect(Brellin.AIModel(url, "one").predict(frame(i)), str(i))
    server.stop()
    print("stopped, running %s" % server.is_running(), flush=True)
complete.wait(60)
print("results %d" % len(got), flush=True)
"""

# argv[1]: a server URL. A daemon thread lets a run go while the exit functions run: the end drains
# the run with the interpreter lock given up, and finishes while an exit function that runs after
# the modules' hooks holds the lock in C; the lock is next given up once the interpreter finalises.
DRAINING_END_CHILD = r"""
import atexit, ctypes, json, sys, threading, time
atexit.register(ctypes.PyDLL(None).usleep, 1500000)  # registered before the modules' hooks: runs after them
import Brellin, Zentrik

where = sys.argv[1]
frame = json.dumps({"n": 1}).encode()


def end_on_a_daemon_thread():
    box = [Brellin.AIModelAsync(where, "lag", frame_queue_depth=2)]
    box[0].observe_output_stream(lambda result, info: None)
    box[0].start_run()
    for i in range(3):
        box[0].predict(frame, str(i))
    threading.Thread(target=box.clear, daemon=True).start()  # the last reference
    time.sleep(0.05)


atexit.register(end_on_a_daemon_thread)  # registered last: runs first

""" + SLEEPY_END


@pytest.mark.parametrize("transport", ["tcp", "http"])
def test_exit_waits_for_a_daemon_threads_end_under_way(servers, transport):
    # The end must be over before the interpreter finalises: taking the lock back after that would
    # end the thread inside the destructor, which aborts the process.
    done = child_run(DRAINING_END_CHILD, [servers[transport]], CHILD_TIMEOUT, "exit with an end under way")
    child_end_check(done.stderr)
    assert done.stdout.strip() == "leaving", done.stdout


# A daemon thread's released call ends while an exit function holds the interpreter lock in C;
# the thread waits for the lock until the interpreter finalises and gives it up.
OVERTAKEN_WAIT_CHILD = r"""
import atexit, ctypes, threading, time
import kxprobe

atexit.register(ctypes.PyDLL(None).usleep, 600000)
threading.Thread(target=kxprobe.released_sleep, args=(300,), daemon=True).start()
time.sleep(0.1)
""" + SLEEPY_END


def test_exit_parks_a_thread_whose_wait_for_the_lock_the_finalisation_overtook():
    # The interpreter ends such a thread with a forced unwind out of its wait for the lock; let
    # through, that unwind would go on through the call's frames and the binding's dispatcher.
    pytest.importorskip("kxprobe")
    for run in range(RUNS):
        done = child_run(OVERTAKEN_WAIT_CHILD, [], CHILD_TIMEOUT, "exit with a wait overtaken (run %d)" % run)
        child_end_check(done.stderr)
        assert done.stdout.strip() == "leaving", done.stdout


# A daemon thread waits for room in a full runtime queue when the script ends. An exit function
# registered before the import runs after the module's hook and tells whether a simulated device
# is still in use then (the host's three, all at once).
HELD_RUNTIME_CHILD = DUMMY_PARAMS + r"""
import atexit, json, threading, time
import kxprobe


def devices_check():
    dummy = kxprobe.device_type_index("", "DUMMY")
    free = kxprobe.device_lock(dummy, 7, 0)
    if free:
        kxprobe.device_unlock(dummy, 7)
    print("devices free" if free else "devices in use", flush=True)


atexit.register(devices_check)
import Zentrik

params = dummy_params(400)
rt = Zentrik.AsyncRuntime(params, lambda result, info, context: None, frame_queue_depth=1)


def feed():
    try:
        while True:
            rt.predict(b"{}", "")
    except RuntimeError:
        pass


threading.Thread(target=feed, daemon=True).start()
time.sleep(0.3)
print("leaving", flush=True)
"""


def test_exit_waits_for_the_frames_of_a_runtime_a_daemon_thread_still_holds():
    # Frames processed on after the hook would run into the static objects the process's end
    # destroys.
    pytest.importorskip("kxprobe")
    done = child_run(HELD_RUNTIME_CHILD, [], CHILD_TIMEOUT, "exit with a runtime held by a daemon thread")
    child_end_check(done.stderr)
    assert done.stdout.split() == ["leaving", "devices", "free"], done.stdout
    assert "Traceback" not in done.stderr, done.stderr[-4000:]


FORK_LIMIT_S = 15 if SANITIZED else 5


@pytest.mark.parametrize("case, transport", [("running", "tcp"), ("running", "http"), ("ended_in_callback", "tcp"),
                                             ("ended_in_callback", "http"), ("runtime", None), ("server", "asio"),
                                             ("server", "http")])
def test_forked_child_exits_at_once_and_the_parent_goes_on(servers, zoo, case, transport):
    if SANITIZED:
        # The address sanitizer's allocator is not fork-safe: a child forked while another thread
        # holds its region lock waits for it for good at its first allocation.
        pytest.skip("fork of a threaded process under the address sanitizer")
    for run in range(RUNS):
        if case == "server":
            args = [FORK_LIMIT_S, case, zoo, free_port(), transport]
        else:
            args = [FORK_LIMIT_S, case, servers[transport] if transport else ""]
        done = child_run(FORK_CHILD, args, CHILD_TIMEOUT, "fork with %s (run %d)" % (case, run))
        child_end_check(done.stderr)
        expected = ["child status 0"] + (["stopped, running False"] if case == "server" else []) + ["results 8"]
        assert done.stdout.split("\n")[:-1] == expected, done.stdout + done.stderr[-4000:]


# A server of this process waited for on the main thread (argv: port, zoo folder, protocol);
# prints "waiting" before the wait, then what Ctrl-C left behind.
INTERRUPTED_CHILD = r"""
import json, signal, sys, threading
import Brellin, Zentrik

signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with Ctrl-C ignored
port, zoo, protocol = int(sys.argv[1]), sys.argv[2], sys.argv[3]
server = Zentrik.Server(port, zoo, protocol)
server.start()
print("waiting", flush=True)
try:
    server.wait()
    print("wait returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
url = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port
answer = Brellin.AIModel(url, "one").predict(b'{"x": 1}')
print(json.dumps({"running": server.is_running(), "answer": answer}), flush=True)
# A later wait joins the server once another thread stops it.
stopper = threading.Timer(0.2, server.stop, (False,))
stopper.start()
server.wait()
stopper.join(10)
print(json.dumps({"joined": True, "running": server.is_running()}), flush=True)
"""

INTERRUPT_LIMIT_S = 10 if SANITIZED else 4


@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_ctrl_c_leaves_server_wait_and_the_server_runs_on(zoo, tmp_path, protocol):
    with open(tmp_path / "stderr", "w+") as stderr:
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, str(free_port()), str(zoo), protocol],
                                 stdout=subprocess.PIPE, stderr=stderr, text=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line.strip()) for line in child.stdout], daemon=True)
        reader.start()
        try:
            assert lines.get(timeout=CHILD_TIMEOUT) == "waiting"
            time.sleep(0.5)  # inside wait()
            child.send_signal(signal.SIGINT)
            try:
                assert lines.get(timeout=INTERRUPT_LIMIT_S) == "interrupted"
            except queue.Empty:
                pytest.fail("Server.wait() still blocked %d s after SIGINT" % INTERRUPT_LIMIT_S)
            assert json.loads(lines.get(timeout=CHILD_TIMEOUT)) == {"running": True, "answer": {"x": 1}}
            assert json.loads(lines.get(timeout=CHILD_TIMEOUT)) == {"joined": True, "running": False}
            status = child.wait(timeout=CHILD_TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=10)
            reader.join(10)
            child.stdout.close()
        stderr.seek(0)
        errors = stderr.read()
    child_end_check(errors)
    assert status == 0, errors[-4000:]
