"""Objects in a reference cycle through their result callback (an owner whose method is the
callback, a closure over the object): the cyclic collector frees them, their runs and runtimes end
as dropping them does (results in flight still arrive) and their threads come back."""
import gc
import json
import os
import weakref

import pytest

from server_support import running_server, wait_until, zoo_write

Zentrik = pytest.importorskip("Zentrik")
Brellin = pytest.importorskip("Brellin")

FRAMES = 4
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 10}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    zoo = zoo_write(tmp_path_factory.mktemp("zoo"))
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web, None: ""}


def threads():
    return len(os.listdir("/proc/self/task"))


def make(kind, url, callback):
    if kind == "runtime":
        rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: callback(result), frame_queue_depth=FRAMES)
        return rt, rt.predict, rt.finish
    m = Brellin.AIModelAsync(url, "one", frame_queue_depth=FRAMES)
    m.observe_output_stream(lambda result, info: callback(result))
    m.start_run()
    return m, m.predict, m.stop_run


class Owner:
    """Holds the object; its bound method is the callback."""

    def __init__(self, kind, url, sink, left_open):
        self.sink = sink
        self.obj, post, end = make(kind, url, self.on_result)
        for i in range(FRAMES):
            post(json.dumps({"n": i}).encode(), str(i))
        if not left_open:
            end()

    def on_result(self, result):
        self.sink.append(result)


def closure_cycle(kind, url, sink, left_open):
    """A closure over the object is its callback."""
    box = []
    obj, post, end = make(kind, url, lambda result: (box, sink.append(result)))
    box.append(obj)
    for i in range(FRAMES):
        post(json.dumps({"n": i}).encode(), str(i))
    if not left_open:
        end()
    return obj


@pytest.mark.parametrize("kind, transport", [("runtime", None), ("run", "tcp"), ("run", "http")])
@pytest.mark.parametrize("pattern", ["owner", "closure"])
@pytest.mark.parametrize("left_open", [False, True], ids=["ended", "left-open"])
@pytest.mark.parametrize("every_allocation", [False, True], ids=["collected", "every-allocation"])
def test_objects_in_a_cycle_are_collected_with_their_threads(servers, kind, transport, pattern, left_open,
                                                             every_allocation):
    url = servers[transport]
    # Threads the process keeps once one object was made and dropped.
    sink = []
    make(kind, url, sink.append)
    gc.collect()
    baseline = threads()
    # Collected where it falls: on this thread or on a result thread, at any allocation.
    threshold = gc.get_threshold()
    if every_allocation:
        gc.set_threshold(1)
    else:
        gc.disable()
    try:
        sinks, refs = [], []
        for _ in range(3):
            sinks.append([])
            made = Owner(kind, url, sinks[-1], left_open) if pattern == "owner" else \
                closure_cycle(kind, url, sinks[-1], left_open)
            refs.append(weakref.ref(made))
            del made
        if not every_allocation:
            assert all(ref() is not None for ref in refs), "a cycle is needed to show the fault"
        if not every_allocation and left_open:
            # The threads start as soon as the modules' keeper gets the interpreter lock; an ended
            # run may have let its own go already (an HTTP stream ended with its run).
            assert wait_until(lambda: threads() > baseline, 10)
        # A finalizer that gives the interpreter lock up lets other threads run; CPython leaves a
        # set that gained a reference meanwhile to its next collection.
        for _ in range(3):
            if gc.collect() and all(ref() is None for ref in refs):
                break
        # An end handed to a thread of its own keeps its object until it is over.
        wait_until(lambda: gc.collect() is not None and all(ref() is None for ref in refs), 10)
    finally:
        gc.set_threshold(*threshold)
        gc.enable()
    assert all(ref() is None for ref in refs)
    # Collecting ends the run or runtime as dropping does: the results in flight arrive.
    assert [sorted(s, key=lambda r: r["n"]) for s in sinks] == [[{"n": i} for i in range(FRAMES)]] * 3
    assert wait_until(lambda: threads() <= baseline, 10), "%d threads, %d before" % (threads(), baseline)
