"""Fork-based worker pools (multiprocessing's default start method on Linux) whose workers make and
use objects of both modules while threads of the parent keep its own runtime or server busy: the
workers' runtimes and servers must not meet the parent's threads' locks, device turns or queues.
Each case runs in a child process with a time-out; the parent's results stay right."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run, model_write, zoo_write

CHILD_TIMEOUT = 150 if SANITIZED else 60
RUNS = 3
WORKERS = 4
TASKS = 8
FRAMES = 4

# argv: case ("runtime", "asio" or "http"), the parameters of a simulated-device model, a zoo
# folder. A thread keeps the parent's runtime (or a stream to the parent's server) busy while a
# Pool of forked workers runs the tasks; prints the workers' results, then the parent's.
POOL_CHILD = r"""
import json, multiprocessing, sys, threading
import Brellin, Zentrik
sys.path.insert(0, sys.argv[4])
from server_support import free_port

case, params, zoo = sys.argv[1], sys.argv[2], sys.argv[3]
WORKERS, TASKS, FRAMES = %d, %d, %d


def url(port):
    return ("http://" if case == "http" else "") + "127.0.0.1:%%d" %% port


def frame(n, i):
    return json.dumps({"w": n, "i": i}).encode()


def worker(n):
    if case == "runtime":
        got = []
        rt = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append(result == {"w": n, "i": int(info)}))
        for i in range(FRAMES):
            rt.predict(frame(n, i), str(i))
        rt.finish()
        return len(got), all(got)
    port = free_port()
    server = Zentrik.Server(port, zoo, case)
    server.start()
    try:
        return 1, Brellin.AIModel(url(port), "one").predict(frame(n, 0)) == {"w": n, "i": 0}
    finally:
        server.stop()


stop, started, lock = threading.Event(), threading.Event(), threading.Lock()
parent = {"posted": 0, "right": 0, "wrong": 0}


def collect(result, info):
    with lock:
        parent["right" if result == {"w": -1, "i": int(info)} else "wrong"] += 1
        started.set()


def busy():
    if case == "runtime":
        target = Zentrik.AsyncRuntime(params, lambda result, info, context: collect(result, info), frame_queue_depth=8)
    else:
        port = free_port()
        server = Zentrik.Server(port, zoo, case)
        server.start()
        target = Brellin.AIModelAsync(url(port), "slow", frame_queue_depth=8)
        target.observe_output_stream(collect)
        target.start_run()
    while not stop.is_set():
        target.predict(frame(-1, parent["posted"]), str(parent["posted"]))
        parent["posted"] += 1
    if case == "runtime":
        target.finish()
    else:
        target.stop_run()
        server.stop()


thread = threading.Thread(target=busy)
thread.start()
try:
    assert started.wait(30), "the parent's work did not start"
    with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
        print(json.dumps(pool.map(worker, range(TASKS))), flush=True)
finally:
    stop.set()
    thread.join(60)
print(json.dumps(parent), flush=True)
""" % (WORKERS, TASKS, FRAMES)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A zoo of simulated-device models, and the parameters of one (1 ms a frame)."""
    folder = tmp_path_factory.mktemp("fork_zoo")
    zoo_write(folder)
    params = model_write(tmp_path_factory.mktemp("fork_model"), "echo", device={"SimulateTime_ms": 1})
    return folder, json.dumps(params)


@pytest.mark.parametrize("case", ["runtime", "asio", "http"])
def test_forked_pool_workers_work_while_the_parent_is_busy(models, case):
    if SANITIZED:
        pytest.skip("fork of a threaded process under the address sanitizer")
    import server_support
    zoo, params = models
    helpers = str(server_support.__file__).rsplit("/", 1)[0]
    for run in range(RUNS):
        done = child_run(POOL_CHILD, [case, params, zoo, helpers], CHILD_TIMEOUT,
                         "fork pool with %s (run %d)" % (case, run))
        child_end_check(done.stderr)
        lines = done.stdout.split("\n")[:-1]
        assert len(lines) == 2, done.stdout + done.stderr[-4000:]
        expected = FRAMES if case == "runtime" else 1
        assert json.loads(lines[0]) == [[expected, True]] * TASKS, done.stdout
        parent = json.loads(lines[1])
        assert parent["posted"] > 0 and parent["wrong"] == 0, parent
        assert parent["right"] == parent["posted"], parent
