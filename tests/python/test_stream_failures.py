"""A server stream whose cycle has a processor that fails as a whole: the client answers every
frame from the other processor and learns of the failure as the stream's error at its end."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from server_support import ONE_POST_PROCESSOR, PROTOCOL_SERVER_CHILD, bounded, free_port, plugin_modules

Brellin = pytest.importorskip("Brellin")


@pytest.fixture(params=["asio", "http"])
def server(request, tmp_path):
    """A server of the protocol whose model "py" runs two processors on one device of the runtime
    test plug-in, only one of which can make its Python post-processor; the mark file, the port
    and the URL."""
    modules = plugin_modules(tmp_path)
    device_type = "STRERR%d" % os.getpid()
    package = tmp_path / "zoo" / "py"
    package.mkdir(parents=True)
    mark = tmp_path / "mark"
    (package / "post.py").write_text(ONE_POST_PROCESSOR % str(mark))
    (package / "py.json").write_text(json.dumps({
        "ConfigVersion": 8, "Checksum": "c-py",
        "MODEL_PARAMETERS": [{"ModelPath": "m1.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": "post.py"}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": "T4Z", "ThreadPackSize": 2}],
    }))
    port = free_port()
    env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4Z/%s/1" % device_type)
    env["PYTHONPATH"] = os.pathsep.join([str(modules), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(tmp_path / "zoo"), request.param],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(proc.stdout.readline, 30, "server child start")
        assert line.strip() == "started", line + proc.stderr.read()
        yield mark, ("http://" if request.param == "http" else "") + "127.0.0.1:%d" % port
        proc.communicate("stop\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        for suffix in ("", "_lock"):
            Path("/dev/shm/kx_mutex_%s_0%s" % (device_type, suffix)).unlink(missing_ok=True)


def test_stop_run_raises_the_failure_once_after_every_result(server):
    mark, url = server
    got = []
    m = Brellin.AIModelAsync(url, "py", inference_timeout_ms=60000)
    m.observe_output_stream(lambda result, info: got.append([result, info]))
    m.start_run()
    for i in range(11):
        m.predict(bytes([i, 10]), str(i))
    with pytest.raises(RuntimeError, match="ValueError: one post-processor only"):
        bounded(m.stop_run, 90, "stop_run")
    assert got == [[{"sum": i + 10}, str(i)] for i in range(11)]
    m.stop_run()  # raised once: the session went with it
    # A new run, a new stream: its two processors both fail now, and __exit__ drops the failure.
    mark.unlink()
    with m:
        m.predict(bytes([1, 2]), "again")
    assert got[-1] == [{"sum": 3}, "again"]
