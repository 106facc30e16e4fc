"""Helpers of the AI server tests: a local zoo of simulated-device models, the TCP framing of
commands and stream frames, free loopback ports and a server run in a child process."""
import base64
import ctypes
import hashlib
import json
import mmap
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import msgpack
import pytest

VERSION = 4

# Whether the modules run under the address sanitizer (scripts/test preloads it): bounds on
# how long a stop may take get more room there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# What a stop may take beyond the server's 5 s grace for connections.
STOP_GRACE_S = 5.0
STOP_MARGIN_S = 3.0 if SANITIZED else 1.0

# Simulated-device models of the zoo fixture: name -> (number of inputs, DEVICE settings).
ZOO_MODELS = {
    "one": (1, {}),
    "two": (2, {}),
    "fail": (1, {"SimulateFail": 1}),
    "slow": (1, {"SimulateTime_ms": 50}),
}


def model_write(folder, name, inputs=1, device=None, checksum=None, **top):
    """Writes the package folder/name/name.json of a simulated-device model, which echoes its
    frames back as JSON; `device` adds DEVICE settings ("SimulateTime_ms", "DeviceMask", ...),
    `top` top-level keys or sections. Returns the parameters."""
    params = {
        "ConfigVersion": 8,
        "Checksum": checksum or "c-" + name,
        "DEVICE": [dict({"DeviceType": "DUMMY"}, **(device or {}))],
        "MODEL_PARAMETERS": [{"ModelPath": name + ".bin", "ModelInputW": 4, "ModelInputH": 3, "ModelInputC": 2,
                              "ModelInputN": 1}],
        "PRE_PROCESS": [{} for _ in range(inputs)],
    }
    params.update(top)
    path = folder / name / (name + ".json")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(params))
    return params


