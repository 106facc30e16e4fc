"""An owner whose bound method is the result callback of its run or runtime is freed by the cyclic
collector whatever became of that run or runtime: after a frame failed and the end (stop_run,
finish) raised that failure, after a start that was refused (no server, a device that does not
exist), after a callback that raised. Each case runs in a child process with a time-out."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run, free_port

CHILD_TIMEOUT = 240 if SANITIZED else 60
OWNERS = 20

# argv: kind ("runtime", "tcp", "http"), what goes wrong ("failed-end", "refused-start",
# "raising-callback"), the server URL, owners. Each owner starts a run or runtime, posts one frame
# and ends it; then it is dropped and the collector runs. Prints how many calls raised, how many
# results were delivered and how many owners were freed.
CHILD = r"""
import gc, json, sys, time, weakref
import Brellin, Zentrik

kind, how, url, owners = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
device = {"DeviceType": "DUMMY"}
if how == "failed-end":
    device["SimulateFail"] = 1
elif how == "refused-start":
    device["DeviceType"] = "NO_SUCH_DEVICE"
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [device], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
MODEL = "fail" if how == "failed-end" else "one"
sys.unraisablehook = lambda report: None  # the raising callback's reports


class Owner:
    def __init__(self):
        self.got = []
        if kind == "runtime":
            self.obj = Zentrik.AsyncRuntime(PARAMS, self.on_result, frame_queue_depth=4)
            self.start, self.end = lambda: None, self.obj.finish
        else:
            self.obj = Brellin.AIModelAsync(url, MODEL, frame_queue_depth=4, connection_timeout_ms=2000)
            self.obj.observe_output_stream(self.on_result)
            self.start, self.end = self.obj.start_run, self.obj.stop_run

    def on_result(self, result, *rest):
        self.got.append(result)
        if how == "raising-callback":
            raise ValueError("from the callback")

    def use(self):
        self.start()
        self.obj.predict(b'{"n": 1}', "1")
        self.end()


raised, delivered, refs = 0, 0, []
for _ in range(owners):
    owner = Owner()
    try:
        owner.use()
    except RuntimeError:
        raised += 1
    delivered += len(owner.got)
    refs.append(weakref.ref(owner))
    del owner
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    gc.collect()
    if all(ref() is None for ref in refs):
        break
    time.sleep(0.05)
print(json.dumps({"raised": raised, "delivered": delivered, "freed": sum(ref() is None for ref in refs)}), flush=True)
"""


@pytest.mark.parametrize("kind", ["runtime", "tcp", "http"])
@pytest.mark.parametrize("how", ["failed-end", "refused-start", "raising-callback"])
def test_an_owner_is_collected_whatever_became_of_its_run(servers, kind, how):
    url = servers.get(kind, "")
    if how == "refused-start" and kind != "runtime":
        # Nothing listens there.
        url = ("http://127.0.0.1:%d" if kind == "http" else "127.0.0.1:%d") % free_port()
    done = child_run(CHILD, [kind, how, url, OWNERS], CHILD_TIMEOUT, "%s owners, %s" % (kind, how))
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["raised"] == (0 if how == "raising-callback" else OWNERS), got
    if how == "raising-callback":
        assert got["delivered"] == OWNERS, got
    assert got["freed"] == OWNERS, got
