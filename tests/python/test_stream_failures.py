"""Server streams whose cycle has processors that fail as a whole: the client answers every frame
it posted, learns of the failure as the stream's error without ending the stream, and a session's
runs share one server stream."""
import os

import pytest

from server_support import ONE_POST_PROCESSOR, bounded, plugin_server_child

Brellin = pytest.importorskip("Brellin")

# Counts its constructions in a file (format it with the file's path).
COUNTED_POST_PROCESSOR = """
import json

class PostProcessor:
    def __init__(self, params):
        with open(%r, "a") as f:
            f.write("made\\n")

    def forward(self, arrays, details):
        return json.dumps({"sum": int(arrays[0].sum())})
"""

FAILING_POST_PROCESSOR = """
class PostProcessor:
    def __init__(self, params):
        raise ValueError("this post-processor always fails")
"""


@pytest.fixture(params=["asio", "http"])
def server(request, tmp_path):
    """A server of the protocol, on one device of the runtime test plug-in, with the models "py"
    (two processors, only one of which can make its Python post-processor: the mark file),
    "counted" (one processor, which counts its post-processors in the count file) and "fails" (one
    processor, whose post-processor cannot be made); the files and the URL."""
    files = {"mark": tmp_path / "mark", "count": tmp_path / "count"}
    models = {"py": (ONE_POST_PROCESSOR % str(files["mark"]), 2),
              "counted": (COUNTED_POST_PROCESSOR % str(files["count"]), 1),
              "fails": (FAILING_POST_PROCESSOR, 1)}
    with plugin_server_child(tmp_path, request.param, "STRERR%d" % os.getpid(), models) as url:
        yield files, url


def observed(url, model):
    got = []
    m = Brellin.AIModelAsync(url, model, inference_timeout_ms=120000)
    m.observe_output_stream(lambda result, info: got.append([result, info]))
    return m, got


def test_the_failure_is_told_once_known_and_every_frame_gets_its_own_result(server):
    files, url = server
    m, got = observed(url, "py")
    # The second processor fails as it starts, during whichever run goes on then: that run's
    # stop_run, or the next predict, raises it.
    sent, told = 0, None
    for _ in range(20):
        m.start_run()
        try:
            for _ in range(5):
                m.predict(bytes([sent, 10]), str(sent))
                sent += 1
        except RuntimeError as e:
            told = str(e)
        try:
            bounded(m.stop_run, 90, "stop_run")
        except RuntimeError as e:
            told = told or str(e)
        if told:
            break
    assert told is not None and "ValueError: one post-processor only" in told, told
    assert got == [[{"sum": i + 10}, str(i)] for i in range(sent)]
    m.stop_run()  # raised once: the session went with it
    # A new session, a new stream: one processor makes its post-processor again and answers, unless
    # the other one's failure is told first, at once, refusing the frame.
    files["mark"].unlink()
    try:
        with m:
            m.predict(bytes([1, 2]), "again")
        assert got[-1] == [{"sum": 3}, "again"]
    except RuntimeError as e:
        assert "ValueError: one post-processor only" in str(e), e
        assert [info for _, info in got] == [str(i) for i in range(sent)]


def test_the_runs_of_a_session_share_one_stream_and_its_post_processors(server):
    files, url = server
    m, got = observed(url, "counted")
    for run in range(3):
        m.start_run()
        for i in range(run + 1):
            m.predict(bytes([i, 1]), "%d.%d" % (run, i))
        m.stop_run()
    assert files["count"].read_text() == "made\n"
    # A with-block's end ends the session: the first one takes the open session, the second opens
    # its own.
    for run in range(2):
        with m:
            m.predict(bytes([run, 2]), "with %d" % run)
    del m
    assert [info for _, info in got] == ["0.0", "1.0", "1.1", "2.0", "2.1", "2.2", "with 0", "with 1"]
    assert files["count"].read_text() == "made\n" * 2


def test_a_stream_whose_every_processor_fails_answers_each_frame_and_ends_at_once(server):
    _, url = server
    m, got = observed(url, "fails")
    m.start_run()
    accepted = []
    for i in range(5):
        try:
            m.predict(bytes([i, 0]), str(i))
            accepted.append(str(i))
        except RuntimeError as e:
            assert "this post-processor always fails" in str(e), e
    # Far below the inference time-out: the server closes the stream after the reason.
    with pytest.raises(RuntimeError, match="this post-processor always fails"):
        bounded(m.stop_run, 60, "stop_run")
    assert accepted and [info for _, info in got] == accepted
    assert all(result["success"] is False for result, _ in got), got
