"""Helpers for the AI-server tests: model packages on the simulated DUMMY devices, a server of
module Zentrik on a free port, and bounded waits."""
import contextlib
import json
import socket
import threading
import time


def free_port():
    """A TCP port free on 127.0.0.1 at the time of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def model(folder, name, device=None, inputs=1, **top):
    """Writes the package folder/name/name.json of a DUMMY model (its frames echoed back as
    JSON); `device` adds DEVICE keys ("SimulateTime_ms", "DeviceMask", ...), `top` top-level keys."""
    params = {"ConfigVersion": 8, "Checksum": "c1",
              "DEVICE": [dict({"DeviceType": "DUMMY", "ThreadPackSize": 1}, **(device or {}))],
              "MODEL_PARAMETERS": [{"ModelPath": name + ".bin", "ModelInputW": 1, "ModelInputH": 1,
                                    "ModelInputC": 1, "ModelInputN": 1}]}
    if inputs > 1:
        params["PRE_PROCESS"] = [{} for _ in range(inputs)]
    params.update(top)
    path = folder / name / (name + ".json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(params))
    return params


def bounded(fn, timeout, what="call"):
    """Runs fn on a thread of its own; its result, or a failed assertion when it takes longer."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "%s did not end within %s s" % (what, timeout)
    if "error" in out:
        raise out["error"]
    return out.get("value")


@contextlib.contextmanager
def running_server(zoo, protocol, port=None):
    """A started Zentrik.Server on `port` (a free one by default) serving the zoo folder; stopped
    with a bounded wait at the end. Yields (server, port)."""
    import Zentrik
    port = port or free_port()
    server = Zentrik.Server(port, str(zoo), protocol)
    bounded(server.start, 10, "Server.start")
    try:
        assert server.is_running()
        yield server, port
    finally:
        bounded(lambda: server.stop(), 30, "Server.stop")


def wait_until(predicate, timeout, step=0.01):
    """Polls predicate until it is true or timeout seconds passed; its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)
