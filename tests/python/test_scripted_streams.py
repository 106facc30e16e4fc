"""The HTTP client against a scripted WebSocket server: results that answer no frame set (read with
the configuration's reply, or sent between runs) and a run's stop beside a renewal of the stream
that fails."""
import json
import os
import threading
import time

import msgpack
import pytest

from server_support import SANITIZED, ScriptedWebSocketServer, bounded, child_end_check, child_run, ws_frame

Brellin = pytest.importorskip("Brellin")

BOUND_S = 30
# The configuration's reply: one input, so that no model list is asked for.
REPLY = {"model_params": {"PRE_PROCESS": [{}]}, "success": True}
CANNOT = "the processor cannot be made"


def echo(peer, frames):
    """Answers `frames` frame sets with {"r": <the frame's bytes as text>}."""
    for _ in range(frames):
        _, payload = peer.frame()
        peer.send(ws_frame(2, msgpack.packb({"r": payload.decode()})))


def test_a_failed_result_read_with_the_reply_is_the_streams_failure():
    """A server whose processor cannot be made writes the configuration's reply, a failed result
    and its close (1011, no reason) at once, on every connection: every call that meets the stream
    raises the result's text, whether the client reads the three together or not."""
    def script(k, peer):
        peer.configure(None)
        peer.send(ws_frame(2, msgpack.packb(REPLY)) +
                  ws_frame(2, msgpack.packb({"success": False, "msg": CANNOT})) + ws_frame(8, b"\x03\xf3"))
        peer.ended()

    with ScriptedWebSocketServer(script) as server:
        for _ in range(10):
            one = Brellin.AIModel(server.url, "m", connection_timeout_ms=5000)
            with pytest.raises(RuntimeError, match=CANNOT):
                bounded(lambda: one.predict(b"x"), BOUND_S, "predict")
            del one
            m = Brellin.AIModelAsync(server.url, "m", connection_timeout_ms=5000)
            m.observe_output_stream(lambda result, info: None)
            m.start_run()
            texts = []
            for call in (lambda: m.predict(b"x", "0"), m.stop_run):
                try:
                    bounded(call, BOUND_S, "run")
                except RuntimeError as e:
                    texts.append(str(e))
            assert texts and all(CANNOT in t for t in texts), texts
            del m
    assert server.failures == []


def test_a_result_sent_between_runs_answers_no_frame():
    """A result the server sends between two runs (or two predicts) is never taken for the next
    frame set's: a run's observer gets it with frame information ""."""
    between = threading.Event()

    def script(k, peer):
        peer.configure(REPLY)
        echo(peer, 1)
        peer.send(ws_frame(2, msgpack.packb({"extra": 1})))
        between.set()
        echo(peer, 1)
        peer.ended()

    with ScriptedWebSocketServer(script) as server:
        one = Brellin.AIModel(server.url, "m", connection_timeout_ms=5000)
        assert bounded(lambda: one.predict(b"1"), BOUND_S, "predict") == {"r": "1"}
        assert between.wait(BOUND_S)
        time.sleep(0.1)
        assert bounded(lambda: one.predict(b"2"), BOUND_S, "predict") == {"r": "2"}
        del one
        between.clear()
        got = []
        m = Brellin.AIModelAsync(server.url, "m", connection_timeout_ms=5000)
        m.observe_output_stream(lambda result, info: got.append([result, info]))
        for r in ("1", "2"):
            m.start_run()
            m.predict(r.encode(), r)
            bounded(m.stop_run, BOUND_S, "stop_run")
            assert between.wait(BOUND_S)
            time.sleep(0.1)
        del m
    assert got == [[{"r": "1"}, "1"], [{"extra": 1}, ""], [{"r": "2"}, "2"]]
    assert server.failures == []


def test_stop_run_beside_a_renewal_that_fails_raises_its_failure_and_the_next_run_is_served():
    """The server ends the stream between runs and, on the connection that renews it, never
    replies to the configuration; stop_run, called while a frame set renews the stream, waits for
    the renewal and raises its failure, as that predict does; the next run is served."""
    idle, asked = threading.Event(), threading.Event()

    def script(k, peer):
        if k == 1:
            peer.configure(None)
            asked.set()
            peer.ended()
            return
        peer.configure(REPLY)
        echo(peer, 1)
        if k == 0:
            assert idle.wait(BOUND_S)

    got = []
    with ScriptedWebSocketServer(script) as server:
        m = Brellin.AIModelAsync(server.url, "m", connection_timeout_ms=1000)
        m.observe_output_stream(lambda result, info: got.append([result, info]))
        m.start_run()
        m.predict(b"1", "1")
        bounded(m.stop_run, BOUND_S, "stop_run")
        idle.set()
        deadline = time.monotonic() + BOUND_S
        while server.connections < 1 or server.threads[0].is_alive():
            assert time.monotonic() < deadline, "the server did not end the stream"
            time.sleep(0.01)
        time.sleep(0.1)  # the end reaches the client
        m.start_run()
        failed = []

        def post():
            try:
                m.predict(b"2", "2")
            except RuntimeError as e:
                failed.append(str(e))

        poster = threading.Thread(target=post, daemon=True)
        poster.start()
        assert asked.wait(BOUND_S)
        with pytest.raises(RuntimeError, match="Timeout 1000 ms communicating with WebSocket server"):
            bounded(m.stop_run, BOUND_S, "stop_run")
        poster.join(BOUND_S)
        assert not poster.is_alive()
        assert len(failed) == 1 and "Timeout 1000 ms communicating with WebSocket server" in failed[0], failed
        m.start_run()
        m.predict(b"3", "3")
        bounded(m.stop_run, BOUND_S, "stop_run")
        del m
    assert got == [[{"r": "1"}, "1"], [{"r": "3"}, "3"]]
    assert server.failures == []


