"""Stream peers of either protocol: this build's client against a server of the former protocol
(which ignores "failure_marks" and never ends a stream on its own), raw clients of that protocol
against this build's server, a run's end beside a server process that forks, and a session whose
stream cannot start a thread."""
import fcntl
import json
import os
import re
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import termios
import threading
from contextlib import contextmanager

import msgpack
import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
from websockets.sync.server import serve

from server_support import (CHILD_TIMEOUT_S, ONE_POST_PROCESSOR, REFUSABLE_STARTS, SANITIZED, VERSION, Connection,
                            bounded, child_run, free_port, marks_read_tcp, marks_read_websocket, plugin_server_child,
                            server_url, wait_until, zoo_write)

# A run's end takes well under a second; one that waits for the server's close waits the inference
# time-out. The bound lies far from both.
INFERENCE_TIMEOUT_MS = 120000
END_BOUND_S = 30

# argv: the server URL. One AIModelAsync on model "one": three start_run/stop_run runs, then two
# with-blocks, two frames each; the first run's first two results in, it prints "open" and posts
# two more once a line arrives on its input. Each run's end must return with all results in, within
# END_BOUND_S: otherwise the process prints {"hung": what} and exits. Prints the results and infos.
RUNS_CHILD = r"""
import json, os, sys, threading, time
import Brellin

BOUND_S, INFERENCE_MS = %r, %r
got = []


def bound(what):
    def hung():
        print(json.dumps({"hung": what}), flush=True)
        os._exit(3)

    timer = threading.Timer(BOUND_S, hung)
    timer.start()
    return timer


def post(run, first, count):
    for n in range(first, first + count):
        m.predict(json.dumps({"run": run, "n": n}).encode(), "%%s.%%d" %% (run, n))


m = Brellin.AIModelAsync(sys.argv[1], "one", inference_timeout_ms=INFERENCE_MS)
m.observe_output_stream(lambda result, info: got.append([result, info]))
posted = 0
for run in ("0", "1", "2"):
    m.start_run()
    post(run, 0, 2)
    posted += 2
    if run == "0":
        timer = bound("the first run's results")
        while len(got) < 2:
            time.sleep(0.01)
        timer.cancel()
        print("open", flush=True)
        sys.stdin.readline()
        post(run, 2, 2)
        posted += 2
    timer = bound("stop_run of run " + run)
    m.stop_run()
    timer.cancel()
    assert len(got) == posted, got
for run in ("w0", "w1"):
    with m:
        post(run, 0, 2)
        posted += 2
        timer = bound("the end of with-block " + run)
    timer.cancel()
    assert len(got) == posted, got
print(json.dumps(got), flush=True)
""" % (END_BOUND_S, INFERENCE_TIMEOUT_MS)

RUNS_RESULTS = [[{"run": run, "n": n}, "%s.%d" % (run, n)]
                for run, count in (("0", 4), ("1", 2), ("2", 2), ("w0", 2), ("w1", 2)) for n in range(count)]


