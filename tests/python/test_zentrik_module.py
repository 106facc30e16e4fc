"""Module Zentrik: its surface and the service functions check_error, system_info, trace_manage."""
import re

import pytest

import Zentrik

TRACE_GROUPS = {
    "CoreTaskServerAsio", "CoreTaskServerHttp", "CoreServerStatusReporter", "CoreModelZoo", "LegacyTrace",
    "CoreAgentCache", "CoreRuntime", "CoreDataStreamSocket", "CoreDataStreamOrdered", "CoreResourceAllocator",
    "CorePipelineProcessorKXFrame", "CorePipelineProcessorDummy", "CoreProcessorHelper", "CoreTaskRunner",
    "PythonPostprocess", "DetectionPostprocess", "ImagePreprocess",
}


@pytest.mark.parametrize("name, doc", [
    ("check_error", "Check given inference response for run-time errors"),
    ("system_info", "Return host system information dictionary"),
    ("trace_manage", "Tracing facility management"),
    ("AsyncRuntime.set_callback", "Attach callback to model output"),
    ("AsyncRuntime.predict", "Schedule model prediction on a byte array"),
    ("AsyncRuntime.params", "Get model parameters collection"),
    ("AsyncRuntime.get_outstanding_results_count", "Get the number of outstanding inference results posted so far"),
    ("AsyncRuntime.finish", "Finalize all outstanding predictions"),
])
def test_docstrings(name, doc):
    obj = Zentrik
    for part in name.split("."):
        obj = getattr(obj, part)
    assert doc in obj.__doc__


@pytest.mark.parametrize("make", [
    lambda: Zentrik.AsyncRuntime('{"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}]}', None),
    lambda: Zentrik.Server(),
], ids=["AsyncRuntime", "Server"])
def test_exit_takes_type_value_and_traceback(make):
    obj = make()
    assert re.search(r"__exit__\(self: \S+, type: object, value: object, traceback: object\) -> None",
                     type(obj).__exit__.__doc__)
    assert obj.__exit__(type=None, value=None, traceback=None) is None
    assert obj.__exit__(KeyError, KeyError("k"), traceback=None) is None  # never suppresses
    with pytest.raises(TypeError):
        obj.__exit__(None, None)


def test_public_names():
    public = {n for n in dir(Zentrik) if not n.startswith("_")}
    assert public == {"check_error", "system_info", "trace_manage", "ModelParams", "AsyncRuntime", "Server"}
    for cls in (Zentrik.ModelParams, Zentrik.AsyncRuntime, Zentrik.Server):
        assert isinstance(cls, type)


@pytest.mark.parametrize("result, text", [
    ({"success": False}, "Unspecified error"),
    ({"success": False, "msg": 5}, "Unspecified error"),
    ({"success": False, "msg": "x"}, "x"),
    ({"msg": "x", "success": False}, "x"),
    ({"success": 0}, ""),
    ({"success": True, "msg": "x"}, ""),
    ({}, ""),
    # a key that was not UTF-8 and kept its bad bytes as escapes
    ({"a\udcff": 1, "success": False, "msg": "x"}, "x"),
    ({"a\udcff": 1}, ""),
    ([], ""),
    ("success", ""),
    (None, ""),
])
def test_check_error(result, text):
    assert Zentrik.check_error(result) == text


def test_check_error_takes_subclasses():
    class D(dict):
        pass

    class S(str):
        pass

    assert Zentrik.check_error(D(success=False, msg=S("sub"))) == "sub"


def test_functions_take_positional_arguments_only():
    with pytest.raises(TypeError):
        Zentrik.check_error(obj={})
    with pytest.raises(TypeError):
        Zentrik.trace_manage(request={})
    with pytest.raises(TypeError):
        Zentrik.check_error()


def test_system_info_without_plugins():
    assert Zentrik.system_info() == {
        "Devices": {"DUMMY/DUMMY": [{"@Index": 0}, {"@Index": 1}, {"@Index": 2}]}, "Software Version": "0.10.0"}


def test_trace_manage():
    groups = Zentrik.trace_manage({"config_get": True})["config_get"]
    assert set(groups) == TRACE_GROUPS
    assert len(groups) == 17
    assert Zentrik.trace_manage([]) is None
    assert Zentrik.trace_manage({}) is None