# The start of a child's code, argv[1] being the folder of server_support. echoed(k, peer) answers
# frame sets with {"r": <payload>}: one on connection 0, which then waits for `idle` (True); every
# one on a later connection, until the client ends it (False).
CHILD_HEAD = r"""
import json, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import msgpack
import Brellin
from server_support import ScriptedWebSocketServer, ws_frame

REPLY = {"model_params": {"PRE_PROCESS": [{}]}, "success": True}
idle = threading.Event()

def echoed(k, peer):
    try:
        while True:
            _, payload = peer.frame()
            peer.send(ws_frame(2, msgpack.packb({"r": payload.decode()})))
            if k == 0:
                break
    except OSError:
        return False
    assert idle.wait(30)
    return True

# A session of `server` observed by `observe`, after a run of frame set "1"; sets `idle`.
def first_run(server, observe):
    m = Brellin.AIModelAsync(server.url, "m", connection_timeout_ms=5000)
    m.observe_output_stream(observe)
    m.start_run()
    m.predict(b"1", "1")
    m.stop_run()
    idle.set()
    return m

# The run that renews the stream: frame set "2", then its stop.
def second_run(m):
    m.predict(b"2", "2")
    m.stop_run()

# Posts frame set `info` from a callback, noting what it raised ("posted": nothing).
def posted(m, info, noted):
    try:
        m.predict(info.encode(), info)
        noted.append("posted")
    except RuntimeError as e:
        noted.append(str(e))
"""


def child_outcome(code, what):
    """The JSON a child running CHILD_HEAD and `code` prints, once it ended cleanly."""
    done = child_run(CHILD_HEAD + code, [os.path.dirname(os.path.abspath(__file__))], 240 if SANITIZED else 60, what)
    child_end_check(done.stderr)
    return json.loads(done.stdout)


# Prints the frame information the observer got, and what its own predict raised.
RENEWAL_BESIDE_THE_OBSERVER = r"""
# A result slow to read: the end behind it is seen long before it reaches the observer.
STRAY = msgpack.packb({"extra": [{"k": i} for i in range(300000)]})
sent = threading.Event()

def script(k, peer):
    peer.configure(REPLY)
    if not echoed(k, peer):
        return
    peer.send(ws_frame(2, STRAY) + ws_frame(8, b"\x03\xe8"))
    sent.set()
    peer.ended()

infos, refused = [], []
with ScriptedWebSocketServer(script) as server:

    def observe(result, info):
        infos.append(info)
        if info == "":
            posted(m, "o", refused)

    m = first_run(server, observe)
    assert sent.wait(30)
    time.sleep(0.05)
    second_run(m)
    del m
assert server.failures == [], server.failures
print(json.dumps({"infos": infos, "refused": refused}), flush=True)
"""


def test_a_renewal_beside_the_observer_of_the_connection_it_replaces():
    """The server sends a result that answers no frame set, slow to read, and ends the stream; a
    predict meanwhile renews the stream while the old connection's observer gets that result and
    posts a frame set of its own: the renewal ends (it waits for that observer's end), the
    observer's frame set is refused, the predict's goes to the new connection."""
    got = child_outcome(RENEWAL_BESIDE_THE_OBSERVER, "a renewal beside the observer")
    assert got["infos"][0] == "1" and "2" in got["infos"], got
    assert all(t == "posted" or "the stream is being opened anew" in t for t in got["refused"]), got


# Prints the frame information the observer got, and what the signal handler's predict did.
RENEWAL_BESIDE_A_SIGNAL_HANDLER = r"""
def script(k, peer):
    peer.configure(None)
    if k == 1:
        time.sleep(1.0)  # the renewal's reply comes late
    peer.send(ws_frame(2, msgpack.packb(REPLY)))
    echoed(k, peer)

handled, infos = [], []
with ScriptedWebSocketServer(script) as server:
    m = first_run(server, lambda result, info: infos.append(info))
    while server.threads[0].is_alive():
        time.sleep(0.01)
    time.sleep(0.1)  # the end reaches the client

    signal.signal(signal.SIGALRM, lambda signum, frame: posted(m, "h", handled))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    second_run(m)
    del m
assert server.failures == [], server.failures
print(json.dumps({"infos": infos, "handled": handled}), flush=True)
"""


def test_a_signal_handler_posting_inside_its_threads_renewal_is_refused():
    """A predict renews the stream the server ended, whose configuration is answered late; a signal
    handler run inside that wait posts a frame set of its own on the same thread: it is refused
    (the renewal holds the sending turn), and the renewal's own frame set is answered."""
    got = child_outcome(RENEWAL_BESIDE_A_SIGNAL_HANDLER, "a signal handler inside a renewal")
    assert got["infos"] == ["1", "2"], got
    assert len(got["handled"]) == 1 and "called while this very thread opens the stream anew" in got["handled"][0], got