def plugin_post_params(model_path, post_file, device_type, agent, **top):
    """The parameters of a model of two one-byte inputs on the echo agent `agent` of the runtime
    test plug-in (device type `device_type`), whose results the Python post-processor in
    `post_file` makes; `top` adds top-level keys."""
    params = {
        "ConfigVersion": 8,
        "MODEL_PARAMETERS": [{"ModelPath": model_path, "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": str(post_file)}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": agent}],
    }
    params.update(top)
    return params


def plugin_package_write(zoo, name, post, device_type, pack):
    """Writes the package zoo/name of a model of one two-byte input on the echo agent "T4Z" of the
    runtime test plug-in (device type `device_type`), run by `pack` processors, whose results the
    Python post-processor of source `post` makes."""
    package = zoo / name
    package.mkdir(parents=True)
    (package / "post.py").write_text(post)
    (package / (name + ".json")).write_text(json.dumps({
        "ConfigVersion": 8, "Checksum": "c-" + name,
        "MODEL_PARAMETERS": [{"ModelPath": "m1.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": "post.py"}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": "T4Z", "ThreadPackSize": pack}],
    }))


def device_type_unlink(device_type):
    """Removes the shared device locks of a test's own device type."""
    for entry in Path("/dev/shm").glob("kx_mutex_%s_*" % device_type):
        entry.unlink(missing_ok=True)


def zoo_write(folder):
    """Writes the simulated-device model packages into `folder` (a Path); returns it."""
    for name, (inputs, device) in ZOO_MODELS.items():
        model_write(folder, name, inputs, device)
    return folder


def _ephemeral_low():
    """The first port of the range the kernel picks clients' source ports from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port():
    """A TCP port of all interfaces that nothing listens on now. Taken below the kernel's
    ephemeral range when there is room: a port from that range can be handed to a connection's
    source before the server that is to listen on it binds."""
    low = _ephemeral_low()
    if low > 11000:
        for port in random.sample(range(10000, low), 50):
            with socket.socket() as s:
                try:
                    s.bind(("0.0.0.0", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Connection:
    """One client connection speaking the server's framing: a 4-byte big-endian length, then
    the payload."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=10.0):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        if source is not None:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))

    def send(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self):
        """The next frame's payload; None when the server closed the connection."""
        head = self._exactly(4)
        if head is None:
            return None
        (n,) = struct.unpack(">I", head)
        return self._exactly(n) if n else b""

    def command_text(self, message):
        """Sends one JSON command (an object, or bytes as they are); the reply's text."""
        self.send(message if isinstance(message, bytes) else json.dumps(message).encode())
        reply = self.recv()
        return None if reply is None else reply.decode()

    def command(self, message):
        text = self.command_text(message)
        return None if text is None else json.loads(text)

    def stream_open(self, name, config=None, **keys):
        """Sends the stream command of model `name`; `keys` adds keys to it."""
        header = dict({"op": "stream", "VERSION": VERSION, "name": name}, **keys)
        if config is not None:
            header["config"] = config
        self.send(json.dumps(header).encode())

    def result(self):
        """The next stream result, decoded from MessagePack; None at the close."""
        data = self.recv()
        return None if data is None else msgpack.unpackb(data, raw=False)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ws_handshake(port, timeout=10):
    """A raw socket after a successful opening handshake on "/v1/stream"; nothing follows it yet."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, "closed during the handshake"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    assert b"access-control-allow-origin: *" in head.lower()
    assert head.endswith(b"\r\n\r\n"), "nothing is sent before the configuration"
    return sock


def wait_until(done, limit=10.0, pause=0.01):
    """Calls `done` until it holds or `limit` seconds pass; whether it held."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(pause)
    return done()


# A child process that runs a Server: argv port, zoo folder; prints "started" once it runs, then
# stops the server when a line arrives on its input and prints the seconds stop() took.
SERVER_CHILD = """
import json, sys, time
import Zentrik
server = Zentrik.Server(tcp_port=int(sys.argv[1]), model_zoo_dir=sys.argv[2])
server.start()
print("started", flush=True)
sys.stdin.readline()
begin = time.monotonic()
server.stop()
print(json.dumps({"stop_s": time.monotonic() - begin, "running": server.is_running()}), flush=True)
"""


# A server of either protocol in a child process: argv port, zoo folder, protocol ("asio" or
# "http"); prints "started" once it runs and stops when a line arrives on its input.
PROTOCOL_SERVER_CHILD = """
import sys
import Zentrik
server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], sys.argv[3])
server.start()
print("started", flush=True)
sys.stdin.readline()
server.stop()
"""

# A Python post-processor (format it with a mark file's path) summing its first array: the first
# one made takes the mark, any other raises ValueError("one post-processor only") as it is made.
# Each one made or refused adds a character to the file of the mark's path + ".tries".
ONE_POST_PROCESSOR = """
import json, os

MARK = %r

class PostProcessor:
    def __init__(self, params):
        try:
            os.close(os.open(MARK, os.O_CREAT | os.O_EXCL))
            made = True
        except FileExistsError:
            made = False
        # One character a post-processor tried, once it knows whether it is made.
        with open(MARK + ".tries", "a") as tries:
            tries.write("+" if made else "-")
        if not made:
            raise ValueError("one post-processor only")

    def forward(self, arrays, details):
        return json.dumps({"sum": int(arrays[0].sum())})
"""


# Raises the soft limit of open descriptors to the hard one, which `need` descriptors must fit;
# returns the limits before.
NOFILE_RAISE = """
import resource
def nofile_raise(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise SystemExit("the hard limit of open descriptors (RLIMIT_NOFILE) is %d, below the %d needed here: "
                         "raise it (ulimit -Hn)" % (hard, need))
    top = hard if hard != resource.RLIM_INFINITY else max(soft, need)
    resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))
    return soft, hard
"""
exec(NOFILE_RAISE)

# A child process that runs a TCP and an HTTP server over one zoo (argv: their ports, the zoo
# folder, the descriptors needed, 0 to keep the limit); prints "started", stops both when its
# input closes, then prints "stopped".
BOTH_SERVERS = NOFILE_RAISE + """
import sys
if int(sys.argv[4]) > 0:
    nofile_raise(int(sys.argv[4]))
import Zentrik
tcp, web = Zentrik.Server(int(sys.argv[1]), sys.argv[3], "asio"), Zentrik.Server(int(sys.argv[2]), sys.argv[3], "http")
tcp.start()
web.start()
print("started", flush=True)
sys.stdin.read()
web.stop()
tcp.stop()
print("stopped", flush=True)
"""


class ServerChild:
    """A Server in a child process, with environment changes, an optional module folder (put
    first on the child's path) and an optional current folder (where "kx.json" is looked for)."""

    def __init__(self, port, zoo="", env=None, module_dir=None, cwd=None):
        child_env = dict(os.environ, **(env or {}))
        if module_dir is not None:
            child_env["PYTHONPATH"] = os.pathsep.join([str(module_dir), child_env.get("PYTHONPATH", "")])
        if cwd is not None:
            # Folders of the path relative to this process's current folder stay where they are.
            child_env["PYTHONPATH"] = os.pathsep.join(
                os.path.abspath(p) if p else p for p in child_env.get("PYTHONPATH", "").split(os.pathsep))
        self.port = port
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER_CHILD, str(port), str(zoo)], env=child_env, cwd=cwd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "started":
            self.proc.kill()
            raise RuntimeError("server child did not start: " + line + self.proc.stderr.read())

    def stop(self, timeout=30):
        """Stops the server; the child's {"stop_s": ..., "running": ...}."""
        try:
            out, err = self.proc.communicate("stop\n", timeout=timeout)
        finally:
            self.proc.kill()
        assert self.proc.returncode == 0, err
        return json.loads(out)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def module_file(name):
    """The built extension module `name` that this interpreter imports."""
    module = __import__(name)
    return Path(module.__file__).resolve()


def plugin_modules(folder, plugin_name="kx_runtime_test_plugin.kxp"):
    """A folder `folder`/modules holding Zentrik beside the runtime test plug-in (named
    `plugin_name` there: the allocator loads the plug-ins beside the module); skips the test when
    the plug-in is not built."""
    import shutil
    plugin = module_file("Zentrik").parent.parent / "tests" / "plugins" / "kx_runtime_test_plugin.kxp"
    if not plugin.exists():
        pytest.skip("runtime test plug-in not built")
    modules = folder / "modules"
    modules.mkdir()
    shutil.copy(module_file("Zentrik"), modules)
    shutil.copy(plugin, modules / plugin_name)
    return modules


def bounded(fn, timeout, what="call"):
    """Runs fn on a thread of its own; its result, or a failed assertion when it takes longer."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "%s did not end within %s s" % (what, timeout)
    if "error" in out:
        raise out["error"]
    return out.get("value")


CHILD_TIMEOUT_S = 240 if SANITIZED else 120


# For child scripts that fork: reaped(pid, wait_s) is the forked child's exit status (or minus its
# signal), or "hung" when it did not end within wait_s seconds (it is killed then).
REAP_SOURCE = r"""
def reaped(pid, wait_s):
    import os, time
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == pid:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        time.sleep(0.002)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""


def child_run(code, args=(), timeout=CHILD_TIMEOUT_S, what="child", env=None):
    """Runs `code` with this interpreter in a child process (argv[1:] = args) and returns its
    CompletedProcess. A child that does not end within `timeout` is killed and fails the case, as
    does one that exits with a non-zero status or a signal; the failure shows its output."""
    try:
        done = subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], capture_output=True,
                              text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        pytest.fail("%s did not end within %d s\n%s\n%s" % (what, timeout, out[-4000:], err[-4000:]))
    assert done.returncode == 0, "%s: exit status %d\n%s\n%s" % (what, done.returncode, done.stdout[-4000:],
                                                                  done.stderr[-4000:])
    return done


