"""AsyncRuntime of module Zentrik over the simulated DUMMY devices (frames are JSON texts that come
back as results) and over the runtime test plug-in's echo agent."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from server_support import ONE_POST_PROCESSOR, device_type_unlink, plugin_post_params

import Zentrik

ZENTRIK_FILE = Path(Zentrik.__file__)
PLUGIN = ZENTRIK_FILE.parent.parent / "tests" / "plugins" / "kx_runtime_test_plugin.kxp"
CHILD_TIMEOUT = 60


def params(device=None, top=None):
    p = {"ConfigVersion": 8, "DEVICE": [dict({"DeviceType": "DUMMY"}, **(device or {}))],
         "MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]}
    p.update(top or {})
    return json.dumps(p)


class Collector:
    """A callback keeping (result, frame_info, context) of every call."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, result, frame_info, context):
        with self.lock:
            self.calls.append((result, frame_info, context))

    def results(self):
        return [c[0] for c in self.calls]


def run_child(code, env=None, timeout=CHILD_TIMEOUT):
    """Runs `code` in a fresh interpreter that imports the built module; returns the process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def test_conversion_of_a_result():
    got = Collector()
    frame = b'{"a":1.0,"b":1.5,"c":18446744073709551615,"d":1152921504606846976,"e":[true,null,"s"]}'
    with Zentrik.AsyncRuntime(params(), got) as rt:
        rt.predict(frame, "f")
    result = got.results()[0]
    assert result == {"a": 1, "b": 1.5, "c": 18446744073709551615, "d": 2**60, "e": [True, None, "s"]}
    assert type(result["a"]) is int and type(result["b"]) is float
    assert list(result) == ["a", "b", "c", "d", "e"]


def test_predict_without_callback_creates_nothing():
    rt = Zentrik.AsyncRuntime(params(), None)
    with pytest.raises(RuntimeError, match="predict: result callback is not set"):
        rt.predict(b"1", "")
    assert rt.get_outstanding_results_count() == 0
    rt.finish()
    rt.finish(True)


@pytest.mark.parametrize("frame", [bytearray(b"1"), memoryview(b"1"), "1", None, [b"1", "2"], (b"1", 2)])
def test_frames_other_than_bytes_are_refused(frame):
    rt = Zentrik.AsyncRuntime(params(), Collector())
    with pytest.raises(RuntimeError, match="pybytes2Tensor: input argument should be bytes array"):
        rt.predict(frame, "")


def test_frames_arrive_in_order_with_frame_info_and_context():
    got = Collector()
    context = object()
    rt = Zentrik.AsyncRuntime(params(), got, frame_queue_depth=8, context=context)
    assert rt.get_outstanding_results_count() == 0
    for k in range(1000):
        rt.predict(b'{"i":%d}' % k, "info%d" % k)
    rt.finish()
    assert [c[0]["i"] for c in got.calls] == list(range(1000))
    assert [c[1] for c in got.calls] == ["info%d" % k for k in range(1000)]
    assert all(c[2] is context for c in got.calls)
    assert rt.get_outstanding_results_count() == 0


def test_two_inputs_per_frame():
    got = Collector()
    with Zentrik.AsyncRuntime(params(top={"PRE_PROCESS": [{}, {}]}), got) as rt:
        rt.predict([b"[1]", b'{"x":2}'], "a")
        rt.predict((b"3", b"4"), "b")
    assert got.results() == [[[1], {"x": 2}], [3, 4]]


def test_frames_of_another_tensor_count_are_refused_and_the_runtime_goes_on():
    """In a child: a frame accepted with the wrong count would hold the with-exit for good."""
    code = """
        import json, Zentrik
        out = []
        for inputs, frame in ((1, []), (1, [b"1", b"2"]), (2, b"1"), (2, [b"1"]), (2, (b"1", b"2", b"3"))):
            cfg = json.loads(%r)
            cfg["PRE_PROCESS"] = [{}] * inputs
            got = []
            with Zentrik.AsyncRuntime(json.dumps(cfg), lambda r, i, c: got.append([r, i])) as rt:
                try:
                    rt.predict(frame, "refused")
                    error = None
                except RuntimeError as e:
                    error = str(e)
                outstanding = rt.get_outstanding_results_count()
                rt.predict([b"7"] * inputs, "taken")
            out.append({"error": error, "outstanding": outstanding, "got": got})
        print(json.dumps(out))
    """ % params()
    done = run_child(code, timeout=30)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    for (inputs, tensors), case in zip([(1, 0), (1, 2), (2, 1), (2, 1), (2, 3)], out):
        assert case["error"] is not None, case
        assert "predict: frame holds %d tensors, model 'm1' takes %d inputs" % (tensors, inputs) in case["error"]
        assert case["outstanding"] == 0
        assert case["got"] == [[7 if inputs == 1 else [7, 7], "taken"]]


def test_a_raising_callback_does_not_stop_later_results_and_is_reported(monkeypatch):
    seen, reported = [], []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def callback(result, frame_info, context):
        seen.append(result["i"])
        if result["i"] == 10:
            raise ValueError("callback failure")

    with Zentrik.AsyncRuntime(params(), callback) as rt:
        for k in range(1000):
            rt.predict(b'{"i":%d}' % k, "")
    assert seen == list(range(1000))
    assert [(type(u.exc_value), str(u.exc_value)) for u in reported] == [(ValueError, "callback failure")]


def test_set_callback_takes_effect_for_later_results():
    first, second = Collector(), Collector()
    rt = Zentrik.AsyncRuntime(params(), first)
    rt.predict(b"1", "")
    rt.finish()
    rt.set_callback(second)
    rt.predict(b"2", "")
    rt.finish()
    assert first.results() == [1] and second.results() == [2]
    rt.set_callback(None)
    with pytest.raises(RuntimeError, match="predict: result callback is not set"):
        rt.predict(b"3", "")


def test_failed_frame_makes_finish_raise():
    got = Collector()
    rt = Zentrik.AsyncRuntime(params(device={"SimulateFail": 1}), got)
    rt.predict(b"1", "")
    with pytest.raises(RuntimeError, match="Simulated error"):
        rt.finish()
    assert got.results()[0]["success"] is False
    assert Zentrik.check_error(got.results()[0]).startswith("[ERROR]")
    # The failed core runtime is gone: finish does nothing more.
    rt.finish()
    assert rt.get_outstanding_results_count() == 0


def test_finish_with_abort_reports_a_recorded_error_without_waiting():
    rt = Zentrik.AsyncRuntime(params(device={"SimulateTime_ms": 20}), Collector())
    rt.predict(b"1", "")
    rt.finish(True)
    rt.finish()
    bad = Zentrik.AsyncRuntime(params(device={"SimulateFail": 1}), Collector())
    bad.predict(b"1", "")
    deadline = time.monotonic() + 10
    while bad.get_outstanding_results_count() and time.monotonic() < deadline:
        time.sleep(0.01)
    with pytest.raises(RuntimeError, match="Simulated error"):
        bad.finish(True)


def test_with_block_ends_with_nothing_outstanding_and_allows_more():
    got = Collector()
    with Zentrik.AsyncRuntime(params(device={"SimulateTime_ms": 2}), got) as rt:
        for k in range(20):
            rt.predict(b"%d" % k, "")
    assert rt.get_outstanding_results_count() == 0
    assert got.results() == list(range(20))
    rt.predict(b"20", "")
    rt.finish()
    assert got.results()[-1] == 20


def test_with_block_keeps_the_blocks_exception():
    with pytest.raises(KeyError):
        with Zentrik.AsyncRuntime(params(device={"SimulateFail": 1}), Collector()) as rt:
            rt.predict(b"1", "")
            raise KeyError("mine")


def test_changed_parameters_give_a_new_core_runtime():
    got = Collector()
    rt = Zentrik.AsyncRuntime(params(), got)
    rt.predict(b"1", "")
    rt.finish()
    assert rt.params.SimulateParams is False
    rt.params.SimulateParams = True
    rt.predict(b"2", "")
    rt.finish()
    assert got.results()[0] == 1
    assert got.results()[1]["DEVICE"][0]["SimulateParams"] is True
    # The property refers to the object's own collection and keeps its owner alive.
    p = Zentrik.AsyncRuntime(params(), got).params
    assert p.DeviceType == "DUMMY"


@pytest.mark.parametrize("kwargs", [{"inference_timeout_ms": -1}, {"frame_queue_depth": "8"},
                                    {"callback": 5}, {"frame_queue_depth": 1.5}])
def test_bad_arguments_are_type_errors(kwargs):
    args = dict({"json_cfg": params(), "callback": Collector()}, **kwargs)
    with pytest.raises(TypeError):
        Zentrik.AsyncRuntime(**args)


def test_bad_parameter_json_raises():
    with pytest.raises(RuntimeError):
        Zentrik.AsyncRuntime("{not json", Collector())


@pytest.mark.parametrize("depth", [-1, 0, 1])
def test_queue_depths(depth):
    got = Collector()
    with Zentrik.AsyncRuntime(params(), got, frame_queue_depth=depth) as rt:
        for k in range(50):
            rt.predict(b"%d" % k, "")
    assert got.results() == list(range(50))


def test_full_queue_times_out():
    rt = Zentrik.AsyncRuntime(params(device={"SimulateTime_ms": 300}), Collector(), frame_queue_depth=2,
                              inference_timeout_ms=50)
    rt.predict(b"1", "")
    rt.predict(b"2", "")
    with pytest.raises(RuntimeError, match="Timeout waiting for space in inference queue"):
        rt.predict(b"3", "")


def test_callback_may_post_more_frames():
    got = Collector()

    def callback(result, frame_info, holder):
        got(result, frame_info, None)
        if result < 5:
            holder[0].predict(b"%d" % (result + 1), "")

    holder = []
    rt = Zentrik.AsyncRuntime(params(), callback, context=holder)
    holder.append(rt)
    rt.predict(b"0", "")
    deadline = time.monotonic() + 10
    while len(got.calls) < 6 and time.monotonic() < deadline:
        time.sleep(0.01)
    rt.finish()
    holder.clear()
    assert got.results() == [0, 1, 2, 3, 4, 5]


@pytest.fixture
def echo_folder(tmp_path):
    """A folder holding a copy of Zentrik and the runtime test plug-in beside it."""
    folder = tmp_path / "echo"
    folder.mkdir()
    shutil.copy2(ZENTRIK_FILE, folder / ZENTRIK_FILE.name)
    shutil.copy2(PLUGIN, folder / "t4z.kxp")
    return folder


@pytest.fixture
def echo_type():
    name = "KXA%d" % os.getpid()
    yield name
    device_type_unlink(name)


@pytest.mark.parametrize("raw_type, data, dtype", [
    ("KX_UINT8", bytes([1, 2, 3, 4]), np.uint8),
    ("KX_FLT", np.array([1.5, -2, 3, 4], np.float32).tobytes(), np.float32),
])
def test_echo_agent_tensor_results_are_numpy_arrays(echo_folder, echo_type, raw_type, data, dtype):
    p = {"ConfigVersion": 8,
         "MODEL_PARAMETERS": [{"ModelPath": "/models/echo", "ModelInputN": 1, "ModelInputH": 1,
                               "ModelInputW": 2, "ModelInputC": 2}],
         "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": raw_type, "InputQuantEn": raw_type == "KX_UINT8"}],
         "POST_PROCESS": [{"OutputPostprocessType": "None", "PostProcessorInputs": [0]}],
         "DEVICE": [{"DeviceType": echo_type, "RuntimeAgent": "T4Z"}]}
    code = """
        import pickle, sys
        sys.path.insert(0, %r)
        import Zentrik
        out = []
        with Zentrik.AsyncRuntime(%r, lambda r, i, c: out.append(r)) as rt:
            rt.predict(%r, "")
        sys.stdout.buffer.write(pickle.dumps(out))
    """ % (str(echo_folder), json.dumps(p), data)
    full_env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4Z/%s/1" % echo_type)
    full_env.pop("PYTHONPATH", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr.decode()
    import pickle
    out = pickle.loads(done.stdout)
    tensor = out[0][0]
    assert tensor["type"] == raw_type
    assert isinstance(tensor["data"], np.ndarray)
    assert tensor["data"].dtype == dtype and tensor["data"].shape == (1, 1, 2, 2)
    assert tensor["data"].tobytes() == data




def test_a_processor_whose_post_processor_cannot_be_made_fails_finish_after_every_result(tmp_path, echo_folder,
                                                                                          echo_type):
    """Two processors on one device, the second one's Python post-processor raises as it is made:
    the first answers every frame in order, and finish() raises the second one's error."""
    post = tmp_path / "post.py"
    post.write_text(ONE_POST_PROCESSOR % str(tmp_path / "mark"))
    p = plugin_post_params("/models/m1.bin", post, echo_type, "T4Z", DEVICE=[
        {"DeviceType": echo_type, "RuntimeAgent": "T4Z", "ThreadPackSize": 2}])
    code = """
        import json, sys
        sys.path.insert(0, %r)
        import Zentrik
        got = []
        rt = Zentrik.AsyncRuntime(%r, lambda r, i, c: got.append([r, i]))
        for i in range(11):
            rt.predict(bytes([i, 10]), str(i))
        try:
            rt.finish()
            finish = "returned"
        except RuntimeError as e:
            finish = str(e)
        print(json.dumps([got, finish]))
    """ % (str(echo_folder), json.dumps(p))
    done = run_child(code, env={"KX_TEST_PLUGIN_TYPES": "T4Z/%s/1" % echo_type})
    assert done.returncode == 0, done.stderr
    got, finish = json.loads(done.stdout)
    assert got == [[{"sum": i + 10}, str(i)] for i in range(11)]
    assert "ValueError: one post-processor only" in finish, finish


