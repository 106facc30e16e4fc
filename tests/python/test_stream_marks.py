"""Failures of a stream as a whole, told to a client that asks for them by framing alone: results
that imitate a mark stay results, the configuration reply comes first, a one-frame predict answers
with its frame's result, and the ways a stream ends (a message over the cap, a former client's end
text, a server restarted between runs, a frame posted while a run ends) answer every frame."""
import json
import os
import subprocess
import sys
import threading
import time
from contextlib import contextmanager

import msgpack
import pytest
from websockets.sync.client import connect

from server_support import (ONE_POST_PROCESSOR, PROTOCOL_SERVER_CHILD, bounded, free_port, marks_read_websocket,
                            model_write, plugin_server_child, running_server, server_url, zoo_write)

Brellin = pytest.importorskip("Brellin")

PROTOCOLS = ["asio", "http"]
INFERENCE_TIMEOUT_MS = 60000
BOUND_S = 30


def observed(url, model, **kwargs):
    got = []
    m = Brellin.AIModelAsync(url, model, inference_timeout_ms=INFERENCE_TIMEOUT_MS, **kwargs)
    m.observe_output_stream(lambda result, info: got.append([result, info]))
    return m, got


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_write(tmp_path_factory.mktemp("marks") / "zoo")


# Frames whose echo holds what a mark of the former protocol held.
IMITATIONS = [{"stream_error": True, "n": 1}, {"n": 2}, {"stream_error": True, "failure_marks": True, "n": 3},
              {"n": 4}]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_echo_that_imitates_a_mark_is_its_frames_result(zoo, protocol):
    with running_server(zoo, protocol) as (_, port):
        url = server_url(protocol, port)
        with Brellin.AIModel(url, "one", inference_timeout_ms=INFERENCE_TIMEOUT_MS) as one:
            for frame in IMITATIONS:
                assert bounded(lambda: one.predict(json.dumps(frame).encode()), BOUND_S, "predict") == frame
        m, got = observed(url, "one")
        m.start_run()
        for i, frame in enumerate(IMITATIONS * 2):
            m.predict(json.dumps(frame).encode(), str(i))
        bounded(m.stop_run, BOUND_S, "stop_run")
        assert got == [[frame, str(i)] for i, frame in enumerate(IMITATIONS * 2)]
        # An error result that imitates a mark is its frame's error, and the run's failure.
        error = {"success": False, "msg": "imitated", "stream_error": True}
        del got[:]
        m.start_run()
        m.predict(json.dumps(IMITATIONS[0]).encode(), "a")
        m.predict(json.dumps(error).encode(), "b")
        with pytest.raises(RuntimeError, match="imitated"):
            bounded(m.stop_run, BOUND_S, "stop_run")
        assert got == [[IMITATIONS[0], "a"], [error, "b"]]


def summing_post_processor(result):
    """A Python post-processor that sums its first array into s; its result is `result` (an
    expression of s) as JSON."""
    return """
import json

class PostProcessor:
    def __init__(self, params):
        pass

    def forward(self, arrays, details):
        s = int(arrays[0].sum())
        return json.dumps(%s)
""" % result


# Its result holds the former mark's key for odd sums.
IMITATING_POST_PROCESSOR = summing_post_processor('{"sum": s, "stream_error": s % 2 == 1}')
# Its result's "success" is data: text, null or a number by the sum.
OWN_SUCCESS_POST_PROCESSOR = summing_post_processor('{"sum": s, "success": ["yes", None, 3][s % 3]}')


FAILING_POST_PROCESSOR = """
class PostProcessor:
    def __init__(self, params):
        raise ValueError("this post-processor always fails")
"""


def session_fresh(mark):
    """A session of "py" takes the mark anew."""
    for path in (mark, mark.parent / (mark.name + ".tries")):
        if path.exists():
            path.unlink()


