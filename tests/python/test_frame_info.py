"""The frame information given to predict comes back to the callback as a str: a str, or bytes
holding UTF-8 text, is taken; bytes that are not UTF-8, or another object, are refused at once and
nothing is posted, for a runtime and for runs over TCP and HTTP."""
import json
import sys

import pytest

Zentrik = pytest.importorskip("Zentrik")
Brellin = pytest.importorskip("Brellin")

PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_value))
    return reports


def posting(kind, servers, got):
    """(post, end) of a runtime or a run whose callback appends (result, info) to `got`."""
    if kind == "runtime":
        rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append((result, info)))
        return rt.predict, lambda: rt.__exit__(None, None, None)
    m = Brellin.AIModelAsync(servers[kind], "one")
    m.observe_output_stream(lambda result, info: got.append((result, info)))
    m.start_run()
    return m.predict, lambda: m.__exit__(None, None, None)


@pytest.mark.parametrize("kind", ["runtime", "tcp", "http"])
def test_frame_info_comes_back_as_a_str_or_is_refused(servers, unraisable, kind):
    got = []
    post, end = posting(kind, servers, got)
    accepted = [("text", "text"), ("bytes", b"caf\xc3\xa9"), ("empty", "")]
    refused = [(b"\xff\xfe", ValueError, "not UTF-8"), (bytearray(b"\xc3"), ValueError, "not UTF-8"),
               (7, TypeError, "str"), (None, TypeError, "str"),
               ("\udc80", ValueError, "UTF-8")]  # a lone surrogate: a str with no UTF-8 form
    try:
        for n, (name, info) in enumerate(accepted):
            post(json.dumps({"n": n}).encode(), info)
        for info, error, text in refused:
            with pytest.raises(error, match=text):
                post(b'{"n": -1}', info)
    finally:
        end()
    assert got == [({"n": 0}, "text"), ({"n": 1}, "caf\u00e9"), ({"n": 2}, "")]
    assert unraisable == []
