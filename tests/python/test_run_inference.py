"""Whole processing cycles on the simulated DUMMY devices through kxprobe.run_inference: file
frames in, the task runner's results (or its first error) out."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from server_support import device_type_unlink, plugin_post_params

kxprobe = pytest.importorskip("kxprobe")



def location(file):
    """A source location "file: line [function]" of the given file, any line."""
    return re.escape(file) + r": \d+ \[[\w:~]+\]"


def params(device=None, top=None, inputs=None):
    p = {"ConfigVersion": 8, "DEVICE": [dict({"DeviceType": "DUMMY"}, **(device or {}))],
         "MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]}
    if inputs is not None:
        p["PRE_PROCESS"] = [{} for _ in range(inputs)]
    p.update(top or {})
    return json.dumps(p)


@pytest.fixture
def files(tmp_path):
    """Writes frame files from (name, text) pairs; returns their paths in order."""
    def make(*contents):
        paths = []
        for i, text in enumerate(contents):
            path = tmp_path / f"frame{i}.json"
            path.write_text(text)
            paths.append(str(path))
        return paths
    return make


# Runs one cycle and prints "ok" or the error; with --wait first, only once a line comes on
# its input (after it printed "ready").
CHILD = textwrap.dedent("""
    import sys, kxprobe
    if sys.argv[1] == "--wait":
        print("ready", flush=True)
        sys.stdin.readline()
        del sys.argv[1]
    try:
        kxprobe.run_inference(sys.argv[1], sys.argv[2:], 1)
        print("ok")
    except RuntimeError as e:
        print(str(e))
""")


def run(p, paths, threads=2):
    return kxprobe.run_inference(p, paths, threads)


def error_of(p, paths, threads=2):
    with pytest.raises(RuntimeError) as e:
        run(p, paths, threads)
    return str(e.value)


def test_results_echo_the_frames_in_order(files):
    assert run(params(), files("[1, 2]", '{"x": 1}')) == [[1, 2], {"x": 1}]
    # Two inputs per frame: frame 0 gets a and b; c starts a frame the input cannot complete.
    assert run(params(inputs=2), files("[1, 2]", '{"x": 1}', "3")) == [[[1, 2], {"x": 1}]]
    many = [str(i) for i in range(12)]
    assert run(params(), files(*many), threads=3) == list(range(12))


def test_simulated_parameters_come_back_as_the_result(files):
    result = run(params(device={"SimulateParams": True}), files("1"))
    assert result[0]["MODEL_PARAMETERS"] == [{"ModelPath": "m1.bin"}]


@pytest.mark.parametrize("fail, head, tail", [
    (1, "[ERROR]Operation failed\nKX Core: error detected during inference. Error text:\n"
        ": [ERROR]Functionality is not implemented\nSimulated error\n", None),
    (2, None, "[CRITICAL]Functionality is not implemented\nSimulated critical error\n"),
])
def test_simulated_failures_raise_with_the_model_named(files, fail, head, tail):
    text = error_of(params(device={"SimulateFail": fail}), files("[1, 2]", '{"x": 1}'))
    if head:
        assert text.startswith(head)
        assert re.search("Simulated error\n" + location("kx_pipeline_processor_dummy.cpp") + "\n", text)
    if tail:
        assert tail in text
    assert "\nWhen running model 'm1'\n" in text


def test_a_frame_that_is_not_json_fails_with_the_parser_text(files):
    text = error_of(params(), files("[1, 2", ""))
    assert "[json.exception.parse_error.101] parse error" in text


@pytest.mark.parametrize("device, message", [
    ({"DeviceMask": 8}, "Requested inference device mask 0 does not refer to any device found in the system"),
    ({"DeviceType": "XPU"}, "Requested inference device type 'XPU' for runtime agent 'Default' is unrecognized"),
    ({"MinDeviceCount": 0}, "Requested inference device mask 7 does not refer to any device found in the system"),
    ({"ThreadPackSize": 0}, "Requested inference device mask 7 does not refer to any device found in the system"),
    ({"MinDeviceCount": 4}, "Requested inference device mask 7 does not refer to any device found in the system"),
    ({"ThreadPackSize": 65}, "Requested thread pack size 65 exceeds the limit of 64"),
])
def test_set_up_errors_raise_promptly(files, device, message):
    """In a child with a time-out: a set-up error that waited for a frame (10 minutes each) would
    outlast it, whatever the host's speed."""
    device = dict(device, SimulateTime_ms=600000)
    done = subprocess.run([sys.executable, "-c", CHILD, params(device=device), *files("1", "2")],
                          stdout=subprocess.PIPE, text=True, timeout=120)
    text = done.stdout
    assert message in text
    assert "When running model 'm1'" in text
    assert re.search(re.escape(message) + "\n" + location("kx_task_runner.cpp") + "\n", text)