def session_made_wait(mark):
    """Both processors of the session have made their post-processor or failed to: none is left to
    take the next session's mark, which would fail both of that session's."""
    tries = mark.parent / (mark.name + ".tries")
    deadline = time.monotonic() + BOUND_S
    while not (tries.exists() and len(tries.read_text()) >= 2):
        assert time.monotonic() < deadline, "the post-processors of a session were not all made"
        time.sleep(0.01)


@pytest.fixture(params=PROTOCOLS)
def failing_server(request, tmp_path):
    """A server in a child with the models "py" (two processors, only one of which can make its
    Python post-processor while the mark file exists: session_fresh() starts afresh), "imitates"
    (IMITATING_POST_PROCESSOR), "own_success" (OWN_SUCCESS_POST_PROCESSOR) and "fails" (one
    processor, whose post-processor cannot be made); the mark file's path and the URL."""
    mark = tmp_path / "mark"
    models = {"py": (ONE_POST_PROCESSOR % str(mark), 2), "imitates": (IMITATING_POST_PROCESSOR, 2),
              "own_success": (OWN_SUCCESS_POST_PROCESSOR, 1),
              "fails": (FAILING_POST_PROCESSOR, 1)}
    with plugin_server_child(tmp_path, request.param, "MARKS%d" % os.getpid(), models) as url:
        yield mark, url


def test_a_post_processors_result_that_imitates_a_mark_is_its_frames_result(failing_server):
    _, url = failing_server
    m, got = observed(url, "imitates")
    with m:
        for i in range(8):
            m.predict(bytes([i, 0]), str(i))
    assert got == [[{"sum": i, "stream_error": i % 2 == 1}, str(i)] for i in range(8)]


def test_a_post_processors_own_success_key_is_its_frames_result(failing_server):
    _, url = failing_server
    expected = [{"sum": i, "success": ["yes", None, 3][i % 3]} for i in range(6)]
    with Brellin.AIModel(url, "own_success", inference_timeout_ms=INFERENCE_TIMEOUT_MS) as one:
        assert [bounded(lambda: one.predict(bytes([i, 0])), BOUND_S, "predict") for i in range(6)] == expected
    m, got = observed(url, "own_success")
    m.start_run()
    for i in range(6):
        m.predict(bytes([i, 0]), str(i))
    bounded(m.stop_run, BOUND_S, "stop_run")
    assert got == [[result, str(i)] for i, result in enumerate(expected)]


def test_sessions_open_beside_a_failing_processor_and_tell_its_failure(failing_server):
    """The configuration reply comes first, whenever the failure is told."""
    mark, url = failing_server
    for session in range(6):
        session_fresh(mark)
        m, got = observed(url, "py")
        told = []
        m.start_run()  # never "Error configuring model"
        for i in range(3):
            try:
                m.predict(bytes([i, 10]), str(i))
            except RuntimeError as e:
                told.append(str(e))
                break
        try:
            bounded(m.stop_run, BOUND_S, "stop_run")
        except RuntimeError as e:
            told.append(str(e))
        session_made_wait(mark)
        # A failure told after the run's last result is the next runs' to raise.
        deadline = time.monotonic() + BOUND_S
        while not told and time.monotonic() < deadline:
            m.start_run()
            try:
                m.predict(bytes([0, 10]), "0")
            except RuntimeError as e:
                told.append(str(e))
            try:
                bounded(m.stop_run, BOUND_S, "stop_run")
            except RuntimeError as e:
                told.append(str(e))
            time.sleep(0.02)
        # The stream's failure: the predicts it refuses and stop_run raise it, never the opening.
        assert told and all("one post-processor only" in t for t in told), told
        assert [r for r, _ in got] == [{"sum": int(info) + 10} for _, info in got], got
        del m


