"""Module Brellin against AI servers in child processes (TCP "127.0.0.1:P" and HTTP
"http://127.0.0.1:Q") over a zoo of simulated-device models: AIModel, AIModelAsync, model lookup,
ping, and server discovery on loopback addresses."""
import gc
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from server_support import (PROTOCOL_SERVER_CHILD, bounded, child_end_check, child_run, device_locks_release_dead,
                            free_port, model_write, wait_until)

Brellin = pytest.importorskip("Brellin")

# Set in the child that runs this file again next to an in-process Zentrik.Server.
HOSTED = "KX_TEST_BRELLIN_WITH_ZENTRIK"

class ServerProcess:
    def __init__(self, zoo, protocol, port=None):
        self.zoo, self.protocol = zoo, protocol
        self.port = port or free_port()
        self.url = ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % self.port
        self.start()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(self.port), str(self.zoo),
                                      "http" if self.protocol == "http" else "asio"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = bounded(self.proc.stdout.readline, 30, "server child start")
        if line.strip() != "started":
            self.proc.kill()
            raise RuntimeError("server child did not start: " + line + self.proc.stderr.read())
        assert wait_until(lambda: Brellin.ping(self.url) or self.protocol == "http", 10)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.communicate("stop\n", timeout=30)
            finally:
                self.kill()


def zoo_write(folder):
    model_write(folder, "Echo")
    model_write(folder, "two", inputs=2)
    model_write(folder, "fail", device={"SimulateFail": 1})
    model_write(folder, "slow20", device={"SimulateTime_ms": 20})
    model_write(folder, "labelled", POST_PROCESS=[{"LabelsPath": "labels.json"}])
    (folder / "labelled" / "labels.json").write_text('{"0": "cat"}')
    return folder


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_write(tmp_path_factory.mktemp("zoo"))


@pytest.fixture(scope="module")
def hosted_server(tmp_path_factory):
    """In the hosted run, a Zentrik.Server in this very process (not used by the cases)."""
    if not os.environ.get(HOSTED):
        yield None
        return
    import Zentrik
    assert Zentrik.ModelParams is not Brellin.ModelParams
    server = Zentrik.Server(free_port(), str(zoo_write(tmp_path_factory.mktemp("hosted"))), "asio")
    bounded(server.start, 10, "Server.start")
    yield server
    bounded(server.stop, 30, "Server.stop")


def http_missing(url):
    try:
        Brellin.system_info(url)
    except RuntimeError as e:
        return "HTTP client is not available" in str(e)
    return False


@pytest.fixture(scope="module", params=["tcp", "http"])
def server(request, zoo, hosted_server):
    s = ServerProcess(zoo, request.param)
    try:
        if request.param == "http" and http_missing(s.url):
            pytest.skip("this build has no HTTP client")
        yield s
    finally:
        s.stop()


@pytest.fixture
def own_server(zoo, request):
    """A server of the protocol of `server` that a case may kill or restart."""
    made = []

    def make(protocol, port=None):
        made.append(ServerProcess(zoo, protocol, port))
        return made[-1]

    yield make
    for s in made:
        s.kill()


class Collector:
    def __init__(self):
        self.results = []
        self.lock = threading.Lock()

    def __call__(self, result, info):
        with self.lock:
            self.results.append((result, info))

    def count(self):
        with self.lock:
            return len(self.results)


# --- AIModel -----------------------------------------------------------------------------------


def test_predict_one_frame_and_frames_in_order(server):
    assert Brellin.AIModel(server.url, "Echo").predict(b'{"i":1}') == {"i": 1}
    two = Brellin.AIModel(server.url, "two")
    assert two.predict([b"1", b"2"]) == [1, 2]
    assert two.predict((b"2", b"1")) == [2, 1]
    with Brellin.AIModel(server.url, "Echo") as m:
        assert m.predict(b"[3]") == [3]


def test_error_result_raises_and_the_next_predict_reconnects(server):
    m = Brellin.AIModel(server.url, "fail")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Simulated error"):
            m.predict(b"{}")