FUTEX_WAITERS, FUTEX_OWNER_DIED, FUTEX_TID_MASK = 0x80000000, 0x40000000, 0x3FFFFFFF
SYS_FUTEX, FUTEX_WAKE = 202, 1


def device_locks_release_dead():
    """The shared device locks (the robust mutexes /dev/shm/kx_mutex_*, whose first word is the
    owner's thread id with the waiters and owner-died bits) held by a thread that no longer exists:
    its process ended while it held the lock and unmapped the lock before the kernel could mark its
    death, which leaves the device locked for every later process. Each is marked as the kernel
    would have (its next user takes it over) and its waiters woken; returns their names."""
    libc = ctypes.CDLL(None, use_errno=True)
    dead = []
    for path in sorted(Path("/dev/shm").glob("kx_mutex_*")):
        try:
            with open(path, "r+b") as f, mmap.mmap(f.fileno(), 4) as shared:
                word = ctypes.c_uint32.from_buffer(shared)
                tid = word.value & FUTEX_TID_MASK
                if tid and not word.value & FUTEX_OWNER_DIED and not os.path.exists("/proc/%d" % tid):
                    word.value = (word.value & FUTEX_WAITERS) | FUTEX_OWNER_DIED
                    libc.syscall(SYS_FUTEX, ctypes.c_void_p(ctypes.addressof(word)), FUTEX_WAKE, 0x7FFFFFFF, None,
                                 None, 0)
                    dead.append(path.name)
                del word  # before the mapping closes
        except (OSError, ValueError):  # removed meanwhile, or not a lock
            continue
    return dead


