"""Both AI servers in a child process, under load (idle TCP connections, streaming TCP clients,
WebSocket sessions, clients killed mid-stream on each transport, reading or with their results
backed up) and with their descriptors exhausted. Afterwards the server's threads and descriptors are back at their level, no simulated
device stays locked and new streams work. KX_LOAD_FULL=1 runs the full counts."""
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager

import msgpack
import pytest
from websockets.sync.client import connect

from server_support import (BOTH_SERVERS, SANITIZED, STOP_GRACE_S, STOP_MARGIN_S, VERSION, Connection, bounded, free_port,
                            model_write, nofile_raise, wait_until)

pytest.importorskip("Zentrik")

FULL = os.environ.get("KX_LOAD_FULL", "") not in ("", "0")
IDLE, STREAMING, SESSIONS = (500, 8, 200) if FULL else (100, 4, 50)

# Descriptors beyond the connections: the interpreter, modules, device locks, pipes, listeners.
BASE_DESCRIPTORS = 200
# The server holds a socket and a duplicate (for its stop) per TCP connection.
SERVER_DESCRIPTORS = 2 * (IDLE + STREAMING + 4) + SESSIONS + 4 + BASE_DESCRIPTORS
CLIENT_DESCRIPTORS = IDLE + STREAMING + SESSIONS + 4 + BASE_DESCRIPTORS


def zoo_load_write(folder):
    """echo: all three simulated devices; slow: 20 ms a frame; pin<mask>: one device, whose lock is
    tried once."""
    model_write(folder, "echo")
    model_write(folder, "slow", device={"SimulateTime_ms": 20})
    # One processor: frames of the stream itself never wait for each other's lock.
    for mask in (1, 2, 4):
        model_write(folder, "pin%d" % mask, device={"DeviceMask": mask, "DeviceTimeout_ms": 0, "ThreadPackSize": 1})
    return folder


class LoadServer:
    """The server child: its ports, its process counts and what it printed."""

    def __init__(self, folder, need=BASE_DESCRIPTORS):
        self.tcp, self.http = free_port(), free_port()
        self.out_path, self.err_path = folder / "server.out", folder / "server.err"
        self.out, self.err = open(self.out_path, "w"), open(self.err_path, "w")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", BOTH_SERVERS, str(self.tcp), str(self.http), str(zoo_load_write(folder / "zoo")),
             str(need)], stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        if not wait_until(lambda: "started" in self.out_path.read_text() or self.proc.poll() is not None, 30) \
                or self.proc.poll() is not None:
            self.kill()
            pytest.fail("the server child did not start: " + self.output())

    def output(self):
        return self.out_path.read_text() + self.err_path.read_text()

    def reports(self):
        """The lines printed but for "started" and "stopped"."""
        return [line for line in self.output().splitlines() if line not in ("started", "stopped")]

    def counts(self):
        """(threads, open descriptors) of the server process."""
        return (len(os.listdir("/proc/%d/task" % self.proc.pid)), len(os.listdir("/proc/%d/fd" % self.proc.pid)))

    def cpu_s(self):
        """User and system CPU seconds the server process used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def nofile(self, soft):
        """Sets the server's soft descriptor limit (None: back to the hard one)."""
        _, hard = resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (hard if soft is None else soft, hard))

    def stop(self, timeout=30):
        """Stops both servers; the child must end by itself with status 0. Once only."""
        if self.proc.returncode is not None:
            return
        try:
            self.proc.stdin.close()
            try:
                code = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pytest.fail("the servers did not stop within %s s" % timeout)
            assert code == 0 and "stopped" in self.out_path.read_text(), self.output()
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.out.close()
        self.err.close()


@contextmanager
def load_server(folder, need=BASE_DESCRIPTORS):
    server = LoadServer(folder, need)
    try:
        yield server
    except BaseException:
        server.kill()
        raise
    server.stop()


# ---- clients of either transport

def tcp_stream(port, name):
    """A TCP connection turned into a stream of model `name`."""
    c = Connection(port, timeout=20)
    c.stream_open(name)
    return c


def ws_stream(port, name, timeout=20):
    """A WebSocket stream session configured for model `name`."""
    ws = connect("ws://127.0.0.1:%d/v1/stream" % port, max_size=None, open_timeout=timeout, close_timeout=2)
    ws.send(json.dumps({"name": name}))
    reply = msgpack.unpackb(ws.recv(timeout=timeout), raw=False)
    assert reply["success"] is True, reply
    return ws


class Stream:
    """One stream of either transport, sending frames and reading their decoded results."""

    def __init__(self, server, transport, name):
        self.transport = transport
        if transport == "tcp":
            self.conn = tcp_stream(server.tcp, name)
        else:
            self.conn = ws_stream(server.http, name)

    def send(self, payload):
        self.conn.send(payload)

    def result(self, timeout=20):
        if self.transport == "tcp":
            return self.conn.result()
        return msgpack.unpackb(self.conn.recv(timeout=timeout), raw=False)

    def close(self):
        if self.transport == "tcp":
            self.conn.send(b"")
            assert self.conn.recv() is None
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        else:
            self.conn.close()