def test_abort_raises_instead_of_returning_nothing(files):
    text = error_of(params(device={"SimulateAbort": True}), files("1", "2"))
    assert "Processing cycle was aborted before every frame had its result" in text


def test_measured_time_is_embedded_where_a_result_can_hold_it(files):
    result = run(params(top={"MeasureTime": True}), files("[]", "[1, 2]", '{"x": 1}'))
    assert result[1] == [1, 2]
    assert set(result[0][0]) == {"Timing"} and result[0][0]["Timing"]["CoreInferenceDuration_ms"] >= 0
    assert result[2]["x"] == 1 and result[2]["Timing"]["CoreInferenceDuration_ms"] >= 0


def test_three_groups_of_two_answer_every_frame_in_order(files):
    start = time.monotonic()
    result = run(params(device={"SimulateTime_ms": 50}), files(*[str(i) for i in range(6)]), threads=2)
    elapsed = time.monotonic() - start
    assert result == list(range(6))
    # 6 frames of 50 ms on 3 devices: a device runs one frame at a time, so two after one another
    # on each at the least. How much sooner than one device would it is for bench/ to say.
    assert elapsed >= 0.1




def test_a_busy_device_fails_frames_of_another_process(files):
    p = params(device={"DeviceMask": 1, "DeviceTimeout_ms": 0, "SimulateTime_ms": 200})
    paths = files(*[str(i) for i in range(5)])
    # Both start their cycles together, once both are ready, however slowly each one started.
    children = [subprocess.Popen([sys.executable, "-c", CHILD, "--wait", p, *paths], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True) for _ in range(2)]
    outputs = []
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n"
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            outputs.append(child.communicate(timeout=60)[0])
    finally:
        for child in children:
            child.kill()
            child.wait(timeout=60)
    failures = [o for o in outputs if o.strip() != "ok"]
    assert failures, outputs
    for text in failures:
        assert "Fail to lock dummy device group 0x1 during 0 ms" in text


PYTHON_POST_CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import kxprobe
    print(json.dumps(kxprobe.run_inference(sys.argv[2], sys.argv[3:], 2)))
""")


def test_python_post_processor_on_a_plugin_agent_completes(tmp_path):
    """The pipeline threads take the interpreter lock for the post-processor while the caller
    waits in run_inference with it released. The allocator loads the plug-ins beside kxprobe,
    so the child imports a copy of it from a folder holding the runtime test plug-in."""
    build = Path(kxprobe.__file__).resolve().parent.parent
    plugin = build / "tests" / "plugins" / "kx_runtime_test_plugin.kxp"
    if not plugin.exists():
        pytest.skip("runtime test plug-in not built")
    folder = tmp_path / "modules"
    folder.mkdir()
    shutil.copy(kxprobe.__file__, folder)
    shutil.copy(plugin, folder)
    post = tmp_path / "post.py"
    post.write_text(textwrap.dedent("""
        import json

        class PostProcessor:
            def __init__(self, params):
                pass

            def forward(self, arrays, details):
                return json.dumps({"sum": int(arrays[0].sum()), "shape": list(arrays[0].shape)})
    """))
    device_type = f"PYPOST{os.getpid()}"
    p = json.dumps(plugin_post_params("/models/m1.bin", post, device_type, "T4Z"))
    frames = []
    for i in range(4):
        frame = tmp_path / f"frame{i}"
        frame.write_bytes(bytes([i, 10]))
        frames.append(str(frame))
    env = dict(os.environ, KX_TEST_PLUGIN_TYPES=f"T4Z/{device_type}/2")
    try:
        out = subprocess.run([sys.executable, "-c", PYTHON_POST_CHILD, str(folder), p, *frames], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        device_type_unlink(device_type)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [{"sum": i + 10, "shape": [1, 1, 1, 2]} for i in range(4)]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("order", [["a", "x"], ["x", "a", "b"], ["a", "x", "b", "c", "d"]],
                         ids=["last", "first", "between"])
@pytest.mark.parametrize("unreadable", ["missing", "folder"])
def test_an_unreadable_file_raises_its_read_error(tmp_path, files, order, threads, unreadable):
    """Whichever processor reads it and whoever ends last, the read error is raised."""
    bad = tmp_path / "missing" if unreadable == "missing" else tmp_path
    good = iter(files(*['"%s"' % name for name in order if name != "x"]))
    paths = [str(bad) if name == "x" else next(good) for name in order]
    text = error_of(params(), paths, threads)
    assert "\nError reading file %s\n" % bad in text, text