def child_end_check(stderr):
    """Fails on what an ended child must not leave behind: an abort of the C++ runtime or a
    sanitizer report on its stderr, a device lock held by one of its threads (released here for
    the tests that follow)."""
    for mark in ("terminate called", "Sanitizer", "runtime error"):
        assert mark not in stderr, stderr[-4000:]
    dead = device_locks_release_dead()
    assert not dead, "device locks left held by threads of an ended process: %s" % ", ".join(dead)


# Put before a child's code: failures collected from any thread (fail), and calls that may be
# refused with RuntimeError, counted by the text's start (attempt); anything else a call raises
# is a failure.
CHILD_CALLS = r"""
import threading
failures, refusals, calls_lock = [], {}, threading.Lock()


def fail(text):
    with calls_lock:
        failures.append(text)


def attempt(call, name=None):
    try:
        call()
    except RuntimeError as e:
        with calls_lock:
            refusals[str(e)[:80]] = refusals.get(str(e)[:80], 0) + 1
    except BaseException as e:
        fail("%s raised %r" % (name or getattr(call, "__name__", "call"), e))
"""


# Put before a child's import of the modules: every Python thread start is refused while
# `refusing` (an Event) is set, with the text `refusal` (CPython's when the system cannot make one;
# the child may set another).
REFUSABLE_STARTS = r"""
import _thread, threading
real_start, refusing, refusal = _thread.start_new_thread, threading.Event(), "can't start new thread"


def start(function, args, kwargs=None):
    if refusing.is_set():
        raise RuntimeError(refusal)
    return real_start(function, args, kwargs or {})


_thread.start_new_thread = start
"""


def stress_seed():
    """The seed of a random stress case: KX_STRESS_SEED when set, else a new one. Printed, so that
    a failing run can be replayed with KX_STRESS_SEED=<seed>."""
    seed = int(os.environ.get("KX_STRESS_SEED") or random.randrange(1 << 32))
    print("stress seed %d (replay: KX_STRESS_SEED=%d)" % (seed, seed))
    return seed


@contextmanager
def running_server(zoo, protocol, port=None):
    """A Zentrik.Server started in this process on `port` (a free one by default) over the zoo
    folder; stopped with a bounded wait at the end. Yields (server, port)."""
    import Zentrik
    port = port or free_port()
    server = Zentrik.Server(port, str(zoo), protocol)
    bounded(server.start, 10, "Server.start")
    try:
        assert server.is_running()
        yield server, port
    finally:
        bounded(server.stop, 30, "Server.stop")


def server_url(protocol, port):
    """The URL of a server of the protocol ("asio" or "http") on a loopback port."""
    return ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port


