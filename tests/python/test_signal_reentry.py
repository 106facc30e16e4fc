"""A signal handler that calls the object whose wait it interrupted: each wait that runs the
interpreter's signal handlers, by the calls a SIGALRM handler makes on that same object. The call
works or raises RuntimeError at once, the interrupted wait still ends with its own result, and a
run's next start_run works at once, whatever run a frame the handler posted joined or opened. Each
case runs in a child process."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run, model_write, running_server

CHILD_TIMEOUT = 180 if SANITIZED else 60
FRAME_MS = 500

# argv: the wait, the handler's call, the server URL ("" for Zentrik). The handler fires 0.2 s into
# the wait (a frame takes FRAME_MS); an opening goes through a loopback relay that holds each
# connection for a second first, so that opening waits. Prints what the handler met and what
# each frame and wait returned.
CHILD = r"""
import json, signal, socket, sys, threading, time
import Brellin, Zentrik

wait, call, url = sys.argv[1], sys.argv[2], sys.argv[3]
FRAME_MS = %d
report = {"mismatched": [], "posted": [], "got": []}
lock = threading.Lock()
waiting = [False]


def frame(info):
    return json.dumps({"i": info}).encode()


def deliver(result, info):
    with lock:
        report["got"].append(info)
        if result != {"i": info}:
            report["mismatched"].append([info, result])


class Relay:
    # Forwards each connection to `port` a second after it came: opening a session waits for it.
    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port, self.url = port, "127.0.0.1:%%d" %% self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.forward, args=(near,), daemon=True).start()

    def forward(self, near):
        time.sleep(1.0)
        with near, socket.create_connection(("127.0.0.1", self.port)) as far:
            back = threading.Thread(target=self.pipe, args=(far, near), daemon=True)
            back.start()
            self.pipe(near, far)
            back.join(30)

    @staticmethod
    def pipe(source, sink):
        try:
            data = source.recv(65536)
            while data:
                sink.sendall(data)
                data = source.recv(65536)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()


def interrupted(run):
    # Runs the wait with the timer set to fire inside it; what it returns.
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    waiting[0] = True
    try:
        return run()
    finally:
        waiting[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)


def handler(signum, stack):
    report["inside"] = waiting[0]
    begin = time.monotonic()
    try:
        calls[call]()
        report["call"] = "worked"
    except RuntimeError as e:
        report["call"], report["text"] = "refused", str(e)
    report["call_s"] = time.monotonic() - begin


def delivered(infos):
    # Each of these frames has its result; a frame the handler posts may open a run of its own.
    with lock:
        return all(info in report["got"] for info in infos)


signal.signal(signal.SIGALRM, handler)
relay = None
if wait.endswith(".open"):
    relay = Relay(int(url.rsplit(":", 1)[1]))
    url = ("http://" if url.startswith("http://") else "") + relay.url
kind = wait.split(".")[0]
if kind == "model":
    model = Brellin.AIModel(url, "slow")
    calls = {"predict": lambda: report.update(handler_result=model.predict(frame("h"))),
             "exit": lambda: model.__exit__(None, None, None)}
    if wait == "model.open":
        report["returned"] = interrupted(model.__enter__) is model
    else:
        report["returned"] = interrupted(lambda: model.predict(frame("a"))) == {"i": "a"}
    report["after"] = model.predict(frame("c")) == {"i": "c"}
    model.__exit__(None, None, None)
else:
    if kind == "run":
        obj = Brellin.AIModelAsync(url, "slow", frame_queue_depth=1 if wait == "run.full" else 8)
        obj.observe_output_stream(deliver)
        stop = obj.stop_run
    else:
        params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": FRAME_MS}],
                             "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
        obj = Zentrik.AsyncRuntime(params, lambda result, info, context: deliver(result, info),
                                   frame_queue_depth=1 if wait == "runtime.full" else 8)
        stop = obj.finish

    def post(info):
        obj.predict(frame(info), info)
        report["posted"].append(info)

    calls = {"predict": lambda: post("h"), "stop": stop, "exit": lambda: obj.__exit__(None, None, None),
             "count": lambda: report.update(count=obj.get_outstanding_results_count())}
    if wait == "run.open":
        report["returned"] = interrupted(obj.start_run) is None
    elif kind == "run":
        obj.start_run()
    post("a")
    if wait.endswith(".full"):
        report["returned"] = interrupted(lambda: post("b")) is None
    elif wait.endswith(".stop") or wait.endswith(".exit"):
        post("b")
        end = stop if wait.endswith(".stop") else lambda: obj.__exit__(None, None, None)
        before = list(report["posted"])
        report["returned"] = interrupted(end) is None and delivered(before)
    if kind == "run":
        # The next run starts at once, whether the handler's frame joined the ending run or opened one.
        obj.start_run()
        post("n")
    stop()
    report["after"] = sorted(report["got"]) == sorted(report["posted"])
if relay is not None:
    relay.close()
print(json.dumps(report))
""" % FRAME_MS

# (the wait, the handler's call on the same object, what the call does). An AIModel's predict holds
# its connection's turn: a call from inside its wait that needs that turn is refused.
BRELLIN_CASES = [
    ("model.predict", "predict", "refused"),
    ("model.predict", "exit", "worked"),
    ("model.open", "predict", "worked"),
    ("run.open", "predict", "refused"),  # no session yet
    ("run.open", "stop", "worked"),
]
# The waits of a Brellin run and a Zentrik runtime alike (stop_run or finish, __exit__, a predict
# into a full queue), by the handler's call; each call works.
ASYNC_CASES = [("stop", "predict"), ("stop", "stop"), ("stop", "count"), ("exit", "predict"), ("full", "predict"),
               ("full", "stop")]
CASES = ([case + (transport,) for case in BRELLIN_CASES + [("run." + wait, call, "worked") for wait, call in ASYNC_CASES]
          for transport in ("tcp", "http")] +
         [("runtime." + wait, call, "worked", None) for wait, call in ASYNC_CASES])


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    zoo = tmp_path_factory.mktemp("zoo")
    model_write(zoo, "slow", 1, {"SimulateTime_ms": FRAME_MS})
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web, None: ""}


@pytest.mark.parametrize("wait, call, expected, transport", CASES)
def test_handler_call_on_the_interrupted_object(servers, wait, call, expected, transport):
    done = child_run(CHILD, [wait, call, servers[transport]], timeout=CHILD_TIMEOUT, what="%s/%s" % (wait, call))
    child_end_check(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    assert report.get("inside"), report  # the handler ran inside the wait
    assert report["call"] == expected, report
    if expected == "refused":
        assert report["call_s"] < 10, report  # at once, not after a time-out
    assert report["returned"] and report["after"], report
    assert not report["mismatched"], report
    if wait.startswith("model") and expected == "worked" and call == "predict":
        assert report["handler_result"] == {"i": "h"}, report