@pytest.mark.parametrize("pre_process", [[], None])
@pytest.mark.parametrize("echo", [False, True], ids=["simulated", "frame-processor"])
def test_a_model_without_inputs_reports_its_error_and_ends(echo_folder, echo_type, pre_process, echo):
    """In a child: a cycle without inputs would never end."""
    device = {"DeviceType": echo_type, "RuntimeAgent": "T4Z"} if echo else {"DeviceType": "DUMMY"}
    p = {"ConfigVersion": 8, "MODEL_PARAMETERS": [{"ModelPath": "/models/m1"}], "PRE_PROCESS": pre_process,
         "DEVICE": [device]}
    code = """
        import json, sys, time
        sys.path.insert(0, %r)
        import Zentrik
        got = []
        with Zentrik.AsyncRuntime(%r, lambda r, i, c: got.append([r, i])) as rt:
            rt.predict([], "only")
            end = time.monotonic() + 10
            while not got and time.monotonic() < end:
                time.sleep(0.01)
        print(json.dumps(got))
    """ % (str(echo_folder), json.dumps(p))
    done = run_child(code, env={"KX_TEST_PLUGIN_TYPES": "T4Z/%s/1" % echo_type}, timeout=30)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert len(got) == 1 and got[0][1] == "only", got
    assert got[0][0]["success"] is False and "Model 'm1' has no inputs" in got[0][0]["msg"]