@contextmanager
def plugin_server_child(folder, protocol, device_type, models):
    """A server of the protocol in a child process over a zoo in `folder`/zoo of the models
    `models` (name -> (post-processor source, processors), see plugin_package_write) on one device
    of the runtime test plug-in of type `device_type`. Yields its URL; stopped, and the device's
    locks removed, at the end."""
    modules = plugin_modules(folder)
    zoo = folder / "zoo"
    for name, (post, pack) in models.items():
        plugin_package_write(zoo, name, post, device_type, pack)
    port = free_port()
    env = dict(os.environ, KX_TEST_PLUGIN_TYPES="T4Z/%s/1" % device_type)
    env["PYTHONPATH"] = os.pathsep.join([str(modules), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(port), str(zoo), protocol],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(proc.stdout.readline, 30, "server child start")
        assert line.strip() == "started", line + proc.stderr.read()
        yield server_url(protocol, port)
        proc.communicate("stop\n", timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        device_type_unlink(device_type)


def marks_read_tcp(conn):
    """The messages of a raw TCP stream up to the close: ("mark", error) for the empty frame and
    the error after it, ("result", value) for any other frame."""
    messages = []
    while True:
        data = conn.recv()
        if data is None:
            return messages
        if data == b"":
            messages.append(("mark", msgpack.unpackb(conn.recv(), raw=False)))
        else:
            messages.append(("result", msgpack.unpackb(data, raw=False)))


def marks_read_websocket(ws, timeout=30):
    from websockets.exceptions import ConnectionClosed
    """As marks_read_tcp over a raw WebSocket stream, where a mark is a text message; and the
    close frame received."""
    messages = []
    try:
        while True:
            data = ws.recv(timeout=timeout)
            messages.append(("mark", json.loads(data)) if isinstance(data, str) else
                            ("result", msgpack.unpackb(data, raw=False)))
    except ConnectionClosed as e:
        return messages, e.rcvd


def ws_frame(opcode, payload, masked=False):
    """A final WebSocket frame of `opcode` and the bytes `payload`: a server's (unmasked), or with
    `masked` a client's (masked with a zero key, which leaves the payload as it is)."""
    n = len(payload)
    size = bytes([n]) if n < 126 else b"\x7e" + struct.pack(">H", n) if n < 65536 else b"\x7f" + struct.pack(">Q", n)
    if masked:
        size = bytes([0x80 | size[0]]) + size[1:] + b"\0\0\0\0"
    return bytes([0x80 | opcode]) + size + payload


class ScriptedPeer:
    """One connection of a ScriptedWebSocketServer as its script sees it; every read is bounded."""

    def __init__(self, sock, timeout=10.0):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.buffer = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the client ended the connection")
        self.buffer += chunk

    def _exactly(self, n):
        while len(self.buffer) < n:
            self._more()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def handshake(self):
        """Reads the upgrade request and accepts it."""
        while b"\r\n\r\n" not in self.buffer:
            self._more()
        request, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        key = [line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:")][0]
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def frame(self):
        """The next client frame: (opcode, payload unmasked)."""
        first, second = self._exactly(2)
        n = second & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._exactly(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._exactly(8))
        mask = self._exactly(4) if second & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i & 3] for i, b in enumerate(self._exactly(n)))
        return first & 0x0F, payload

    def configure(self, reply):
        """Handshake, then the configuration text; answers it with the MessagePack of `reply` (a
        dict), or nothing when None. The configuration's JSON."""
        self.handshake()
        opcode, config = self.frame()
        assert opcode == 1, opcode
        if reply is not None:
            self.send(ws_frame(2, msgpack.packb(reply)))
        return json.loads(config)

    def send(self, data):
        self.sock.sendall(data)

    def ended(self):
        """Waits (bounded) until the client ends the connection, dropping what it sends."""
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass


class ScriptedWebSocketServer:
    """A WebSocket server on a free loopback port that runs script(k, peer) (a ScriptedPeer) on its
    k-th connection, on a thread of its own; the connection is closed once the script returns.
    Failures of the scripts are kept in `failures`. A context manager: its exit stops accepting
    and waits (bounded) for the scripts."""

    def __init__(self, script):
        self.script = script
        self.failures = []
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.stopping = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            k, self.connections = self.connections, self.connections + 1
            t = threading.Thread(target=self._run, args=(k, sock), daemon=True)
            t.start()
            self.threads.append(t)

    def _run(self, k, sock):
        with sock:
            try:
                self.script(k, ScriptedPeer(sock))
            except Exception as e:  # kept for the test
                self.failures.append("connection %d: %r" % (k, e))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.acceptor.join(10)
        self.listener.close()
        for t in self.threads:
            t.join(15)
        assert not any(t.is_alive() for t in self.threads), "a script did not end"
