"""Server streams whose cycle has processors that fail as a whole: the client answers every frame
it posted, learns of the failure as the stream's error without ending the stream, and a session's
runs share one server stream."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from server_support import ONE_POST_PROCESSOR, PROTOCOL_SERVER_CHILD, bounded, free_port, plugin_modules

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


def package_write(zoo, name, post, device_type, pack):
    package = zoo / name
    package.mkdir(parents=True)
    (package / "post.py").write_text(post)
    (package / (name + ".json")).write_text(json.dumps({
        "ConfigVersion": 8, "Checksum": "c-" + name,
        "MODEL_PARAMETERS": [{"ModelPath": "m1.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": "post.py"}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": "T4Z", "ThreadPackSize": pack}],
    }))


@pytest.fixture(params=["asio", "http"])
def server(request, tmp_path):
    """A server of the protocol, on one device of the runtime test plug-in, with the models "py"
    (two processors, only one of which can make its Python post-processor: the mark file),
    "counted" (one processor, which counts its post-processors in the count file) and "fails" (one
    processor, whose post-processor cannot be made); the files and the URL."""
    modules = plugin_modules(tmp_path)
    device_type = "STRERR%d" % os.getpid()
    files = {"mark": tmp_path / "mark", "count": tmp_path / "count"}
    zoo = tmp_path / "zoo"
    package_write(zoo, "py", ONE_POST_PROCESSOR % str(files["mark"]), device_type, 2)
    package_write(zoo, "counted", COUNTED_POST_PROCESSOR % str(files["count"]), device_type, 1)
    package_write(zoo, "fails", FAILING_POST_PROCESSOR, device_type, 1)
    port = free_port()
    env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4Z/%s/1" % device_type)
    env["PYTHONPATH"] = os.pathsep.join([str(modules), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(zoo), request.param],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(proc.stdout.readline, 30, "server child start")
        assert line.strip() == "started", line + proc.stderr.read()
        yield files, ("http://" if request.param == "http" else "") + "127.0.0.1:%d" % port
        proc.communicate("stop\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        for suffix in ("", "_lock"):
            Path("/dev/shm/kx_mutex_%s_0%s" % (device_type, suffix)).unlink(missing_ok=True)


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
    # A new session, a new stream: one processor makes its post-processor again, and answers.
    files["mark"].unlink()
    with m:
        m.predict(bytes([1, 2]), "again")
    assert got[-1] == [{"sum": 3}, "again"]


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