def test_predict_after_the_server_restarted(server, own_server):
    s = own_server(server.protocol)
    m = Brellin.AIModel(s.url, "Echo")
    assert m.predict(b"1") == 1
    s.stop()
    s.start()
    if server.protocol == "http":
        # The stream that the server ended between two calls is opened anew for the next one.
        assert m.predict(b"2") == 2
    else:
        with pytest.raises(RuntimeError):
            m.predict(b"2")
    assert m.predict(b"3") == 3


@pytest.mark.parametrize("frames", [bytearray(b"1"), [b"1", "2"], "1", 1, None])
def test_frames_that_are_not_bytes_are_refused(server, frames):
    with pytest.raises(RuntimeError, match="^pybytes2Vector: input argument should be bytes array$"):
        Brellin.AIModel(server.url, "Echo").predict(frames)
    m = Brellin.AIModelAsync(server.url, "Echo")
    m.observe_output_stream(lambda r, i: None)
    with m:
        with pytest.raises(RuntimeError, match="^pybytes2Vector: input argument should be bytes array$"):
            m.predict(frames)


# --- AIModelAsync ------------------------------------------------------------------------------


def test_async_results_in_order_with_their_info(server):
    got = Collector()
    m = Brellin.AIModelAsync(server.url, "Echo")
    m.observe_output_stream(got)
    m.start_run()
    for i in range(1000):
        m.predict(b'{"i":%d}' % i, "f%d" % i)
    m.stop_run()
    assert m.get_outstanding_results_count() == 0
    assert got.results == [({"i": i}, "f%d" % i) for i in range(1000)]
    # The session is kept: a second run on it.
    m.start_run()
    m.predict(b"[7]", "again")
    m.stop_run()
    assert got.results[-1] == ([7], "again")


def test_empty_results_reach_the_callback_as_an_empty_list(server):
    got = Collector()
    with Brellin.AIModelAsync(server.url, "Echo") as m:
        pass
    m.observe_output_stream(got)
    with m:
        for i, frame in enumerate([b"null", b"{}", b"[]", b"0"]):
            m.predict(frame, str(i))
    assert got.results == [([], "0"), ([], "1"), ([], "2"), (0, "3")]


def test_error_result_fails_stop_run_and_the_next_run_reconnects(server):
    got = Collector()
    m = Brellin.AIModelAsync(server.url, "fail")
    m.observe_output_stream(got)
    m.start_run()
    m.predict(b"{}")
    with pytest.raises(RuntimeError, match="Simulated error"):
        m.stop_run()
    assert got.results[0][0]["success"] is False
    with pytest.raises(RuntimeError, match="No active model session"):
        m.get_outstanding_results_count()
    m.start_run()
    m.predict(b"{}")
    with pytest.raises(RuntimeError, match="Simulated error"):
        m.stop_run()


# Echo frames whose "success" is the user's data, each with its result; then one that fails with
# a "msg" that is not text, and the text it fails with.
OWN_SUCCESS = [{"success": "yes", "i": 1}, {"success": None}, {"success": 0}, {"success": 2.5},
               {"success": {"ok": False}}, {"success": [False]}]
FAILED_WITH_DATA = ({"success": False, "msg": {"code": 7}}, '{"code":7}')


def test_results_whose_success_is_not_false_are_data(server):
    m = Brellin.AIModel(server.url, "Echo")
    for frame in OWN_SUCCESS:
        assert m.predict(json.dumps(frame).encode()) == frame
    failed, text = FAILED_WITH_DATA
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        m.predict(json.dumps(failed).encode())
    assert m.predict(b'{"i": 2}') == {"i": 2}

    got = Collector()
    m = Brellin.AIModelAsync(server.url, "Echo")
    m.observe_output_stream(got)
    m.start_run()
    frames = [f for n, own in enumerate(OWN_SUCCESS) for f in ({"n": n}, own)] + [failed]
    for n, frame in enumerate(frames):
        m.predict(json.dumps(frame).encode(), "f%d" % n)
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        bounded(m.stop_run, 60, "stop_run")
    assert got.results == [(frame, "f%d" % n) for n, frame in enumerate(frames)]


