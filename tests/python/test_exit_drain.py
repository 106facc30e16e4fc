"""Work left open when the script ends: every frame that a run or a runtime of either module
accepted, and every frame that a callback posts meanwhile into another open one, has its result
delivered before the process ends, whether the modules were imported at the top level or from a
package, in either order, with an exit function registered before, between or after the imports.
Each case runs in a child process, which ends with status 0."""
import json
import os
import re

import pytest

from server_support import SANITIZED, child_end_check, child_run, model_write, module_file, running_server, zoo_write

CHILD_TIMEOUT = 120 if SANITIZED else 45
RUNS = 2
FRAMES = 8

# argv: how the modules are imported ("top", or "package" from the folder argv[6] holding package
# app), their order ("Zentrik,Brellin"), where the exit function goes ("before", "between",
# "after" the imports, or "none"), what is left open and the server URL. What is left open: "run",
# "runtime", or "<source>><target>/<made first>": each result of the source is posted by its
# callback into the target. The exit function ends every object, source first, with stop_run or
# finish; the line printed last gives the results each object delivered and what the ends raised.
DRAIN_CHILD = r"""
import atexit, importlib, json, sys

how, order, hook, left, url = sys.argv[1:6]
FRAMES = %d
got, errors = {}, []


def report():
    print(json.dumps({"got": got, "errors": errors}), flush=True)


atexit.register(report)  # registered first: runs after everything else
if how == "package":
    sys.path.insert(0, sys.argv[6])
ends = []


def user_exit():
    for end in ends:
        try:
            end()
        except RuntimeError as e:
            errors.append(str(e))


modules = {}
first, second = order.split(",")
if hook == "before":
    atexit.register(user_exit)
modules[first] = importlib.import_module(("app." if how == "package" else "") + first)
if hook == "between":
    atexit.register(user_exit)
modules[second] = importlib.import_module(("app." if how == "package" else "") + second)
if hook == "after":
    atexit.register(user_exit)
Zentrik, Brellin = modules["Zentrik"], modules["Brellin"]
params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 20}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


def counted(name, then):
    def deliver(result, info):
        got[name] = got.get(name, 0) + 1
        then(result, info)
    return deliver


def make(kind, name, then):
    # An open run or runtime whose results are counted under `name`, then handed to `then`.
    if kind == "run":
        m = Brellin.AIModelAsync(url, "slow", frame_queue_depth=2 * FRAMES)
        m.observe_output_stream(counted(name, then))
        m.start_run()
        return m, m.predict, m.stop_run
    rt = Zentrik.AsyncRuntime(params, lambda result, info, context: counted(name, then)(result, info),
                              frame_queue_depth=2 * FRAMES)
    return rt, rt.predict, rt.finish


kept = []
if ">" in left:
    chain, made_first = left.split("/")
    source_kind, target_kind = chain.split(">")
    target = {}

    def forward(result, info):
        target["post"](json.dumps(result).encode(), info)

    for role in ([made_first] + [r for r in ("source", "target") if r != made_first]):
        if role == "source":
            source = make(source_kind, "source", forward)
        else:
            made = make(target_kind, "target", lambda result, info: None)
            target["post"] = made[1]
            target["made"] = made
    kept += [source, target["made"]]
    ends += [source[2], target["made"][2]]
else:
    only = make(left, "only", lambda result, info: None)
    kept.append(only)
    ends.append(only[2])
for i in range(FRAMES):
    kept[0][1](json.dumps({"n": i}).encode(), str(i))
print("leaving", flush=True)
""" % FRAMES

# One axis at a time from the first case: imports, order, exit function, what is left open.
CASES = [
    ("top", "Zentrik,Brellin", "between", "runtime", None),
    ("top", "Zentrik,Brellin", "between", "run", "tcp"),
    ("top", "Brellin,Zentrik", "between", "run", "http"),
    ("top", "Brellin,Zentrik", "after", "runtime", None),
    ("package", "Zentrik,Brellin", "none", "run", "tcp"),
    ("package", "Brellin,Zentrik", "before", "run", "http"),
    ("package", "Brellin,Zentrik", "none", "runtime", None),
    ("top", "Zentrik,Brellin", "before", "run>run/source", "tcp"),
    ("top", "Zentrik,Brellin", "before", "run>run/target", "http"),
    ("top", "Brellin,Zentrik", "after", "runtime>runtime/source", None),
    ("top", "Zentrik,Brellin", "between", "runtime>run/source", "tcp"),
    ("top", "Zentrik,Brellin", "between", "runtime>run/target", "http"),
    ("top", "Brellin,Zentrik", "before", "run>runtime/source", "http"),
    ("package", "Zentrik,Brellin", "between", "run>runtime/target", "tcp"),
]


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    zoo = zoo_write(tmp_path_factory.mktemp("zoo"))
    model_write(zoo, "crawl", device={"SimulateTime_ms": 200})
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web, None: ""}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """A folder holding package app with both built modules in it."""
    folder = tmp_path_factory.mktemp("pkg")
    (folder / "app").mkdir()
    (folder / "app" / "__init__.py").write_text("")
    for name in ("Zentrik", "Brellin"):
        source = module_file(name)
        os.symlink(source, folder / "app" / source.name)
    return folder