def frames(server, transport, name, count=3):
    """The results of `count` frames on a new stream of model `name`."""
    with Stream(server, transport, name) as s:
        for k in range(count):
            s.send(b"[%d]" % k)
        return [s.result() for _ in range(count)]


def frames_run(server, transport, name, count=3):
    """A new stream of model `name` returns `count` frames in order."""
    results = frames(server, transport, name, count)
    assert results == [[k] for k in range(count)], results


# A client process streaming model argv[3] over argv[1] ("tcp" or "ws") to port argv[2]; prints
# "streaming" and goes on until killed. "reading" (argv[4]) keeps 16 frames outstanding and reads
# each result; "stalled" sends frames of 64 KiB without reading, so that the server's results
# back up.
KILLED_CLIENT = """
import json, socket, struct, sys, threading
transport, port, name, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
if transport == "tcp":
    s = socket.create_connection(("127.0.0.1", port))
    def send(b):
        s.sendall(struct.pack(">I", len(b)) + b)
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            assert chunk, "closed"
            data += chunk
        return data
    def receive():
        exactly(struct.unpack(">I", exactly(4))[0])
    send(json.dumps({"op": "stream", "VERSION": 4, "name": name}).encode())
else:
    from websockets.sync.client import connect
    ws = connect("ws://127.0.0.1:%d/v1/stream" % port, max_size=None)
    send, receive = ws.send, ws.recv
    send(json.dumps({"name": name}))
    receive()
if mode == "stalled":
    big = b'"' + b"a" * 65536 + b'"'
    sent = threading.Event()
    def flood():
        for k in range(1000000):
            send(big)
            if k == 100:
                sent.set()
    threading.Thread(target=flood, daemon=True).start()
    sent.wait(2)  # or sending is blocked by then
    print("streaming", flush=True)
    threading.Event().wait()
for k in range(16):
    send(b"[%d]" % k)
k = 16
while True:
    receive()
    if k == 20:
        print("streaming", flush=True)
    send(b"[%d]" % k)
    k += 1
"""


def client_killed_mid_stream(transport, port, mode):
    child = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, transport, str(port), "slow", mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = bounded(child.stdout.readline, 20, "the client's start")
        assert line.strip() == "streaming", line
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=10)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL


class StreamingClient(threading.Thread):
    """A TCP stream of "echo" with 4 frames outstanding until told to end; checks every result."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = tcp_stream(port, "echo")
        self.halt = threading.Event()
        self.received = 0
        self.error = None

    def run(self):
        try:
            sent = 0
            for _ in range(4):
                self.conn.send(b"[%d]" % sent)
                sent += 1
            while self.received < sent:
                result = self.conn.result()
                assert result == [self.received], (self.received, result)
                self.received += 1
                if not self.halt.is_set():
                    self.conn.send(b"[%d]" % sent)
                    sent += 1
            self.conn.send(b"")
            assert self.conn.recv() is None
        except BaseException as e:  # reported by the test
            self.error = e
        finally:
            self.conn.close()


def test_servers_under_load_return_to_their_level(tmp_path):
    try:  # the server child inherits the hard limit
        saved = nofile_raise(max(CLIENT_DESCRIPTORS, SERVER_DESCRIPTORS))
    except SystemExit as e:
        pytest.fail(str(e))
    try:
        with load_server(tmp_path, SERVER_DESCRIPTORS) as server:
            load_run(server)
        assert server.reports() == [], server.output()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)


def load_run(server):
    # The process's lasting threads and descriptors (device locks, agents, the planning and trace
    # threads) come first.
    for transport in ("tcp", "ws"):
        for name in ("echo", "slow", "pin1", "pin2", "pin4"):
            frames_run(server, transport, name)
    time.sleep(0.2)
    before = server.counts()

    with ExitStack() as stack:
        for _ in range(IDLE):
            stack.enter_context(socket.create_connection(("127.0.0.1", server.tcp), timeout=20))
        # Accepted: a thread of its own each.
        assert wait_until(lambda: server.counts()[0] >= before[0] + IDLE, 20), (server.counts(), before)

        streaming = [StreamingClient(server.tcp) for _ in range(STREAMING)]
        for client in streaming:
            stack.callback(client.join, 30)
            stack.callback(client.halt.set)
            client.start()

        # Sessions open several at a time.
        sessions = [None] * SESSIONS
        stack.callback(lambda: [ws.close() for ws in sessions if ws is not None])

        def session_open(k):
            sessions[k] = ws_stream(server.http, "echo")
            sessions[k].send(b"[%d]" % k)

        with ThreadPoolExecutor(8) as pool:
            for done in [pool.submit(session_open, k) for k in range(SESSIONS)]:
                done.result()
        for k, ws in enumerate(sessions):
            assert msgpack.unpackb(ws.recv(timeout=20), raw=False) == [k]

        for transport, port in (("tcp", server.tcp), ("ws", server.http)):
            for mode in ("reading", "stalled"):
                client_killed_mid_stream(transport, port, mode)
                frames_run(server, transport, "echo")

        assert wait_until(lambda: all(client.received >= 20 for client in streaming), 20), \
            [client.received for client in streaming]
        for client in streaming:
            client.halt.set()
        for client in streaming:
            client.join(30)
            assert not client.is_alive()
            assert client.error is None, repr(client.error)

    # Within 15 s the server is back at its level: sessions of killed clients may still finish the
    # frames they had queued meanwhile, on the devices.
    limit = time.monotonic() + 15

    def settled():
        return all(abs(a - b) <= 5 for a, b in zip(server.counts(), before))

    def devices_free():
        return all(frames(server, "tcp", "pin%d" % mask) == [[0], [1], [2]] for mask in (1, 2, 4))

    assert wait_until(settled, limit - time.monotonic(), 0.1), \
        ("threads, descriptors", server.counts(), "before", before)
    assert wait_until(devices_free, limit - time.monotonic(), 0.1), "a simulated device stays locked"

    # No device stays locked: each pinned stream takes its device without waiting.
    for transport in ("tcp", "ws"):
        for mask in (1, 2, 4):
            frames_run(server, transport, "pin%d" % mask, 10)


# ---- descriptors exhausted

SLEEP_COMMAND = json.dumps({"op": "sleep", "VERSION": VERSION}).encode()
REQUESTS = {
    "tcp": struct.pack(">I", len(SLEEP_COMMAND)) + SLEEP_COMMAND,
    "ws": b"POST /v1/sleep/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
}


def answered(sock, transport, timeout):
    """Whether the request sent on a raw socket is answered with success within `timeout` seconds."""
    sock.settimeout(timeout)
    reply = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return False
            reply += chunk
            if transport == "tcp" and len(reply) >= 4 and len(reply) >= 4 + struct.unpack(">I", reply[:4])[0]:
                return json.loads(reply[4:])["success"] is True
            if transport == "ws" and b"\r\n\r\n" in reply:
                return reply.startswith(b"HTTP/1.1 200")
    except socket.timeout:
        return False


def served(sock, transport, timeout):
    sock.sendall(REQUESTS[transport])
    return answered(sock, transport, timeout)


# UBSan checks a dynamic type it meets for the first time by probing the vtable's memory through a
# pipe; with every descriptor in use it cannot make one and reports an invalid vptr ("<memory
# cannot be printed>"), which stops the sanitizers' build.
@pytest.mark.skipif(SANITIZED, reason="UBSan's vptr check needs free descriptors")
@pytest.mark.parametrize("transport, spare", [("tcp", 4), ("tcp", 3), ("ws", 3)])
def test_out_of_descriptors_a_server_serves_its_connections_and_accepts_again(tmp_path, transport, spare):
    # `spare` descriptors are left: the TCP server takes two a connection (its socket, and a
    # duplicate through which its stop shuts the connection down), so with 3 the last connection
    # gets its socket but not the duplicate, and waits.
    with load_server(tmp_path) as server:
        port = server.tcp if transport == "tcp" else server.http
        frames_run(server, transport, "echo")
        with ExitStack() as stack:
            stream = stack.enter_context(Stream(server, transport, "echo"))
            # A result shows the server holds the stream's connection before its descriptors are
            # counted (a TCP stream's open is not answered).
            stream.send(b"[9]")
            assert stream.result() == [9]
            opened = []
            pending = None
            server.nofile(server.counts()[1] + spare)
            for _ in range(20):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                stack.callback(sock.close)
                if not served(sock, transport, 1.0):
                    pending = sock
                    break
                opened.append(sock)
            assert pending is not None, "accepts did not fail"
            assert opened, "no connection was accepted below the limit"

            # Accepts keep failing: the server pauses between them and reports them once.
            reports, cpu = len(server.reports()), server.cpu_s()
            time.sleep(1.0)
            assert len(server.reports()) - reports <= 1, server.output()
            assert server.cpu_s() - cpu < 0.25, "the accept loop spins"

            # Open connections are served meanwhile.
            assert all(served(sock, transport, 10) for sock in opened)
            for k in range(3):
                stream.send(b"[%d]" % k)
            assert [stream.result() for _ in range(3)] == [[0], [1], [2]]

            # Descriptors freed by one connection let the waiting one in.
            opened[0].close()
            assert answered(pending, transport, 10), "the waiting connection was not served"
            # A run of failures is reported once; one more may follow the connection just accepted.
            assert len(server.reports()) <= 2, server.output()
            server.nofile(None)
            assert served(stack.enter_context(socket.create_connection(("127.0.0.1", port), timeout=10)), transport, 10)

            # A stop ends every connection, those left open included, within its grace.
            server.stop(2 * STOP_GRACE_S + STOP_MARGIN_S)