def test_callback_exceptions_are_reported_and_delivery_goes_on(server, monkeypatch):
    calls, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def cb(result, info):
        calls.append(info)
        raise ValueError("from the callback")

    m = Brellin.AIModelAsync(server.url, "Echo")
    m.observe_output_stream(cb)
    with m:
        for i in range(3):
            m.predict(b"1", str(i))
    assert calls == ["0", "1", "2"]
    assert [str(u.exc_value) for u in reported] == ["from the callback"] * 3


def test_with_block_whose_server_dies_ends_quietly(server, own_server):
    s = own_server(server.protocol)

    def run():
        with Brellin.AIModelAsync(s.url, "slow20", frame_queue_depth=64, inference_timeout_ms=5000) as m:
            m.observe_output_stream(lambda r, i: None)
            m.start_run()
            for _ in range(50):
                m.predict(b"1")
            s.kill()
            try:
                for _ in range(20):
                    m.predict(b"1")
            except RuntimeError:
                pass

    bounded(run, 30, "with-block over a killed server")


def test_with_block_exception_propagates(server):
    with pytest.raises(ValueError, match="inside"):
        with Brellin.AIModelAsync(server.url, "Echo") as m:
            m.observe_output_stream(lambda r, i: None)
            m.start_run()
            m.predict(b"1")
            raise ValueError("inside")


@pytest.mark.parametrize("leave", ["with", "del"])
def test_leaving_with_outstanding_results_delivers_them_all(server, leave):
    got = Collector()

    def run():
        m = Brellin.AIModelAsync(server.url, "slow20", frame_queue_depth=64)
        m.observe_output_stream(got)
        if leave == "with":
            with m:
                for i in range(50):
                    m.predict(b"%d" % i)
                assert m.get_outstanding_results_count() > 0
        else:
            m.start_run()
            for i in range(50):
                m.predict(b"%d" % i)
            assert m.get_outstanding_results_count() > 0
            del m
            gc.collect()

    bounded(run, 30, "leaving with results outstanding")
    assert [r for r, _ in got.results] == list(range(50))


EXIT_CHILD = """
import sys
import Brellin
m = Brellin.AIModelAsync(sys.argv[1], "slow20", frame_queue_depth=64)
m.observe_output_stream(lambda result, info: print(result, flush=True))
m.start_run()
for i in range(50):
    m.predict(b"%d" % i)
"""


def test_interpreter_exit_with_a_run_open_delivers_and_ends(server):
    run = subprocess.run([sys.executable, "-c", EXIT_CHILD, server.url], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(i) for i in range(50)]


STALL_TIMEOUT_MS = 600

# argv: URL, the server's process id, the signal that fails it (SIGKILL: it dies; SIGSTOP: it stops
# answering, as a hung server), how the stream ends ("with": a with-block; "exit": the script ends
# with frames in flight), the frames to post, the queue depth, the inference time-out (0: the
# default), the seconds from the first frame to the signal. Posts the frames of the "slow" model
# while a thread sends the signal. Prints a line per delivery (frame information, result, outstanding count then) and per
# refused frame (with the seconds its predict took), and "ended" after a with-block.
LOSS_CHILD = r"""
import json, os, signal, sys, threading, time
import Brellin

url, pid, how, end = sys.argv[1], int(sys.argv[2]), getattr(signal, sys.argv[3]), sys.argv[4]
frames, depth, timeout_ms, delay = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), float(sys.argv[8])
times = {"inference_timeout_ms": timeout_ms} if timeout_ms else {}
model = Brellin.AIModelAsync(url, "slow", frame_queue_depth=depth, **times)
lines = threading.Lock()  # the result thread and the posting one print whole lines


def say(line):
    with lines:
        print(json.dumps(line), flush=True)


def delivered(result, info):
    say({"info": info, "result": result, "outstanding": model.get_outstanding_results_count()})


def fail():
    time.sleep(delay)
    os.kill(pid, how)


def post():
    if delay:
        threading.Thread(target=fail, daemon=True).start()
    else:
        fail()
    for i in range(frames):
        begin = time.monotonic()
        try:
            model.predict(b'{"n": %d}' % i, str(i))
        except RuntimeError:
            say({"refused": str(i), "s": time.monotonic() - begin})


model.observe_output_stream(delivered)
if end == "with":
    with model:
        post()
    say({"ended": True})
else:
    model.start_run()
    post()
"""


