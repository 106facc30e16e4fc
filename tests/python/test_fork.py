"""Objects of the parent in a forked child: an AIModel shared by the parent and the workers of a
fork-based pool works in each over a connection of its own; a parent's AIModelAsync, AsyncRuntime
and Server raise RuntimeError at once in the child for calls that would post, wait or deliver, and
the parent's results stay right. Each case runs in a child process with a time-out."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run, free_port, running_server, zoo_write

CHILD_TIMEOUT = 150 if SANITIZED else 60
RUNS = 3
# The address sanitizer's allocator is not fork-safe: a child forked while another thread holds its
# region lock waits for it for good at its first allocation.
pytestmark = pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")

# argv[1]: the server URL. A module-level AIModel, used in a loop by a thread of the parent while
# the workers of a fork-based pool use it too; prints what each side got wrong.
POOL_CHILD = r"""
import json, multiprocessing, sys, threading
import Brellin

model = Brellin.AIModel(sys.argv[1], "one")


def ask(i):
    result = model.predict(json.dumps({"n": i}).encode())
    return None if result == {"n": i} else [i, result]


wrong, done = [], threading.Event()


def parent_loop():
    i = 1000
    while not done.is_set():
        result = model.predict(json.dumps({"n": i}).encode())
        if result != {"n": i}:
            wrong.append([i, result])
        i += 1


ask(0)  # the parent's connection is open before the fork
thread = threading.Thread(target=parent_loop)
thread.start()
try:
    with multiprocessing.get_context("fork").Pool(4) as pool:
        workers = [w for w in pool.map(ask, range(64)) if w is not None]
finally:
    done.set()
    thread.join()
print(json.dumps({"workers": workers, "parent": wrong}), flush=True)
"""


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_write(tmp_path_factory.mktemp("zoo"))


@pytest.fixture(scope="module")
def servers(zoo):
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}


@pytest.mark.parametrize("transport", ["tcp", "http"])
def test_a_module_level_model_serves_the_parent_and_the_workers_of_a_fork_pool(servers, transport):
    for run in range(RUNS):
        done = child_run(POOL_CHILD, [servers[transport]], CHILD_TIMEOUT, "fork pool (run %d)" % run)
        child_end_check(done.stderr)
        assert json.loads(done.stdout) == {"workers": [], "parent": []}


# argv: what the parent made ("run", "runtime", "server"), a server URL or a zoo folder, a port.
# The parent posts four frames, forks, and posts four more once the child has ended; the child
# calls each method that would post, wait or deliver and prints what each raised, then exits
# through the interpreter's exit. The parent prints the child's status and its own results.
PARENT_CHILD = r"""
import json, os, sys
import Brellin, Zentrik

what, where = sys.argv[1], sys.argv[2]
got = []
frame = lambda i: json.dumps({"n": i}).encode()
if what == "run":
    obj = Brellin.AIModelAsync(where, "slow", frame_queue_depth=8)
    obj.observe_output_stream(lambda result, info: got.append([result, info]))
    obj.start_run()
    post = lambda i: obj.predict(frame(i), str(i))
    calls = [("predict", lambda: post(99)), ("stop_run", obj.stop_run),
             ("get_outstanding_results_count", obj.get_outstanding_results_count), ("start_run", obj.start_run)]
    end = obj.stop_run
elif what == "runtime":
    params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 50}],
                         "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
    obj = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append([result, info]), frame_queue_depth=8)
    post = lambda i: obj.predict(frame(i), str(i))
    calls = [("predict", lambda: post(99)), ("finish", obj.finish)]
    end = obj.finish
else:
    port = int(sys.argv[3])
    obj = Zentrik.Server(port, where, "asio")
    obj.start()
    client = Brellin.AIModel("127.0.0.1:%d" % port, "one")
    post = lambda i: got.append([client.predict(frame(i)), str(i)])
    calls = [("start", obj.start), ("wait", obj.wait)]
    end = lambda: obj.stop()
for i in range(4):
    post(i)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    raised = []
    for name, call in calls:
        try:
            call()
            raised.append(name + ": returned")
        except RuntimeError as e:
            raised.append(str(e))
    print(json.dumps(raised), flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
for i in range(4, 8):
    post(i)
end()
print(json.dumps({"status": status, "got": sorted(got, key=lambda g: int(g[1]))}), flush=True)
"""

REFUSED = {
    "run": ["predict", "stop_run", "get_outstanding_results_count", "start_run"],
    "runtime": ["predict", "finish"],
    "server": ["start", "wait"],
}


@pytest.mark.parametrize("what, transport", [("run", "tcp"), ("run", "http"), ("runtime", None),
                                             ("server", None)])
def test_a_parents_objects_raise_in_the_child_and_the_parent_goes_on(servers, zoo, what, transport):
    for run in range(RUNS):
        args = [what, servers[transport] if transport else zoo, free_port()]
        done = child_run(PARENT_CHILD, args, CHILD_TIMEOUT, "%s of the parent (run %d)" % (what, run))
        child_end_check(done.stderr)
        child_line, parent_line = done.stdout.strip().split("\n")
        assert json.loads(child_line) == [
            "%s: made by the parent process; make a new one in this process" % name for name in REFUSED[what]]
        parent = json.loads(parent_line)
        assert parent == {"status": 0, "got": [[{"n": i}, str(i)] for i in range(8)]}, parent