def test_a_one_frame_predict_answers_with_its_frames_result_beside_a_failing_processor(failing_server):
    mark, url = failing_server
    for session in range(3):
        session_fresh(mark)
        with Brellin.AIModel(url, "py", inference_timeout_ms=INFERENCE_TIMEOUT_MS) as m:
            for i in range(4):
                # The other processor's failure is told meanwhile: between predicts, or during one.
                time.sleep(0.2 if i == 0 else 0.02)
                assert bounded(lambda: m.predict(bytes([i, 10])), BOUND_S, "predict") == {"sum": i + 10}
            session_made_wait(mark)


def test_a_one_frame_predict_on_a_stream_whose_every_processor_fails_raises_the_reason(failing_server):
    _, url = failing_server
    for _ in range(2):
        with Brellin.AIModel(url, "fails", inference_timeout_ms=INFERENCE_TIMEOUT_MS) as m:
            with pytest.raises(RuntimeError, match="this post-processor always fails"):
                bounded(lambda: m.predict(bytes([1, 2])), BOUND_S, "predict")


def test_a_stream_whose_every_processor_fails_tells_its_reason_to_every_session(failing_server):
    """Sessions that meet the stream while the server ends it after telling the reason (a pause
    after the opening, a predict that opens the ended stream anew), several at once: the reason
    every time, to a one-frame predict, to a run's frame and to its stop_run."""
    _, url = failing_server

    def sessions(lane):
        texts = []
        for i in range(10):
            pause = 0.02 * ((lane + i) % 10)
            with Brellin.AIModel(url, "fails", inference_timeout_ms=INFERENCE_TIMEOUT_MS) as one:
                time.sleep(pause)
                try:
                    one.predict(bytes([1, 2]))
                    texts.append("predict returned")
                except RuntimeError as e:
                    texts.append(str(e))
            m, got = observed(url, "fails")
            m.start_run()
            time.sleep(pause)
            try:
                m.predict(bytes([1, 2]), "0")
            except RuntimeError as e:
                texts.append(str(e))
            try:
                m.stop_run()
                texts.append("stop_run returned")
            except RuntimeError as e:
                texts.append(str(e))
            texts += [result.get("msg", repr(result)) for result, _ in got]
        return texts

    lanes = [[] for _ in range(4)]
    threads = [threading.Thread(target=lambda k=k: lanes[k].extend(sessions(k)), daemon=True) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "sessions did not end within 120 s"
    texts = [t for lane in lanes for t in lane]
    assert len(texts) >= 4 * 10 * 2
    assert all("this post-processor always fails" in t for t in texts), [t for t in texts if "always fails" not in t]


@contextmanager
def capped_http_server(folder, cap):
    """An HTTP server in a child whose current folder holds "kx.json" with the frame cap; its URL."""
    folder.mkdir(exist_ok=True)
    (folder / "kx.json").write_text(json.dumps({"max_frame_bytes": cap}))
    port = free_port()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) if p else p for p in env.get("PYTHONPATH", "").split(os.pathsep))
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(zoo_write(folder / "zoo")),
                             "http"], cwd=str(folder), env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(proc.stdout.readline, 30, "server child start")
        assert line.strip() == "started", line + proc.stderr.read()
        yield server_url("http", port)
        proc.communicate("stop\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


CAP = 65536
OVERSIZED = b"x" * 100000


@pytest.fixture(scope="module")
def capped_url(tmp_path_factory):
    with capped_http_server(tmp_path_factory.mktemp("capped"), CAP) as url:
        yield url


@pytest.mark.parametrize("model", ["one", "slow"])
@pytest.mark.parametrize("keys", [{}, {"failure_marks": True}])
def test_a_websocket_message_over_the_cap_comes_after_the_results_of_the_frames_before_it(capped_url, model, keys):
    with connect(capped_url.replace("http://", "ws://") + "/v1/stream", max_size=None) as ws:
        ws.send(json.dumps(dict({"name": model}, **keys)))
        assert msgpack.unpackb(ws.recv(timeout=BOUND_S))["success"] is True
        for i in range(3):
            ws.send(json.dumps({"i": i}).encode())
        ws.send(OVERSIZED)
        messages, close = marks_read_websocket(ws)
    assert messages[:3] == [("result", {"i": i}) for i in range(3)], messages
    kind, error = messages[3]
    assert kind == "result" and error["success"] is False and "exceeds the limit of %d bytes" % CAP in error["msg"]
    # Told once to a client that asked for marks; a former client may get it once more.
    assert messages[4:] == [] if keys else messages[4:] in ([], [messages[3]]), messages
    assert close is not None and close.code == 1009 and str(CAP) in close.reason, close


@pytest.mark.parametrize("model", ["one", "slow"])
def test_a_session_names_the_cap_after_the_results_of_the_frames_before_it(capped_url, model):
    m, got = observed(capped_url, model)
    m.start_run()
    for i in range(3):
        m.predict(json.dumps({"i": i}).encode(), str(i))
    m.predict(OVERSIZED, "big")
    with pytest.raises(RuntimeError, match="exceeds the limit of %d bytes" % CAP):
        bounded(m.stop_run, BOUND_S, "stop_run")
    assert got[:3] == [[{"i": i}, str(i)] for i in range(3)], got
    assert got[3][1] == "big" and "exceeds the limit of %d bytes" % CAP in got[3][0]["msg"], got


def test_a_former_clients_end_text_ends_a_configured_stream_after_its_results(zoo):
    with running_server(zoo, "http") as (_, port):
        with connect("ws://127.0.0.1:%d/v1/stream" % port) as ws:
            ws.send(json.dumps({"name": "slow"}))
            assert msgpack.unpackb(ws.recv(timeout=BOUND_S))["success"] is True
            for i in range(3):
                ws.send(json.dumps({"i": i}).encode())
            ws.send('{ "op" : "end" }')
            messages, close = marks_read_websocket(ws)
        assert messages == [("result", {"i": i}) for i in range(3)], messages


@contextmanager
def server_child(folder, protocol, port):
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(folder), protocol],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(proc.stdout.readline, 30, "server child start")
        assert line.strip() == "started", line + proc.stderr.read()
        yield
        proc.communicate("stop\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_server_restarted_between_runs_serves_the_next_run(zoo, protocol):
    port = free_port()
    url = server_url(protocol, port)
    m, got = observed(url, "one")
    for run in range(2):
        with server_child(zoo, protocol, port):
            m.start_run()
            for i in range(2):
                m.predict(json.dumps({"run": run, "i": i}).encode(), "%d.%d" % (run, i))
            bounded(m.stop_run, BOUND_S, "stop_run")
    assert got == [[{"run": r, "i": i}, "%d.%d" % (r, i)] for r in range(2) for i in range(2)]


def test_a_stream_opened_anew_learns_the_models_input_count(tmp_path):
    """The HTTP server restarted on the same port while sessions idle, its model "one" now taking
    two inputs: whichever frame set meets the ended stream first, one that no longer fits is
    refused at once with the input count, one that fits is answered."""
    port = free_port()
    url = server_url("http", port)
    before, after = tmp_path / "before", tmp_path / "after"
    model_write(before, "one")
    model_write(after, "one", inputs=2)
    refused = "frame holds 1 tensors, model 'one' takes 2 inputs"
    ill_first, fit_first = observed(url, "one"), observed(url, "one")
    ones = [Brellin.AIModel(url, "one", inference_timeout_ms=INFERENCE_TIMEOUT_MS) for _ in range(2)]
    with server_child(before, "http", port):
        for m, _ in (ill_first, fit_first):
            m.start_run()
            m.predict(b"1", "1")
            bounded(m.stop_run, BOUND_S, "stop_run")
        for one in ones:
            assert bounded(lambda: one.predict(b"1"), BOUND_S, "predict") == 1
    with server_child(after, "http", port):
        m, got = ill_first
        m.start_run()
        for i in range(4):
            with pytest.raises(RuntimeError, match=refused):
                bounded(lambda: m.predict(b"1", "ill"), BOUND_S, "predict")
        m.predict([b"2", b"3"], "2")
        bounded(m.stop_run, BOUND_S, "stop_run")
        assert got == [[1, "1"], [[2, 3], "2"]]
        m, got = fit_first
        m.start_run()
        m.predict([b"2", b"3"], "2")
        with pytest.raises(RuntimeError, match=refused):
            bounded(lambda: m.predict(b"1", "ill"), BOUND_S, "predict")
        bounded(m.stop_run, BOUND_S, "stop_run")
        assert got == [[1, "1"], [[2, 3], "2"]]
        with pytest.raises(RuntimeError, match=refused):
            bounded(lambda: ones[0].predict(b"1"), BOUND_S, "predict")
        assert bounded(lambda: ones[0].predict([b"2", b"3"]), BOUND_S, "predict") == [2, 3]
        assert bounded(lambda: ones[1].predict([b"2", b"3"]), BOUND_S, "predict") == [2, 3]
        with pytest.raises(RuntimeError, match=refused):
            bounded(lambda: ones[1].predict(b"1"), BOUND_S, "predict")


def posters_run(post, threads):
    """Runs post(t) on `threads` threads at once; each must end within BOUND_S."""
    posters = [threading.Thread(target=post, args=(t,), daemon=True) for t in range(threads)]
    for p in posters:
        p.start()
    for p in posters:
        p.join(BOUND_S)
    assert not any(p.is_alive() for p in posters), "predict did not end within %d s" % BOUND_S


def frames_of(*values):
    return [json.dumps(v).encode() for v in values]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_server_restarted_with_another_input_count_has_frame_sets_checked_against_the_new_one(tmp_path, protocol):
    """Model "one" takes 1 input, then 2 once the server is back on the same port: sessions that
    idled across the restart refuse a frame set of 1 tensor at once and answer those of 2 with
    their own results, several threads posting at the run that meets the new server."""
    port = free_port()
    url = server_url(protocol, port)
    before, after = tmp_path / "before", tmp_path / "after"
    model_write(before, "one", 1)
    model_write(after, "one", 2)
    m, got = observed(url, "one")
    refusal = "frame holds 1 tensors, model 'one' takes 2 inputs"
    with server_child(before, protocol, port):
        one = Brellin.AIModel(url, "one", inference_timeout_ms=INFERENCE_TIMEOUT_MS)
        assert bounded(lambda: one.predict(frames_of({"f": 0})), BOUND_S, "predict") == {"f": 0}
        m.start_run()
        m.predict(frames_of({"f": 0}), "0")
        bounded(m.stop_run, BOUND_S, "stop_run")
    with server_child(after, protocol, port):
        failures = []

        def post(t):
            for f in (1, 3):
                try:
                    m.predict(frames_of({"t": t, "f": f}), "refused")
                    failures.append("a frame set of 1 tensor was taken")
                except RuntimeError as e:
                    if refusal not in str(e):
                        failures.append(str(e))
                m.predict(frames_of({"t": t, "f": f}, {"t": t, "f": f + 1}), "%d.%d" % (t, f))

        m.start_run()
        posters_run(post, 4)
        bounded(m.stop_run, BOUND_S, "stop_run")
        assert failures == []
        # AIModel's stream, idle meanwhile, may tell that the server closed it; its next one learns anew.
        try:
            bounded(lambda: one.predict(frames_of({"f": 5}, {"f": 6})), BOUND_S, "predict")
        except RuntimeError:
            pass
        with pytest.raises(RuntimeError, match=refusal):
            bounded(lambda: one.predict(frames_of({"f": 5})), BOUND_S, "predict")
        assert bounded(lambda: one.predict(frames_of({"f": 5}, {"f": 6})), BOUND_S, "predict") == [{"f": 5}, {"f": 6}]
        one.__exit__(None, None, None)
    assert got[0] == [{"f": 0}, "0"], got
    expected = [[[{"t": t, "f": f}, {"t": t, "f": f + 1}], "%d.%d" % (t, f)] for t in range(4) for f in (1, 3)]
    assert sorted(got[1:], key=lambda r: r[1]) == expected, got


def test_a_run_that_cannot_open_the_stream_anew_fails_as_it_is_and_the_runs_after_it_are_served(zoo, tmp_path):
    """The HTTP server stopped while a session idles, or back without the model: the run that meets
    it fails with the reason (never the misuse of a correct call), and the runs after it are
    served, several threads posting at the first run after a restart among them."""
    port = free_port()
    m, got = observed(server_url("http", port), "one")
    served = []

    def run(r, threads=1, frames=1):
        def post(t):
            for i in range(frames):
                m.predict(json.dumps({"run": r, "t": t, "i": i}).encode(), "%d.%d.%d" % (r, t, i))
        m.start_run()
        posters_run(post, threads)
        bounded(m.stop_run, BOUND_S, "stop_run")
        served.extend("%d.%d.%d" % (r, t, i) for t in range(threads) for i in range(frames))

    def failed_run(reason):
        def start_and_post():
            m.start_run()
            m.predict(b"{}", "lost")

        with pytest.raises(RuntimeError) as failed:
            bounded(start_and_post, BOUND_S, "start_run and predict")
        with pytest.raises(RuntimeError) as stopped:
            bounded(m.stop_run, BOUND_S, "stop_run")
        texts = [str(failed.value), str(stopped.value)]
        assert all(reason in t and "Incorrect API usage" not in t for t in texts), texts

    with server_child(zoo, "http", port):
        run(0)
    failed_run("connect")
    with server_child(zoo, "http", port):
        run(1)
        run(2)
    with server_child(tmp_path, "http", port):
        failed_run("Error configuring model one")
    with server_child(zoo, "http", port):
        run(3)
    with server_child(zoo, "http", port):
        run(4, threads=4, frames=5)
        run(5)
    assert sorted(info for _, info in got) == sorted(served)
    assert all(result == dict(zip(("run", "t", "i"), map(int, info.split(".")))) for result, info in got), got


def test_frames_a_killed_http_server_leaves_unanswered_are_told_the_server_closed(zoo):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(zoo), "http"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert bounded(proc.stdout.readline, 30, "server child start").strip() == "started"
        m, got = observed(server_url("http", port), "slow", frame_queue_depth=100)
        m.start_run()
        for i in range(40):
            m.predict(b"{}", str(i))
        time.sleep(0.2)
        proc.kill()
        with pytest.raises(RuntimeError, match="WebSocket: connection closed by server\n"):
            bounded(m.stop_run, BOUND_S, "stop_run")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
    unanswered = [result["msg"] for result, _ in got if isinstance(result, dict) and result.get("success") is False]
    assert unanswered and all("WebSocket: connection closed by server\n" in t for t in unanswered), unanswered
    assert [info for _, info in got] == [str(i) for i in range(40)]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_frame_posted_while_a_run_ends_is_answered_and_the_next_run_starts(zoo, protocol):
    with running_server(zoo, protocol) as (_, port):
        m, got = observed(server_url(protocol, port), "slow")
        posted = []
        for run in range(4):
            m.start_run()
            for i in range(3):
                m.predict(json.dumps({"run": run, "i": i}).encode(), "%d.%d" % (run, i))
                posted.append("%d.%d" % (run, i))
            late = threading.Thread(target=lambda: m.predict(json.dumps({"run": run, "late": 1}).encode(), "late"))
            threading.Timer(0.05, late.start).start()
            bounded(m.stop_run, BOUND_S, "stop_run")
            time.sleep(0.1)
            late.join(BOUND_S)
            posted.append("late")
        bounded(m.stop_run, BOUND_S, "stop_run")
        assert sorted(info for _, info in got) == sorted(posted), got