# A server process that fails mid-stream: each frame accepted is delivered once, its result or an
# error result with its own frame information, in order, in a with-block and in the exit drain
# alike, and the count reaches 0. The "slow" model takes 100 ms a frame, a few side by side: a
# failure 0.25 s in leaves several in flight. A killed server closes the stream; a stopped one lets
# the inference time-out pass, met by a predict waiting for room (10 frames, depth 4) or by the end
# of the run (5 frames, depth 8, the server stopped before the first). Once the stream failed,
# frames are refused without another wait.
@pytest.mark.parametrize("how, frames, depth, timeout_ms, delay", [("SIGKILL", 10, 8, 0, 0.25),
                                                                   ("SIGSTOP", 10, 4, STALL_TIMEOUT_MS, 0.25),
                                                                   ("SIGSTOP", 5, 8, STALL_TIMEOUT_MS, 0)])
@pytest.mark.parametrize("end", ["with", "exit"])
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_frames_in_flight_when_the_server_fails_are_each_answered_once(tmp_path, protocol, end, how, frames, depth,
                                                                       timeout_ms, delay):
    zoo = tmp_path / "zoo"
    model_write(zoo, "slow", device={"SimulateTime_ms": 100})
    server = ServerProcess(zoo, protocol)
    try:
        done = child_run(LOSS_CHILD, (server.url, server.proc.pid, how, end, frames, depth, timeout_ms, delay), timeout=60,
                         what="client of a failed server")
    finally:
        killed = server.proc.poll() is not None
        server.kill()
        device_locks_release_dead()  # of the server, ended mid-frame
    # Killed by the child, or stopped and killed here: never ended on its own.
    assert server.proc.returncode == -9 and killed == (how == "SIGKILL"), (how, server.proc.returncode)
    child_end_check(done.stderr)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    deliveries = [line for line in lines if "info" in line]
    refused = [line for line in lines if "refused" in line]
    refused_infos = {line["refused"] for line in refused}
    # Each frame accepted is answered once, in order; a refused one never.
    assert [d["info"] for d in deliveries] == [str(i) for i in range(frames) if str(i) not in refused_infos], lines
    answered = [d for d in deliveries if d["result"] == {"n": int(d["info"])}]
    failed = deliveries[len(answered):]
    assert answered == deliveries[:len(answered)], lines
    assert failed, "the server failed with no frame in flight: %s" % lines
    for d in failed:
        assert d["result"]["success"] is False and d["result"]["msg"], d
    assert deliveries[-1]["outstanding"] == 0, lines
    if timeout_ms:
        for line in refused[1:]:
            assert line["s"] < timeout_ms / 1000.0, refused
    assert (lines[-1] == {"ended": True}) == (end == "with"), lines


INTERRUPT_FRAME_MS = 2000

