"""The modules' exit hooks against the rest of interpreter exit: work that begins after the hooks
(a thread pool's job, an exit function) and runs left open with the modules imported in either
order. Each case runs in a child process, which ends with status 0 and no sanitizer report."""
import json
import os
import sys

import pytest

from server_support import (SANITIZED, child_end_check, child_run, device_type_unlink, free_port, plugin_modules,
                            plugin_post_params, running_server, zoo_write)

CHILD_TIMEOUT = 90 if SANITIZED else 30
RUNS = 3

# argv[1]: what does the work once the modules' exit hooks have run, a job of a thread pool
# ("pool") or an exit function ("exit"); argv[2]: the work, an AIModelAsync run ("client") or an
# AsyncRuntime ("runtime"); argv[3]: a server URL. Prints what came of it as JSON: the results
# delivered, and the text of a RuntimeError that refused the work.
LATE_CHILD = r"""
import sys
from concurrent.futures import ThreadPoolExecutor  # its join is registered before the modules' hooks
import atexit, json, threading

how, what, url = sys.argv[1:4]


def late():
    import Brellin, Zentrik
    got, outcome = [], {}
    try:
        if what == "client":
            m = Brellin.AIModelAsync(url, "one", frame_queue_depth=4)
            m.observe_output_stream(lambda result, info: got.append(result))
            with m:
                m.predict(b'{"n": 0}', "0")
        else:
            params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}],
                                 "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
            rt = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append(result))
            rt.predict(b'{"n": 0}', "0")
            rt.finish()
    except RuntimeError as e:
        outcome["refused"] = str(e)
    except BaseException as e:
        outcome["failed"] = repr(e)
    outcome["results"] = got
    print(json.dumps(outcome), flush=True)


if how == "pool":
    pool = ThreadPoolExecutor(1)
    hooks_ran = threading.Event()
    atexit.register(hooks_ran.set)  # after the modules' hooks, before the pool's join
    pool.submit(lambda: (hooks_ran.wait(), late()))
else:
    atexit.register(late)  # after the modules' hooks
import Zentrik, Brellin
print("leaving", flush=True)
"""


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    zoo = zoo_write(tmp_path_factory.mktemp("zoo"))
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}


@pytest.mark.parametrize("how", ["pool", "exit"])
@pytest.mark.parametrize("what, transport", [("client", "tcp"), ("client", "http"), ("runtime", None)])
def test_work_begun_after_the_exit_hooks_delivers_or_is_refused(servers, how, what, transport):
    if how == "pool" and sys.version_info >= (3, 9):
        pytest.skip("a thread pool's join runs before the exit functions from Python 3.9 on")
    for run in range(RUNS):
        done = child_run(LATE_CHILD, [how, what, servers[transport] if transport else ""], CHILD_TIMEOUT,
                         "%s of %s after the exit hooks (run %d)" % (what, how, run))
        child_end_check(done.stderr)
        lines = done.stdout.split("\n")
        assert lines[0] == "leaving" and len(lines) == 3, done.stdout + done.stderr[-4000:]
        outcome = json.loads(lines[1])
        # Either it works, or it is refused at once; never accepted without its result.
        refused = outcome["results"] == [] and "interpreter is exiting" in outcome.get("refused", "")
        assert outcome == {"results": [{"n": 0}]} or refused, outcome


# argv: a folder holding Zentrik beside the test plug-in, the import order, the server's protocol
# and port, a zoo folder. A server of this process runs a model with a Python post-processor, and
# the script ends with all the frames of a run against it outstanding; each result is printed.
ORDER_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
if sys.argv[2] == "Brellin, Zentrik":
    import Brellin, Zentrik
else:
    import Zentrik, Brellin

protocol, port, zoo = sys.argv[3], int(sys.argv[4]), sys.argv[5]
FRAMES = 40
server = Zentrik.Server(port, zoo, protocol)
server.start()
m = Brellin.AIModelAsync(("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port, "post",
                         frame_queue_depth=FRAMES)
m.observe_output_stream(lambda result, info: print(info, "ok" if result == {"sum": int(info) + 1} else result,
                                                   flush=True))
m.start_run()
for i in range(FRAMES):
    m.predict(bytes([i, 1]), str(i))
print("leaving", flush=True)
"""

POST_PROCESSOR = """
import json


class PostProcessor:
    def __init__(self, params):
        pass

    def forward(self, arrays, details):
        return json.dumps({"sum": int(arrays[0].sum())})
"""


@pytest.fixture
def post_zoo(tmp_path):
    """A folder holding Zentrik beside the runtime test plug-in (the allocator loads the plug-ins
    beside the module), and a zoo of one model on the plug-in's echo agent (20 ms a frame) whose
    results a Python post-processor makes. A device type of its own for each call: a process that
    ended during a frame may leave its device lock behind."""
    modules = plugin_modules(tmp_path, "t4z.kxp")
    types = []

    def make(run):
        device_type = "KXSEQ%d_%d" % (os.getpid(), run)
        types.append(device_type)
        zoo = tmp_path / ("zoo%d" % run) / "post"
        zoo.mkdir(parents=True)
        (zoo / "post.py").write_text(POST_PROCESSOR)
        (zoo / "post.json").write_text(json.dumps(
            plugin_post_params("delay_20.bin", "post.py", device_type, "T4Z", Checksum="c-post")))
        env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4Z/%s/1" % device_type)
        return modules, zoo.parent, env

    yield make
    for device_type in types:
        device_type_unlink(device_type)


@pytest.mark.parametrize("order", ["Brellin, Zentrik", "Zentrik, Brellin"])
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_run_left_open_gets_its_results_from_a_python_post_processor_whatever_the_import_order(post_zoo, order,
                                                                                                 protocol):
    for run in range(RUNS):
        modules, zoo, env = post_zoo(run)
        done = child_run(ORDER_CHILD, [modules, order, protocol, free_port(), zoo], CHILD_TIMEOUT,
                         "import %s, %s (run %d)" % (order, protocol, run), env=env)
        lines = done.stdout.split("\n")[:-1]
        assert "leaving" in lines, done.stdout
        results = [line for line in lines if line != "leaving"]
        assert sorted(results, key=lambda line: int(line.split()[0])) == ["%d ok" % i for i in range(40)], \
            "%d results:\n%s" % (len(results), "\n".join(results[:8]))
        child_end_check(done.stderr)  # its device type is its own: the results tell more
