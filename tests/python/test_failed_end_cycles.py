"""An owner whose bound method is the result callback of its run or runtime, after a frame failed and
the end (stop_run, finish) raised that failure: dropped, the owner is freed by the cyclic collector
as one whose end went well is. Each case runs in a child process with a time-out."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 240 if SANITIZED else 60
OWNERS = 20

# argv: kind ("runtime", "tcp", "http"), the server URL, owners. Each owner posts one frame to a
# model that fails every frame and ends its run or runtime, which raises; then it is dropped and
# the collector runs. Prints how many ends raised and how many owners were freed.
CHILD = r"""
import gc, json, sys, time, weakref
import Brellin, Zentrik

kind, url, owners = sys.argv[1], sys.argv[2], int(sys.argv[3])
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateFail": 1}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


class Owner:
    def __init__(self):
        self.got = []
        if kind == "runtime":
            self.obj = Zentrik.AsyncRuntime(PARAMS, self.on_result, frame_queue_depth=4)
            self.end = self.obj.finish
        else:
            self.obj = Brellin.AIModelAsync(url, "fail", frame_queue_depth=4)
            self.obj.observe_output_stream(self.on_result)
            self.obj.start_run()
            self.end = self.obj.stop_run

    def on_result(self, result, *rest):
        self.got.append(result)


raised, delivered, refs = 0, 0, []
for _ in range(owners):
    owner = Owner()
    owner.obj.predict(b'{"n": 1}', "1")
    try:
        owner.end()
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
def test_an_owner_whose_end_raised_is_collected(servers, kind):
    done = child_run(CHILD, [kind, servers.get(kind, ""), OWNERS], CHILD_TIMEOUT, "%s owners after a failed end" % kind)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["raised"] == OWNERS, got
    assert got["freed"] == OWNERS, got