# argv: URL, the server's process id, the case. SIGINT to this very process 0.3 s into a call:
#   "predict": AIModel.predict of a frame of INTERRUPT_FRAME_MS;
#   "predict-stopped", "start_run-stopped": AIModel.predict or AIModelAsync.start_run while the
#   server is stopped (SIGSTOP: it accepts and never answers; default time-outs), continued after.
# Prints the seconds until KeyboardInterrupt, what came before it, and what the next frame gave.
INTERRUPT_CHILD = r"""
import json, os, signal, sys, threading, time
import Brellin

url, pid, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
report = {}


def interrupted(call):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    begin = time.monotonic()
    try:
        timer.start()
        call()
        report["returned"] = True
        timer.join(5)
    except KeyboardInterrupt as e:
        report["s"] = time.monotonic() - begin
        report["before"] = repr(e.__context__) if e.__context__ is not None else None
    timer.join(5)


if case.endswith("-stopped"):
    os.kill(pid, signal.SIGSTOP)
if case.startswith("predict"):
    model = Brellin.AIModel(url, "slow")
    interrupted(lambda: model.predict(b'{"n": 1}'))
    os.kill(pid, signal.SIGCONT)
    report["next"] = model.predict(b'{"n": 2}')
else:
    model = Brellin.AIModelAsync(url, "slow")
    got = []
    model.observe_output_stream(lambda result, info: got.append([result, info]))
    interrupted(model.start_run)
    os.kill(pid, signal.SIGCONT)
    with model:
        model.predict(b'{"n": 2}', "2")
    report["next"] = got
print(json.dumps(report), flush=True)
"""


