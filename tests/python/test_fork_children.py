"""The modules in forked children: a child gets the library's threads when it first needs them, and
again at its next need when their start fails; one that never uses the modules ends when its last
thread does; one forked inside a result callback waits for its own runs as any process does, and
ends when it leaves the callback as one forked on a thread ends when it leaves the thread's target.
Each case runs in a child process with a time-out."""
import json

import pytest

from server_support import REAP_SOURCE, SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 150 if SANITIZED else 60
FRAMES = 5
# The address sanitizer's allocator is not fork-safe: a child forked while another thread holds its
# region lock waits for it for good at its first allocation.
pytestmark = pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")


def runtime_params(**device):
    return json.dumps({"ConfigVersion": 8, "DEVICE": [dict({"DeviceType": "DUMMY"}, **device)],
                       "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})


# Defines use(kind, target, params, model, frames): an AsyncRuntime over `params` ("runtime") or an
# AIModelAsync on model `model` of the server at `target`, FRAMES frames posted, ended by how the
# case says ("with": the with-block, "finish": finish, "del": del); returns the results delivered
# by then, or what the making or the posts raised as "raised: <text>".
USE = r"""
import json
import Brellin, Zentrik


def use(kind, target, params, model, end):
    got = []

    def on_result(result, *rest):
        got.append(result)

    try:
        if kind == "runtime":
            runtime = Zentrik.AsyncRuntime(params, on_result, frame_queue_depth=%d)
            for i in range(%d):
                runtime.predict(json.dumps({"n": i}).encode(), str(i))
            if end == "finish":
                runtime.finish()
            del runtime
        else:
            session = Brellin.AIModelAsync(target, model, frame_queue_depth=%d)
            session.observe_output_stream(on_result)
            if end == "with":
                with session:
                    for i in range(%d):
                        session.predict(json.dumps({"n": i}).encode(), str(i))
            else:
                session.start_run()
                for i in range(%d):
                    session.predict(json.dumps({"n": i}).encode(), str(i))
            del session
    except RuntimeError as e:
        return "raised: " + str(e)
    return len(got)
""" % ((FRAMES,) * 5)

# argv: kind ("runtime", "tcp"), server URL, parameters. This process uses the modules, then forks
# with every Python thread start of the child refused (a stack larger than any address space) from
# before anything of the modules runs there. The child uses them, puts the thread starts back and
# uses them again, printing both outcomes; this process prints how the child ended.
FIRST_START_FAILS = r"""
import os, sys, threading

os.register_at_fork(after_in_child=lambda: threading.stack_size(1 << 47))
""" + USE + REAP_SOURCE + r"""
kind, target, params = sys.argv[1], sys.argv[2], sys.argv[3]
assert use(kind, target, params, "one", "finish") == %d
pid = os.fork()
if pid == 0:
    first = use(kind, target, params, "one", "finish")
    threading.stack_size(0)
    again = use(kind, target, params, "one", "finish")
    print(json.dumps({"first": first, "again": again}), flush=True)
    os._exit(0)
print(json.dumps({"status": reaped(pid, 30)}), flush=True)
""" % FRAMES


@pytest.mark.parametrize("kind", ["runtime", "tcp"])
def test_a_child_whose_first_thread_start_fails_starts_them_at_its_next_need(servers, kind):
    done = child_run(FIRST_START_FAILS, [kind, servers["tcp"], runtime_params()], CHILD_TIMEOUT,
                     "%s in a child whose first thread start fails" % kind)
    child_end_check(done.stderr)
    child, parent = [json.loads(line) for line in done.stdout.strip().split("\n")]
    assert parent == {"status": 0}, done.stdout
    assert child["first"].startswith("raised: ") and "cannot start a thread" in child["first"], child
    assert child["again"] == FRAMES, child


# argv: how the forked child's thread ends ("return", "exit"). With the modules imported and never
# used, a thread of this process forks; in the child that thread, its only one, ends. Prints how
# the child ended.
WORKER_THREAD_FORK = REAP_SOURCE + r"""
import json, os, sys, threading
import Brellin, Zentrik

how = sys.argv[1]
out = {}


def fork_here():
    pid = os.fork()
    if pid == 0:
        if how == "exit":
            sys.exit()
        return
    out["status"] = reaped(pid, 10)


thread = threading.Thread(target=fork_here)
thread.start()
thread.join()
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("how", ["return", "exit"])
def test_a_child_forked_on_a_thread_ends_with_that_thread(how):
    done = child_run(WORKER_THREAD_FORK, [how], CHILD_TIMEOUT, "a child forked on a thread (%s)" % how)
    child_end_check(done.stderr)
    assert json.loads(done.stdout) == {"status": 0}


# argv: kind ("runtime", "tcp", "http"), server URL, parameters of a runtime, of one whose frames
# take a while, and how the child ends its run or runtime ("with", "del"). A runtime's callback
# starts a process of the "fork" start method; the process uses the modules on the "slow" model
# and sends the count of results it had when the end returned. Prints that count and its status.
CALLBACK_CHILD = USE + r"""
import multiprocessing, sys, threading

kind, target, params, slow, end = sys.argv[1:6]
context = multiprocessing.get_context("fork")
receive, send = context.Pipe(False)
started = threading.Event()
children = []


def in_child():
    send.send(use(kind, target, slow, "slow", end))


def on_result(result, info, *rest):
    if not children:
        children.append(context.Process(target=in_child))
        children[0].start()
        started.set()


runtime = Zentrik.AsyncRuntime(params, on_result)
runtime.predict(b'{"n": 0}', "0")
assert started.wait(30)
child = children[0]
got = receive.recv() if receive.poll(30) else "nothing sent"
child.join(30)
runtime.finish()
print(json.dumps({"got": got, "status": child.exitcode}), flush=True)
"""


@pytest.mark.parametrize("kind,end", [("runtime", "del"), ("tcp", "with"), ("http", "with"), ("tcp", "del")])
def test_a_child_forked_in_a_callback_waits_for_its_own_runs(servers, kind, end):
    target = servers.get(kind, "")
    done = child_run(CALLBACK_CHILD, [kind, target, runtime_params(), runtime_params(SimulateTime_ms=50), end],
                     CHILD_TIMEOUT, "a child forked in a callback (%s, %s)" % (kind, end))
    child_end_check(done.stderr)
    assert json.loads(done.stdout) == {"got": FRAMES, "status": 0}


# argv: kind ("runtime", "tcp", "http"), server URL, parameters, how the forked child leaves the
# callback ("return", "exit"). The first result's callback forks; in the child the callback
# returns or calls sys.exit(0), as a thread's target would. Prints how the child ended.
CALLBACK_FORK_LEAVES = REAP_SOURCE + r"""
import json, os, sys
import Brellin, Zentrik

kind, target, params, how = sys.argv[1:5]
out = {}


def on_result(result, *rest):
    if out:
        return
    pid = os.fork()
    if pid == 0:
        if how == "exit":
            sys.exit(0)
        return
    out["status"] = reaped(pid, 10)


if kind == "runtime":
    runtime = Zentrik.AsyncRuntime(params, on_result)
    runtime.predict(b'{"n": 0}', "0")
    runtime.finish()
else:
    session = Brellin.AIModelAsync(target, "one")
    session.observe_output_stream(on_result)
    with session:
        session.predict(b'{"n": 0}', "0")
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("kind,how", [("runtime", "return"), ("runtime", "exit"), ("tcp", "return"), ("http", "exit")])
def test_a_child_forked_in_a_callback_ends_when_it_leaves_the_callback(servers, kind, how):
    done = child_run(CALLBACK_FORK_LEAVES, [kind, servers.get(kind, ""), runtime_params(), how], CHILD_TIMEOUT,
                     "a child that leaves the callback it was forked in (%s, %s)" % (kind, how))
    child_end_check(done.stderr)
    assert json.loads(done.stdout) == {"status": 0}, done.stderr[-4000:]
    # A thread's target that calls sys.exit() ends it quietly.
    assert "SystemExit" not in done.stderr, done.stderr[-4000:]