def client_runs(url, between=lambda: None):
    """Runs RUNS_CHILD against `url`, calling `between` while its first run is open; the results
    it got."""
    with subprocess.Popen([sys.executable, "-c", RUNS_CHILD, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as client:
        try:
            line = bounded(client.stdout.readline, CHILD_TIMEOUT_S, "the client's first run")
            assert line.strip() == "open", line + client.stderr.read()
            between()
            out, err = client.communicate("go\n", timeout=CHILD_TIMEOUT_S)
        finally:
            if client.poll() is None:
                client.kill()
            client.wait(timeout=10)
    assert client.returncode == 0, out + err[-4000:]
    return json.loads(out.splitlines()[-1])


def threads_join(threads, timeout=30):
    for thread in threads:
        thread.join(timeout)
        assert not thread.is_alive(), "a stub's thread did not end"


class Peer(Connection):
    """The server's side of an accepted connection, in the same framing."""

    def __init__(self, sock):
        self.sock = sock


def echo(frame):
    """A stub's answer to a frame: its JSON as the result."""
    return [("result", msgpack.packb(json.loads(frame)))]


@contextmanager
def former_tcp_server(answer=echo, peers=None):
    """A TCP server of the former protocol: a command gets an empty zoo list; a stream answers each
    frame with what `answer` makes of it (("result", MessagePack) or ("mark", the error's msg as
    bytes) messages) and closes only at the end of its input. Yields its URL and the stream
    requests it got; each stream's Peer is appended to `peers` when given."""
    streams, handlers = [], []

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            handlers.append(threading.current_thread())
            peer, streaming = Peer(self.request), False
            while True:
                message = peer.recv()
                if not message:  # the end of input, or the client's close
                    return
                if streaming:
                    for kind, payload in answer(message):
                        if kind == "mark":
                            peer.send(b"")
                            payload = msgpack.packb({"success": False, "msg": payload}, use_bin_type=False)
                        peer.send(payload)
                    continue
                request = json.loads(message)
                streaming = request.get("op") == "stream"
                if streaming:
                    streams.append(request)
                    if peers is not None:
                        peers.append(peer)
                else:
                    peer.send(json.dumps({"VERSION": VERSION, "success": True, "modelzoo": []}).encode())

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True  # joined below, with a bound
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server_url("asio", server.server_address[1]), streams
    finally:
        server.shutdown()
        server.server_close()
        threads_join([thread] + handlers)


# What the former WebSocket server answered a text message on a configured stream with.
CONFIGURED_AGAIN = msgpack.packb({"success": False, "msg": "AI HTTP server: socket connection is already "
                                  "configured (JSON initial configuration message is received second time)"})


@contextmanager
def former_websocket_server(answer=echo):
    """A WebSocket server of the former protocol: a stream's first text configures it, each frame
    is answered as by former_tcp_server (a mark as a text message, its msg's bytes as they are), a later
    text with a refusal, and the stream is never closed by the server. Yields its URL and the
    configurations it got."""
    streams, handlers = [], []

    def handle(ws):
        handlers.append(threading.current_thread())
        try:
            streams.append(json.loads(ws.recv()))
            ws.send(msgpack.packb({"success": True, "model_params": {"PRE_PROCESS": [{}]}}))
            for message in ws:
                if not isinstance(message, bytes):
                    ws.send(CONFIGURED_AGAIN)
                    continue
                for kind, payload in answer(message):
                    if kind == "result":
                        ws.send(payload)
                    else:  # sent by hand, unchecked: the msg need not be UTF-8
                        text = b'{"success": false, "msg": "' + payload + b'"}'
                        assert len(text) < 126
                        ws.socket.sendall(bytes([0x81, len(text)]) + text)
        except ConnectionClosed:
            pass

    server = serve(handle, "127.0.0.1", 0)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield server_url("http", server.socket.getsockname()[1]), streams
    finally:
        server.shutdown()
        threads_join([thread] + handlers)


def former_server_of(protocol, answer=echo):
    return (former_tcp_server if protocol == "asio" else former_websocket_server)(answer)


@pytest.fixture(params=["asio", "http"])
def former_server(request):
    with former_server_of(request.param) as stub:
        yield stub


def test_runs_against_a_server_of_the_former_protocol_end_with_their_results(former_server):
    url, streams = former_server
    assert client_runs(url) == RUNS_RESULTS
    # The runs and the first with-block share the session's stream; the second opens the next.
    assert len(streams) == 2, streams


FRAMES = 10


@pytest.fixture(params=["asio", "http"])
def failing_server(request, tmp_path):
    """A server whose model "py" has two processors, only one of which can make its Python
    post-processor; the protocol and the URL."""
    models = {"py": (ONE_POST_PROCESSOR % str(tmp_path / "mark"), 2)}
    with plugin_server_child(tmp_path, request.param, "PEERS%d" % os.getpid(), models) as url:
        yield request.param, url


# request keys, whether marks come: the key of the build before marks were told by framing asks
# for nothing now
ASKS = [({}, False), ({"stream_errors": True}, False), ({"failure_marks": True}, True)]


@pytest.mark.parametrize("keys, marked", ASKS)
def test_a_raw_client_gets_each_failure_once_in_the_form_it_asked_for(failing_server, keys, marked):
    protocol, url = failing_server
    if protocol == "http":
        with connect(url.replace("http://", "ws://") + "/v1/stream") as ws:
            ws.send(json.dumps(dict({"name": "py"}, **keys)))
            reply = ws.recv(timeout=10)
            assert isinstance(reply, bytes) and msgpack.unpackb(reply)["success"] is True, reply
            for i in range(FRAMES):
                ws.send(bytes([i, 10]))
            ws.send(json.dumps({"op": "end"}))  # the end of input of a former client
            messages, _ = marks_read_websocket(ws)
    else:
        with Connection(int(url.rsplit(":", 1)[1])) as conn:
            conn.stream_open("py", **keys)
            for i in range(FRAMES):
                conn.send(bytes([i, 10]))
            conn.send(b"")
            messages = marks_read_tcp(conn)
    results = [value for kind, value in messages if kind == "result" and "sum" in value]
    failures = [(kind, value) for kind, value in messages if "sum" not in value]
    assert results == [{"sum": i + 10} for i in range(FRAMES)], messages
    if marked:
        assert [kind for kind, _ in failures] == ["mark"], messages
    else:
        # The former protocol: the failure as the stream's last result after the end of input.
        assert [kind for kind, _ in failures] == ["result"] and messages[-1] == failures[0], messages
    assert "one post-processor only" in failures[0][1]["msg"], failures


# argv: port, zoo folder, protocol. Serves; at each "fork" line on its input forks a child that
# holds every descriptor the server had, its connections too, and sleeps; prints the child's pid.
# At any other line it kills those children and stops.
FORKING_SERVER = r"""
import os, signal, sys, time
import Zentrik

server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], sys.argv[3])
server.start()
print("started", flush=True)
held = []
for line in sys.stdin:
    if line.strip() != "fork":
        break
    pid = os.fork()
    if pid == 0:
        time.sleep(%d)
        os._exit(0)
    held.append(pid)
    print(pid, flush=True)
for pid in held:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
server.stop()
""" % CHILD_TIMEOUT_S


@pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_a_runs_end_beside_a_server_that_forked_waits_for_its_results_only(tmp_path, protocol):
    port, held = free_port(), []
    with subprocess.Popen([sys.executable, "-c", FORKING_SERVER, str(port), str(zoo_write(tmp_path)), protocol],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as server:

        def said(line):
            server.stdin.write(line + "\n")
            server.stdin.flush()
            return bounded(server.stdout.readline, 30, "the server's answer").strip()

        try:
            assert bounded(server.stdout.readline, 30, "the server's start").strip() == "started"
            assert client_runs(server_url(protocol, port), lambda: held.append(int(said("fork")))) == RUNS_RESULTS
            _, err = server.communicate("stop\n", timeout=30)
            assert server.returncode == 0, err
        finally:
            for pid in held:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if server.poll() is None:
                server.kill()
            server.wait(timeout=10)


# argv: the server URL, how the clean run ends ("with": a with-block, which ends the session;
# "run": start_run/stop_run, the session kept), how the refused run ends ("stop": stop_run; "left":
# not at all, as a caller whose predict raised may leave it). Thread starts are refused as the
# system refuses them (REFUSABLE_STARTS). After the clean run (the modules' own threads start), one
# AIModelAsync makes a run (start_run, predict, stop_run) while starts are refused, then one once
# they are not; prints what each call raised ("" for nothing) and the results delivered with their
# frame infos.
REFUSED_RUNS = REFUSABLE_STARTS + r"""
import json, sys, time
import Brellin

m = Brellin.AIModelAsync(sys.argv[1], "one", inference_timeout_ms=%d)
got = []
m.observe_output_stream(lambda result, info: got.append([result, info]))


def run(n, info, stop=True):
    raised = []
    calls = [m.start_run, lambda: m.predict(json.dumps({"n": n}).encode(), info)] + ([m.stop_run] if stop else [])
    for call in calls:
        try:
            call()
            raised.append("")
        except RuntimeError as e:
            raised.append(str(e))
    return raised


if sys.argv[2] == "with":
    with m:
        m.predict(b'{"n": 0}', "clean")
else:
    run(0, "clean")
# Host threads left idle take no new work after a second: the refused run's are new starts.
time.sleep(3)
refusing.set()
refused = run(1, "refused", sys.argv[3] == "stop")
refusing.clear()
print(json.dumps({"refused": refused, "after": run(2, "after"), "got": got}), flush=True)
""" % INFERENCE_TIMEOUT_MS


@pytest.mark.parametrize("refused_end", ["stop", "left"])
@pytest.mark.parametrize("clean", ["with", "run"])
@pytest.mark.parametrize("protocol", ["tcp", "http"])
def test_a_run_whose_thread_cannot_start_raises_and_the_next_run_works(servers, protocol, clean, refused_end):
    done = child_run(REFUSED_RUNS, [servers[protocol], clean, refused_end], what="runs with thread starts refused")
    got = json.loads(done.stdout.splitlines()[-1])
    refused = got["refused"]
    assert all(text in ("", "No active model session") or text.startswith("cannot start a thread: ")
               for text in refused), got
    # A new session needs a thread of its own on either protocol.
    assert clean == "run" or any(text.startswith("cannot start a thread: ") for text in refused), got
    # A TCP run starts its result thread with its first frame set.
    assert protocol != "tcp" or refused[1].startswith("cannot start a thread: "), got
    assert got["after"] == ["", "", ""], got
    # A frame set is answered when predict took it, and by its own result only.
    answered = [[{"n": 0}, "clean"]] + ([[{"n": 1}, "refused"]] if refused[1] == "" else []) + [[{"n": 2}, "after"]]
    assert got["got"] == answered, got



def broken_text(frame):
    """A broken server's answer to {"say": kind}: text that is not UTF-8 in a result ("result"), in
    an error result's msg ("error"), in map keys that are the same once repaired ("keys"), or in a
    mark before the frame's echo ("mark")."""
    say = json.loads(frame)["say"]
    # bytes packed as they are into MessagePack strings
    if say == "result":
        return [("result", msgpack.packb({"text": b"caf\xe9 \xff"}, use_bin_type=False))]
    if say == "keys":
        return [("result", msgpack.packb({b"a\xff": 1, b"a\xfe": 2, b"b\xff": 3}, use_bin_type=False))]
    if say == "error":
        return [("result", msgpack.packb({"success": False, "msg": b"bad \xc3 msg"}, use_bin_type=False))]
    return [("mark", b"told \xfe"), ("result", msgpack.packb({"say": say}))]


# What a broken server says: the frame's result, and the failure it makes stop_run raise and the
# one it makes predict raise (a mark's failure is the stream's, not predict's).
BROKEN_TEXTS = [
    ("result", {"text": "caf\ufffd \ufffd"}, None, None),
    # a key whose repair repeats another's keeps its bad bytes as escapes
    ("keys", {"a\ufffd": 2, "a\udcff": 1, "b\ufffd": 3}, None, None),
    ("error", {"success": False, "msg": "bad \ufffd msg"}, "bad \ufffd msg", "bad \ufffd msg"),
    ("mark", {"say": "mark"}, "told \ufffd", None),
]


@pytest.mark.parametrize("protocol", ["asio", "http"])
@pytest.mark.parametrize("say, result, failure, predict_failure", BROKEN_TEXTS)
def test_text_that_is_not_utf8_reaches_the_caller_with_its_bad_bytes_replaced(protocol, say, result, failure,
                                                                              predict_failure):
    Brellin = pytest.importorskip("Brellin")
    frame = json.dumps({"say": say}).encode()

    def raising(failure, call, what):
        if failure is None:
            return bounded(call, END_BOUND_S, what)
        with pytest.raises(RuntimeError, match="^" + re.escape(failure) + "$"):
            bounded(call, END_BOUND_S, what)

    with former_server_of(protocol, broken_text) as (url, _):
        got = []
        m = Brellin.AIModelAsync(url, "one", inference_timeout_ms=10000)
        m.observe_output_stream(lambda r, info: got.append((r, info)))
        try:
            m.start_run()
            m.predict(frame, "f0")
            raising(failure, m.stop_run, "stop_run")
        finally:
            bounded(lambda: m.__exit__(None, None, None), END_BOUND_S, "__exit__")
        assert got == [(result, "f0")]

        one = Brellin.AIModel(url, "one", inference_timeout_ms=10000)
        try:
            predicted = raising(predict_failure, lambda: one.predict(frame), "predict")
            if predict_failure is None:
                assert predicted == result
        finally:
            bounded(lambda: one.__exit__(None, None, None), END_BOUND_S, "AIModel.__exit__")


def stray_send(peer, payload):
    """Sends a frame at once and waits until the client's host has it (it acknowledged every byte)."""
    peer.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer.send(payload)
    assert wait_until(lambda: struct.unpack("i", fcntl.ioctl(peer.sock, termios.TIOCOUTQ, b"\0" * 4))[0] == 0), \
        "the client's host did not take the frame"


# What a broken server sends between runs, answering no frame, and what the next run's first
# predict raises then (a failed result is the stream's failure, as a mark's would be).
STRAYS = [({"stray": 1}, None), ({"success": False, "msg": "stray failure"}, "stray failure")]


@pytest.mark.parametrize("stray, failure", STRAYS)
def test_a_result_sent_between_runs_answers_no_frame(stray, failure):
    Brellin = pytest.importorskip("Brellin")
    peers, got = [], []
    with former_tcp_server(peers=peers) as (url, _):
        m = Brellin.AIModelAsync(url, "one", inference_timeout_ms=10000)
        m.observe_output_stream(lambda result, info: got.append([result, info]))
        raised, posted = [], []
        try:
            for run in range(4):
                m.start_run()
                for n in range(3):
                    try:
                        m.predict(json.dumps({"run": run, "n": n}).encode(), "%d.%d" % (run, n))
                        posted.append("%d.%d" % (run, n))
                    except RuntimeError as e:
                        raised.append(str(e))
                        break
                try:
                    bounded(m.stop_run, END_BOUND_S, "stop_run")
                except RuntimeError as e:
                    raised.append(str(e))
                if run == 0:
                    stray_send(peers[-1], msgpack.packb(stray))
        finally:
            bounded(lambda: m.__exit__(None, None, None), END_BOUND_S, "__exit__")
    assert got == [[{"run": int(info[0]), "n": int(info[2])}, info] for info in posted], got
    # The predict that meets the failure raises it, and so does its run's stop, which lets the session
    # go: the next run opens anew.
    assert raised == ([] if failure is None else [failure, failure]), raised
    assert len(posted) == (12 if failure is None else 9), posted