# Ctrl-C into a call that waits for the server ends it with KeyboardInterrupt within a slice of the
# signal polls, and no other error first; the interrupted frame's result never answers the next one.
@pytest.mark.parametrize("case", ["predict", "predict-stopped", "start_run-stopped"])
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_ctrl_c_ends_a_call_that_waits_for_the_server(tmp_path, protocol, case):
    zoo = tmp_path / "zoo"
    model_write(zoo, "slow", device={"SimulateTime_ms": INTERRUPT_FRAME_MS})
    server = ServerProcess(zoo, protocol)
    try:
        done = child_run(INTERRUPT_CHILD, (server.url, server.proc.pid, case), timeout=60,
                         what="Ctrl-C into a call that waits for the server")
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
        server.stop()
    child_end_check(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    assert "returned" not in report and report["before"] is None, report
    assert report["s"] < INTERRUPT_FRAME_MS / 1000.0 - 0.5, report
    expected = {"n": 2} if case.startswith("predict") else [[{"n": 2}, "2"]]
    assert report["next"] == expected, report


def test_observe_none_stops_delivery_at_once(server):
    # A starved test thread may see every result before it removes the callback: that round
    # shows nothing, and another is tried.
    for _ in range(3):
        got = Collector()
        m = Brellin.AIModelAsync(server.url, "slow20", frame_queue_depth=64)
        m.observe_output_stream(got)
        m.start_run()
        for i in range(50):
            m.predict(b"%d" % i)
        assert wait_until(lambda: got.count() >= 3, 10)
        m.observe_output_stream(None)
        seen = got.count()
        begin = time.monotonic()
        m.stop_run()
        assert time.monotonic() - begin < 2
        assert got.count() == seen
        assert m.get_outstanding_results_count() == 0
        if seen < 50:
            return
    pytest.fail("every result arrived before the callback was removed, three times")


def test_a_new_callback_takes_effect_at_the_next_start_run(server):
    first, second = Collector(), Collector()
    m = Brellin.AIModelAsync(server.url, "Echo")
    m.observe_output_stream(first)
    with m:
        m.predict(b"1")
        m.observe_output_stream(second)
        m.predict(b"2")
    with m:
        m.predict(b"3")
    assert [r for r, _ in first.results] == [1, 2]
    assert [r for r, _ in second.results] == [3]


def test_session_state_errors(server):
    m = Brellin.AIModelAsync(server.url, "Echo")
    for call in (lambda: m.predict(b"1"), m.get_outstanding_results_count):
        with pytest.raises(RuntimeError, match="^No active model session$"):
            call()
    m.stop_run()
    m.stop_run(True)
    with pytest.raises(TypeError):
        m.observe_output_stream(5)


def test_label_dictionary_needs_no_session(server):
    assert Brellin.AIModelAsync(server.url, "labelled").label_dictionary() == {"0": "cat"}


def test_unknown_model_fails_the_run(server):
    m = Brellin.AIModelAsync(server.url, "nosuchmodel")
    m.observe_output_stream(lambda r, i: None)
    with pytest.raises(RuntimeError):
        m.start_run()
        m.predict(b"1")
        m.stop_run()


# --- construction, lookup, ping ----------------------------------------------------------------


def test_find_model_ignores_letter_case_of_the_name_part(server):
    assert Brellin.find_model(server.url, Brellin.ModelQuery(model_name="cH")).name == "Echo"


def test_constructors_by_query(server):
    query = Brellin.ModelQuery(model_name="ECHO")
    assert Brellin.AIModel(server.url, query).predict(b"5") == 5
    got = Collector()
    m = Brellin.AIModelAsync(server.url, query, frame_queue_depth=2)
    m.observe_output_stream(got)
    with m:
        m.predict(b"6")
    assert got.results == [(6, "")]

    nothing = Brellin.ModelQuery(model_name="nothing-like-this")
    text = "No model is found on server '%s' satisfying %r" % (server.url, nothing)
    for cls in (Brellin.AIModel, Brellin.AIModelAsync):
        with pytest.raises(RuntimeError) as info:
            cls(server.url, nothing)
        assert str(info.value) == text


def test_constructor_arguments(server):
    params = Brellin.ModelParams("{}")
    Brellin.AIModel(server.url, "Echo", params, 1000, 1000)
    Brellin.AIModelAsync(server.url, "Echo", params, 4, 1000, 1000)
    bad = [
        lambda: Brellin.AIModel(server.url, "Echo", connection_timeout_ms=-1),
        lambda: Brellin.AIModel(server.url, "Echo", inference_timeout_ms=-1),
        lambda: Brellin.AIModelAsync(server.url, "Echo", connection_timeout_ms=-1),
        lambda: Brellin.AIModel(server.url, "Echo", model_params="{}"),
        lambda: Brellin.AIModel(server.url, 5),
    ]
    for make in bad:
        with pytest.raises(TypeError):
            make()


def test_constructors_make_no_connection():
    port = free_port()
    Brellin.AIModel("127.0.0.1:%d" % port, "Echo")
    Brellin.AIModelAsync("127.0.0.1:%d" % port, "Echo")
    with pytest.raises(RuntimeError, match="Error connecting"):
        Brellin.AIModel("127.0.0.1:%d" % port, "Echo").predict(b"1")


def test_docstrings_and_defaults():
    for cls, extra in ((Brellin.AIModel, ""), (Brellin.AIModelAsync, "asynchronous ")):
        doc = cls.__init__.__doc__
        assert "Create %sAI client object to work with KX AI Server at given URL\n" % extra in doc
        assert "at given URL and find model using model query" in doc
        assert re.search(r"connection_timeout_ms: [^=]*= 10000, inference_timeout_ms: [^=]*= 180000\)", doc)
    assert re.search(r"frame_queue_depth: [^=]*= 8, ", Brellin.AIModelAsync.__init__.__doc__)
    assert Brellin.AIModelAsync.stop_run.__doc__.endswith("Stop inference session: finalize all outstanding predictions\n")


def test_ping_of_a_stopped_server(zoo, own_server):
    s = own_server("tcp")
    assert Brellin.ping(s.url)
    s.stop()
    begin = time.monotonic()
    assert Brellin.ping(s.url) is False
    assert time.monotonic() - begin < 2


def test_whole_set_again_next_to_an_in_process_server():
    if os.environ.get(HOSTED):
        pytest.skip("this is the hosted run")
    modules = os.path.dirname(os.path.abspath(Brellin.__file__))
    env = dict(os.environ, **{HOSTED: "1", "PYTHONPATH": os.pathsep.join([modules, os.environ.get("PYTHONPATH", "")])})
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:]


# --- discovery ---------------------------------------------------------------------------------


def test_detection_status_values():
    assert [int(Brellin.DetectionStatus.OK), int(Brellin.ProtocolMismatch), int(Brellin.HostAlive)] == [0, 1, 2]
    assert Brellin.detect_hostname_servers.__doc__.rstrip().endswith(
        "Scan the network for PELU servers with hostnames matching the prefix and range")
    assert re.search(r"numeral_width: [^=]*= 3\)", Brellin.detect_hostname_servers.__doc__)


