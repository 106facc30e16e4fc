"""A stream in which one frame is not valid input (not JSON for the simulated device), through
Zentrik.AsyncRuntime and Brellin.AIModelAsync over TCP and HTTP: every frame gets its result
through the callback or a predict that raises; once the failure is recorded, predict raises its
text; finish / stop_run raise it too and end the run, and the next run works. The servers run in
this process on loopback, each stream in a child process with a time-out."""
import json

import pytest

from server_support import child_run, model_write, running_server

FRAMES, BAD, DEPTH = 300, 10, 8

# argv[1]: "runtime", or a server URL; argv[2]: the model's parameters (runtime) or name. Prints
# the results by frame information, the predict errors, what the end of the run raised, and the
# result of a frame of the next run.
CHILD = r"""
import json, sys, threading

kind, where = sys.argv[1], sys.argv[2]
frames, bad, depth = %d, %d, %d
got, lock = {}, threading.Lock()


def on_result(result, info, *context):
    with lock:
        got.setdefault(info, []).append(result)


if kind == "runtime":
    import Zentrik
    m = Zentrik.AsyncRuntime(where, on_result, frame_queue_depth=depth)
    begin, post, end = (lambda: None), m.predict, m.finish
else:
    import Brellin
    m = Brellin.AIModelAsync(kind, where, frame_queue_depth=depth)
    m.observe_output_stream(on_result)
    begin, post, end = m.start_run, m.predict, m.stop_run

begin()
raised = {}
for k in range(frames):
    try:
        post(b"not json" if k == bad else b'{"i": %%d}' %% k, str(k))
    except RuntimeError as e:
        raised[str(k)] = str(e)
end_error = None
try:
    end()
except RuntimeError as e:
    end_error = str(e)
begin()
post(b'{"again": 1}', "again")
end()
with lock:
    print(json.dumps({"got": got, "raised": raised, "end_error": end_error}))
""" % (FRAMES, BAD, DEPTH)


@pytest.fixture(params=["runtime", "tcp", "http"])
def where(request, tmp_path):
    """(argv[1], argv[2]) of the child for each path."""
    params = model_write(tmp_path, "echo")
    if request.param == "runtime":
        yield "runtime", json.dumps(params)
        return
    with running_server(tmp_path, "asio" if request.param == "tcp" else "http") as (_, port):
        yield ("http://" if request.param == "http" else "") + "127.0.0.1:%d" % port, "echo"


def test_every_frame_gets_a_result_or_a_raising_predict(where):
    done = child_run(CHILD, list(where), timeout=90, what="stream with a failed frame")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    got, raised, end_error = out["got"], out["raised"], out["end_error"]

    # Each frame once: delivered, or refused by its predict.
    for k in range(FRAMES):
        assert (str(k) in got) != (str(k) in raised), (k, out)
        assert len(got.get(str(k), [])) <= 1, (k, out)
    assert got["again"] == [{"again": 1}], out

    # The frames before the failed one have their results; it has its error result.
    for k in range(BAD):
        assert got[str(k)] == [{"i": k}], out
    failed = got[str(BAD)][0]
    assert isinstance(failed, dict) and failed.get("success") is False, failed

    # Frames taken before the failure was recorded are delivered; from the first refused one on,
    # every predict raises the recorded failure, which finish / stop_run raise as well.
    first = min(int(k) for k in raised)
    assert BAD < first <= BAD + 2 * DEPTH + 2, sorted(map(int, raised))
    assert sorted(map(int, raised)) == list(range(first, FRAMES))
    for k in range(BAD + 1, first):
        assert got[str(k)] == [{"i": k}], out
    assert end_error and failed["msg"] in end_error, out
    assert set(raised.values()) == {end_error}, out
