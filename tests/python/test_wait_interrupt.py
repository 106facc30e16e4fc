"""Ctrl-C while a predict waits for room in a full queue: KeyboardInterrupt leaves the predict and
the frame that waited is not posted, also when the room comes before the wait's next look at the
signals. Each case runs in a child process."""
import json

import pytest

from server_support import SANITIZED, child_end_check, child_run, model_write, running_server

CHILD_TIMEOUT = 120 if SANITIZED else 45
FRAME_MS = 60

# argv: what waits ("runtime", or "run" over the server URL argv[2]). Each round fills the queue
# of depth 1 with frame "<round>-a", then posts "<round>-b" with SIGINT sent that far into its
# wait, well before frame a's result makes room. Prints the rounds interrupted in the wait, those
# whose signal came only after it, and what was delivered.
CHILD = r"""
import json, os, signal, sys, threading
import Zentrik, Brellin

kind, url = sys.argv[1], sys.argv[2]
FRAME_MS = %d
DELAYS_MS = [2, 10, 20, 30, 40, 48]
got, lock = [], threading.Lock()


def deliver(info):
    with lock:
        got.append(info)


if kind == "runtime":
    params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": FRAME_MS}],
                         "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
    obj = Zentrik.AsyncRuntime(params, lambda result, info, context: deliver(info), frame_queue_depth=1)
    post, end = obj.predict, obj.finish
else:
    obj = Brellin.AIModelAsync(url, "tenth", frame_queue_depth=1)
    obj.observe_output_stream(lambda result, info: deliver(info))
    obj.start_run()
    post, end = obj.predict, obj.stop_run
interrupted, late = [], []
for n, delay in enumerate(DELAYS_MS):
    post(b'{"n": 0}', "%%d-a" %% n)
    timer = threading.Timer(delay / 1000.0, os.kill, (os.getpid(), signal.SIGINT))
    returned = False
    try:
        timer.start()
        post(b'{"n": 1}', "%%d-b" %% n)
        returned = True
        timer.join(5)  # a signal that came after the wait (a slow host) lands here
    except KeyboardInterrupt:
        (late if returned else interrupted).append(n)
    timer.join(5)
end()
print(json.dumps({"interrupted": interrupted, "late": late, "got": got}))
""" % FRAME_MS


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    zoo = tmp_path_factory.mktemp("zoo")
    model_write(zoo, "tenth", 1, {"SimulateTime_ms": FRAME_MS})
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}


@pytest.mark.parametrize("kind, transport", [("runtime", None), ("run", "tcp"), ("run", "http")])
def test_ctrl_c_during_the_wait_for_room_posts_nothing(servers, kind, transport):
    done = child_run(CHILD, [kind, servers[transport] if transport else ""], timeout=CHILD_TIMEOUT)
    child_end_check(done.stderr)
    report = json.loads(done.stdout.splitlines()[-1])
    # The waits interrupted posted nothing; a signal that came only after a wait (a slow host)
    # leaves its frame posted.
    assert len(report["interrupted"]) >= 3, report
    posted = ["%d-a" % n for n in range(6)] + ["%d-b" % n for n in report["late"]]
    assert sorted(report["got"]) == sorted(posted), report
