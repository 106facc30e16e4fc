"""AsyncRuntime.set_callback made on one thread while another is in the runtime's first predict
(which makes the core runtime): the new callback holds from then on, every frame posted after both
calls returned goes to it. Many fresh runtimes, each with both calls started together, in a child
process with a time-out."""
import json
import os

from server_support import SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 240 if SANITIZED else 90
TRIALS = int(os.environ.get("KX_SWAP_TRIALS", "250"))
LATER = 3

# argv: trials, frames posted after both calls. Prints the trials whose later frames went elsewhere
# than to the new callback, or whose frames were not each delivered once.
CHILD = r"""
import json, sys, threading
import Zentrik

trials, later = int(sys.argv[1]), int(sys.argv[2])
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
wrong = []
for trial in range(trials):
    old, new = [], []
    rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: old.append(info), frame_queue_depth=8)
    both = threading.Barrier(2)

    def swap():
        both.wait(10)
        rt.set_callback(lambda result, info, context: new.append(info))

    swapper = threading.Thread(target=swap)
    swapper.start()
    both.wait(10)
    rt.predict(b'{"n": 0}', "0")  # the first: the frame may go to either callback
    swapper.join(10)
    for i in range(1, later + 1):
        rt.predict(json.dumps({"n": i}).encode(), str(i))
    rt.finish()
    if [i for i in old if i != "0"] or sorted(old + new) != [str(i) for i in range(later + 1)]:
        wrong.append({"trial": trial, "old": old, "new": new})
print(json.dumps({"wrong": len(wrong), "first": wrong[:3]}), flush=True)
"""


def test_a_callback_set_during_the_first_predict_takes_every_later_frame():
    done = child_run(CHILD, [TRIALS, LATER], CHILD_TIMEOUT, "set_callback during the first predict")
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["wrong"] == 0, "%d of %d trials lost the new callback, e.g. %s" % (got["wrong"], TRIALS, got["first"])