@pytest.mark.parametrize("how, order, hook, left, transport", CASES)
def test_work_left_open_at_exit_delivers_every_result(servers, package, how, order, hook, left, transport):
    expected = {"source": FRAMES, "target": FRAMES} if ">" in left else {"only": FRAMES}
    for run in range(RUNS):
        done = child_run(DRAIN_CHILD, [how, order, hook, left, servers[transport], package], CHILD_TIMEOUT,
                         "%s left open (run %d)" % (left, run))
        child_end_check(done.stderr)
        lines = done.stdout.split("\n")
        assert lines[0] == "leaving" and len(lines) == 3, done.stdout + done.stderr[-4000:]
        assert json.loads(lines[1]) == {"got": expected, "errors": []}, done.stderr[-4000:]


# After the drain a call that would need a delivery raises at once, and the end of what the drain
# delivered returns without error. The exit function is registered before the imports, so it runs
# after the modules' hooks. argv: what, the server URL.
LATE_CHILD = r"""
import atexit, json, sys
atexit.register(lambda: late())
import Zentrik, Brellin

what, url = sys.argv[1:3]
got, out = [], {}
params = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 20}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
if what == "run":
    obj = Brellin.AIModelAsync(url, "slow", frame_queue_depth=4)
    obj.observe_output_stream(lambda result, info: got.append(info))
    obj.start_run()
    post, end = obj.predict, obj.stop_run
else:
    obj = Zentrik.AsyncRuntime(params, lambda result, info, context: got.append(info))
    post, end = obj.predict, obj.finish
for i in range(3):
    post(json.dumps({"n": i}).encode(), str(i))


def late():
    out["delivered"] = list(got)
    try:
        post(b'{"n": 9}', "9")
        out["post"] = "accepted"
    except RuntimeError as e:
        out["post"] = str(e)
    end()
    out["results"] = got
    print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("what, transport", [("run", "tcp"), ("run", "http"), ("runtime", None)])
def test_after_the_drain_posts_raise_and_ends_return(servers, what, transport):
    done = child_run(LATE_CHILD, [what, servers[transport]], CHILD_TIMEOUT, "%s after the drain" % what)
    child_end_check(done.stderr)
    out = json.loads(done.stdout.strip().split("\n")[-1])
    assert out == {"delivered": ["0", "1", "2"], "results": ["0", "1", "2"],
                   "post": "predict: the interpreter is exiting; no result can be delivered any more"}, out


# argv: what is left open ("run", "runtime"), how the script ends ("posting": a callback posts one
# more frame per result for ever; "interrupted": Ctrl-C in stop_run of a run with frames
# outstanding, 200 ms a frame), the server URL. Prints "leaving" once the drain is near.
INTERRUPT_CHILD = r"""
import json, sys, time
import Brellin, Zentrik

what, how, url = sys.argv[1:4]
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 200}],
                     "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
post = None


def again(*result):
    if how == "posting":
        post(b'{"n": 1}', "again")


if what == "runtime":
    obj = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: again(), frame_queue_depth=400)
    post, stop = obj.predict, obj.finish
else:
    obj = Brellin.AIModelAsync(url, "crawl", frame_queue_depth=400)
    obj.observe_output_stream(again)
    obj.start_run()
    post, stop = obj.predict, obj.stop_run
for i in range(400 if how == "interrupted" else 2):
    post(b'{"n": 1}', str(i))
print("leaving", flush=True)
if how == "interrupted":
    stop()  # Ctrl-C here, then again in the drain
"""


@pytest.mark.parametrize("what, transport", [("run", "tcp"), ("run", "http"), ("runtime", None)])
@pytest.mark.parametrize("how", ["posting", "interrupted"])
def test_ctrl_c_ends_the_drain_at_once(servers, what, transport, how):
    import signal
    import subprocess
    import sys
    import time
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD, what, how, servers[transport] if transport else ""],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "leaving\n"
        # Once in the drain (after the script's own Ctrl-C where it has one), Ctrl-C ends it.
        for _ in range(2 if how == "interrupted" else 1):
            time.sleep(1.0)
            child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
        took = time.monotonic() - sent
    finally:
        child.kill()
        child.wait(10)
    # CPython's status for a Ctrl-C in an exit function: the script's own (0, or -SIGINT after an
    # interrupted script), with the interrupt reported.
    assert child.returncode == (-signal.SIGINT if how == "interrupted" else 0), err[-4000:]
    assert took < 5, "the drain went on for %.1f s after Ctrl-C" % took
    assert "KeyboardInterrupt" in err
    # 3.11 and later print the exit function beside the report: the module's own, by its name
    # ("atexit callback: <function ...>" up to 3.12, "atexit callback <function ...>:" from 3.13).
    if sys.version_info >= (3, 11):
        assert re.search(r"atexit callback:? <function (Zentrik|Brellin)\.module_exit at", err), err[-4000:]
    child_end_check(err)
