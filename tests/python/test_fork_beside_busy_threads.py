"""os.fork() beside threads that make, feed and end runtimes while a third thread forks too
(subprocess.run) or makes calls of the modules that raise: every fork returns, its children exit,
and a runtime made in a forked child works. With and without tracemalloc, whose allocations take the
interpreter lock. Each case runs in a child process with a time-out."""
import json
import os

import pytest

from server_support import REAP_SOURCE, SANITIZED, child_end_check, child_run

CHILD_TIMEOUT = 60
# The address sanitizer's allocator is not fork-safe: a child forked while another thread holds its
# region lock waits for it for good at its first allocation.
pytestmark = pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")

# argv: what the third thread does ("subprocess", "raising"), the seconds to fork for. Two threads
# make runtimes, feed them and end them; the main thread forks in a loop: most children exit at
# once, every CHECK_EVERY-th makes a runtime of its own and posts a frame. Each child is waited for
# with a bound and killed when it is over. Prints what the forks came to.
CHILD = r"""
import json, os, subprocess, sys, threading, time
import Brellin, Zentrik

third, seconds = sys.argv[1], float(sys.argv[2])
CHECK_EVERY, WAIT_S = 25, 15
PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [{"ModelPath": "m.bin"}]})
done = threading.Event()
failures, counts, lock = [], {"runtimes": 0, "third": 0}, threading.Lock()


def count(name):
    with lock:
        counts[name] += 1


def runtimes():
    try:
        while not done.is_set():
            got = []
            rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append(result), frame_queue_depth=4)
            for i in range(4):
                rt.predict(json.dumps({"n": i}).encode(), str(i))
            rt.finish()
            del rt
            if len(got) != 4:
                failures.append("a runtime delivered %d of 4" % len(got))
            count("runtimes")
    except BaseException as e:
        failures.append("runtimes: %r" % e)


def forking():
    try:
        while not done.is_set():
            subprocess.run(["/bin/true"], check=True, timeout=WAIT_S)
            count("third")
    except BaseException as e:
        failures.append("subprocess: %r" % e)


def raising():
    bare = Zentrik.AsyncRuntime(PARAMS, None)
    while not done.is_set():
        for call in (lambda: Brellin.ModelParams("{"), lambda: bare.predict(b'{"n": 1}', "0")):
            try:
                call()
                failures.append("a call that raises returned")
            except Exception:  # only that they raise matters here
                pass
        count("third")


def own_runtime():
    got = []
    rt = Zentrik.AsyncRuntime(PARAMS, lambda result, info, context: got.append(result))
    rt.predict(b'{"n": 7}', "7")
    rt.finish()
    return got == [{"n": 7}]


threads = [threading.Thread(target=runtimes), threading.Thread(target=runtimes),
           threading.Thread(target=forking if third == "subprocess" else raising)]
for t in threads:
    t.start()
forks, statuses, end = 0, {}, time.monotonic() + seconds
try:
    while time.monotonic() < end:
        check = forks % CHECK_EVERY == 0
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if not check or own_runtime() else 1
            finally:
                os._exit(code)
        status = reaped(pid, WAIT_S)
        key = ("checked " if check else "bare ") + str(status)
        statuses[key] = statuses.get(key, 0) + 1
        forks += 1
finally:
    done.set()
    for t in threads:
        t.join(WAIT_S)
print(json.dumps({"forks": forks, "statuses": statuses, "counts": counts, "failures": failures,
                  "alive": sum(t.is_alive() for t in threads)}), flush=True)
"""


@pytest.mark.parametrize("third", ["subprocess", "raising"])
@pytest.mark.parametrize("tracemalloc", ["0", "1"])
def test_forks_beside_runtimes_and_a_thread_that_forks_or_raises(third, tracemalloc):
    env = dict(os.environ, PYTHONTRACEMALLOC=tracemalloc)
    done = child_run(REAP_SOURCE + CHILD, [third, 5], CHILD_TIMEOUT, "forks beside a %s thread, PYTHONTRACEMALLOC=%s" %
                     (third, tracemalloc), env=env)
    child_end_check(done.stderr)
    got = json.loads(done.stdout)
    assert got["failures"] == [] and got["alive"] == 0, got
    assert got["forks"] > 0 and got["counts"]["runtimes"] > 0 and got["counts"]["third"] > 0, got
    # Every child exited by itself with status 0, those with a runtime of their own as well.
    assert set(got["statuses"]) <= {"bare 0", "checked 0"} and got["statuses"].get("checked 0"), got
