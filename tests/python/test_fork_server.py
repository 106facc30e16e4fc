"""A Zentrik.Server of the parent in a forked child: forked while a thread of the parent stops it,
the child's calls return or raise at once, and the object starts afresh in the child; one the
parent stopped before the fork, or never started, works in the child as in any process. Each case
runs in a child process with a time-out; the forked child is killed when it outlasts its bound."""
import json

import pytest

from cloud_standin import CloudStandin
from server_support import SANITIZED, child_end_check, child_run, free_port, zoo_write

CHILD_TIMEOUT = 90
FORKED_LIMIT_S = 20.0  # what the forked child may take before it counts as hung
STOP_HOLD_S = 5.0  # how long the HTTP server's stop is kept waiting by the cloud download
pytestmark = pytest.mark.skipif(SANITIZED, reason="fork of a threaded process under the address sanitizer")

# argv: protocol ("" or "http"), zoo folder, port, the server's state at the fork ("stopping",
# "stopped", "never started"), the child's call, the cloud stand-in's URL (HTTP "stopping" only).
# While "stopping", a thread of this process is in server.stop() at the fork, kept there by an idle
# connection (TCP: the stop's grace) or by a stream whose cloud model download the stand-in delays
# (HTTP: the stop waits for the download). The forked child prints what the call did and whether a
# fresh start works there, once the parent's stop has let the port go; this process prints how the
# child ended and that the stop was under way at the fork.
FORK = r"""
import json, os, signal, socket, sys, threading, time, urllib.request
import Zentrik

protocol, zoo, port, state, call, cloud = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], \
    sys.argv[6]
limit = float(sys.argv[7])


def until(done, what, bound=20.0):
    end = time.monotonic() + bound
    while not done():
        if time.monotonic() > end:
            raise SystemExit("no " + what + " within %s s" % bound)
        time.sleep(0.01)


def port_bindable():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def parents_port_leave():
    # The child's copies of the parent's listener and connections on the port are closed; the port
    # is free once the parent's stop has ended too.
    if held is not None:
        getattr(held, "socket", held).close()
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=int(name))
        except (OSError, ValueError):
            continue
        if s.family == socket.AF_INET and s.getsockname()[1] == port:
            s.close()
        else:
            s.detach()
    until(port_bindable, "free port")


server = Zentrik.Server(port, zoo, protocol)
held, stopper = None, None
if state == "stopped":
    server.start()
    server.stop()
elif state == "stopping":
    server.start()
    if protocol == "http":
        from websockets.sync.client import connect
        held = connect("ws://127.0.0.1:%d/v1/stream" % port, open_timeout=10, close_timeout=2)
        held.send(json.dumps({"name": "org/zoo/m", "config": {"CloudURL": cloud}}))
        downloads = lambda: [r for r in json.load(urllib.request.urlopen(cloud + "/_standin/requests", timeout=10))
                             if r["kind"] == "download"]
        until(downloads, "download request")
    else:
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        time.sleep(0.2)  # accepted: the stop waits for it
    stopper = threading.Thread(target=server.stop)
    stopper.start()
    until(lambda: not server.is_running(), "stop")
    time.sleep(0.2)

calls = {"stop": server.stop, "start": server.start, "wait": server.wait,
         "__exit__": lambda: server.__exit__(None, None, None)}
stopping = stopper is not None and stopper.is_alive()
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    out = {}
    began = time.monotonic()
    out["running"] = server.is_running()
    try:
        calls[call]()
        out["call"] = "returned"
    except RuntimeError as e:
        out["call"] = str(e)
    out["at_once"] = time.monotonic() - began < 2.0
    server.stop()
    parents_port_leave()
    server.start()
    out["afresh"] = server.is_running()
    server.stop()
    out["after"] = server.is_running()
    print(json.dumps(out), flush=True)
    sys.exit(0)

still = stopper is not None and stopper.is_alive()
if held is not None:
    held.close()
end = time.monotonic() + limit
status = None
while time.monotonic() < end:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.02)
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    status = "hung"
if stopper is not None:
    stopper.join(30)
print(json.dumps({"child": status, "stopping at the fork": stopping and still,
                  "stopped": stopper is None or not stopper.is_alive()}), flush=True)
"""

REFUSED = "%s: made by the parent process; make a new one in this process"

# (state at the fork, the child's call, what the call did: "returned" or the refusal's text)
CASES = [
    ("stopping", "stop", "returned"),
    ("stopping", "__exit__", "returned"),
    ("stopping", "start", REFUSED % "start"),
    ("stopping", "wait", REFUSED % "wait"),
    ("stopped", "start", "returned"),
    ("never started", "start", "returned"),
]


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return str(zoo_write(tmp_path_factory.mktemp("zoo")))


@pytest.mark.parametrize("protocol", ["", "http"], ids=["tcp", "http"])
@pytest.mark.parametrize("state, call, outcome", CASES, ids=["%s-%s" % case[:2] for case in CASES])
def test_a_child_forked_beside_the_parents_server_calls_it_without_waiting(zoo, protocol, state, call, outcome):
    with CloudStandin() as cloud:
        # The HTTP server's stop waits for the stream's model download.
        cloud.script("download", [{"delay": STOP_HOLD_S, "status": 404, "json": {"detail": "held"}}])
        args = [protocol, zoo, free_port(), state, call, cloud.url, FORKED_LIMIT_S]
        done = child_run(FORK, args, CHILD_TIMEOUT, "%s server %s, child's %s" % (protocol or "tcp", state, call))
    child_end_check(done.stderr)
    lines = done.stdout.strip().split("\n")
    parent = json.loads(lines[-1])
    assert parent == {"child": 0, "stopping at the fork": state == "stopping", "stopped": True}, done.stdout
    assert len(lines) == 2, done.stdout
    assert json.loads(lines[0]) == {"running": False, "call": outcome, "at_once": True, "afresh": True,
                                    "after": False}