def test_refused_first_frame_on_an_unusable_device_mask_is_deleted_promptly():
    code = """
        import json, time, Zentrik
        rt = Zentrik.AsyncRuntime(%r, lambda r, i, c: None)
        try:
            rt.predict(bytearray(b"1"), "")
        except RuntimeError as e:
            assert "pybytes2Tensor" in str(e)
        start = time.monotonic()
        del rt
        print(time.monotonic() - start)
    """ % params(device={"DeviceMask": 8})
    done = run_child(code, timeout=20)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 1.0


def test_exit_without_finish_while_frames_are_in_flight():
    code = """
        import Zentrik
        got = []
        rt = Zentrik.AsyncRuntime(%r, lambda r, i, c: got.append(r), frame_queue_depth=32)
        for k in range(20):
            rt.predict(b"%%d" %% k, "")
        print("posted", flush=True)
    """ % params(device={"SimulateTime_ms": 50})
    done = run_child(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "posted\n"
    assert done.stderr == ""


def test_cloud_model_name_is_fetched_through_the_cloud_zoo(monkeypatch):
    from cloud_standin import CloudStandin

    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    cloud = {"ConfigVersion": 8, "Checksum": "c1",
             "DEVICE": [{"DeviceType": "DUMMY", "RuntimeAgent": "DUMMY", "SimulateParams": True}],
             "MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]}
    with CloudStandin() as standin:
        standin.model_set("org/zoo/m1", [{"name": "m1.json", "data": json.dumps(cloud)},
                                         {"name": "m1.bin", "data": "weights"}])
        cfg = json.dumps({"ConfigVersion": 8, "CloudModelName": "org/zoo/m1", "CloudURL": standin.url})
        # The core runtime is created with the interpreter lock held: the stand-in serves from this
        # process, the runtime runs in a child.
        done = run_child("""
            import json, Zentrik
            got = []
            with Zentrik.AsyncRuntime(%r, lambda r, i, c: got.append(r)) as rt:
                rt.predict(b"1", "")
            print(json.dumps(got))
        """ % cfg)
        assert done.returncode == 0, done.stderr
        assert "download" in [r["kind"] for r in standin.requests()]
    result = json.loads(done.stdout)[0]
    assert result["CloudModelName"] == "org/zoo/m1"
    assert result["Checksum"] == "c1"
    assert result["DEVICE"][0]["SimulateParams"] is True
