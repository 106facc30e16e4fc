"""Interpreter exit with objects of both modules left running: child processes end while results
are still coming, with an exit function that holds the interpreter lock and garbage that gives the
lock up in __del__ while the interpreter finalises. Every child ends with status 0 and no sanitizer
report."""
import pytest

from server_support import SANITIZED, child_run, free_port, running_server, zoo_write

CHILD_TIMEOUT = 150 if SANITIZED else 60
RUNS = 3

# argv[1]: what is left running, argv[2]: a server URL or a zoo folder.
EXIT_CHILD = r"""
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
    params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 20}],
                         "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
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


class Sleepy:
    # Cyclic garbage, collected while the interpreter finalises; its __del__ gives the lock up.
    def __init__(self):
        self.me = self

    def __del__(self):
        time.sleep(0.02)


for _ in range(20):
    Sleepy()
print("leaving", flush=True)
"""


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_write(tmp_path_factory.mktemp("zoo"))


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