def test_subnet_discovery_finds_every_host(server):
    if server.protocol != "tcp":
        pytest.skip("discovery probes the TCP protocol")
    found = Brellin.detect_subnet_servers("127.0.0.0:%d" % server.port, "255.255.255.248")
    assert sorted(found) == [("127.0.0.%d:%d" % (k, server.port), Brellin.OK) for k in range(1, 7)]
    assert Brellin.detect_subnet_servers("127.0.0.9:%d" % server.port, "255.255.255.255") == [
        ("127.0.0.9:%d" % server.port, Brellin.OK)]
    assert Brellin.detect_subnet_servers("127.0.0.9:%d" % server.port, "255.255.255.254") == []


def test_hostname_discovery(server):
    if server.protocol != "tcp":
        pytest.skip("discovery probes the TCP protocol")
    p = server.port
    found = Brellin.detect_hostname_servers("127.0.0.:%d" % p, 1, 3, 1)
    assert sorted(found) == [("127.0.0.%d:%d" % (k, p), Brellin.OK) for k in (1, 2, 3)]
    # Plain and padded names: 127.0.0.1 and 127.0.0.01 are one host written two ways.
    padded = Brellin.detect_hostname_servers(pattern="127.0.0.:%d" % p, range_start=1, range_end=1, numeral_width=2)
    assert sorted(padded) == [("127.0.0.01:%d" % p, Brellin.OK), ("127.0.0.1:%d" % p, Brellin.OK)]
    assert Brellin.detect_hostname_servers("127.0.0.1:%d" % p, 5, 9, 0) == [("127.0.0.1:%d" % p, Brellin.OK)]
    assert Brellin.detect_hostname_servers("127.0.0.:%d" % p, 3, 1) == []


def test_a_peer_of_another_protocol_is_a_mismatch():
    stub = socket.socket()
    stub.bind(("127.0.0.1", 0))
    stub.listen(8)
    port = stub.getsockname()[1]
    stop = threading.Event()

    def serve():
        stub.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = stub.accept()
                conn.close()
            except OSError:
                pass

    t = threading.Thread(target=serve)
    t.start()
    try:
        found = Brellin.detect_subnet_servers("127.0.0.1:%d" % port, "255.255.255.255")
    finally:
        stop.set()
        t.join(5)
        stub.close()
    assert found == [("127.0.0.1:%d" % port, Brellin.ProtocolMismatch)]


@pytest.mark.parametrize("netmask, error", [("255.0.255.0", ValueError), ("255.255.253.0", IndexError)])
def test_non_contiguous_netmasks_are_refused(netmask, error):
    with pytest.raises(error, match="non-contiguous netmask"):
        Brellin.detect_subnet_servers("127.0.0.1:1", netmask)


@pytest.mark.parametrize("subnet, netmask", [("127.0.0.x:1", "255.255.255.0"), ("127.0.0.1", "255.255.0")])
def test_unparsable_addresses_are_refused(subnet, netmask):
    with pytest.raises(ValueError):
        Brellin.detect_subnet_servers(subnet, netmask)


def test_a_silent_loopback_subnet_is_empty_within_3_s():
    begin = time.monotonic()
    assert Brellin.detect_subnet_servers("127.0.5.0:%d" % free_port(), "255.255.255.0") == []
    assert time.monotonic() - begin < 3


# --- module layout -----------------------------------------------------------------------------


def test_registration_order():
    names = [n for n in Brellin.__dict__ if not n.startswith("__")]
    expected = ["get_version", "get_modelzoo_list", "find_model", "check_error", "system_info", "trace_manage",
                "zoo_manage", "shutdown", "ping", "detect_subnet_servers", "detect_hostname_servers", "ModelInfo",
                "ModelQuery", "DetectionStatus", "OK", "ProtocolMismatch", "HostAlive", "ModelParams", "AIModel",
                "AIModelAsync"]
    assert [n for n in names if n in expected] == expected
