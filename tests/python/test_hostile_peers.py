"""Hostile clients of both servers: stream frames nested too deep for the simulated device, bytes
that are not UTF-8 in commands and frames, trace numbers out of range. Each gets an error reply or
an error result and the server goes on serving; the servers run in a child process, so a fault
that ends the process fails the test instead of ending it."""
import http.client
import json
import select
import subprocess
import sys
from contextlib import contextmanager

import msgpack
import pytest
from websockets.sync.client import connect

from server_support import (BOTH_SERVERS, PROTOCOL_SERVER_CHILD, SANITIZED, VERSION, Connection, bounded, free_port,
                            ws_frame, ws_handshake, zoo_write)

DEPTH_ERROR = "JSON nesting depth exceeds the limit of 256"
REPLACEMENT = "\ufffd"


def nested(depth):
    return b"[" * depth + b"]" * depth


@pytest.fixture
def servers(tmp_path):
    """A TCP and an HTTP server over the simulated-device zoo in a child process; yields their
    ports and checks at the end that the child still ran and stopped in order."""
    zoo = zoo_write(tmp_path / "zoo")
    tcp, web = free_port(), free_port()
    child = subprocess.Popen([sys.executable, "-c", BOTH_SERVERS, str(tcp), str(web), str(zoo), "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line.strip() == "started", line + child.stderr.read()
        yield tcp, web
        alive = child.poll() is None
        out, err = child.communicate("", timeout=60)
        assert alive and child.returncode == 0 and "stopped" in out, "server child ended (%s): %s" % (
            child.returncode, err[-3000:])
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=10)


def tcp_results(port, frames, source=None):
    """The results of streaming `frames` to model "one" over TCP; the server then closes."""
    with Connection(port, source=source, timeout=30) as c:
        c.stream_open("one")
        results = []
        for frame in frames:
            c.send(frame)
            results.append(c.result())
        c.send(b"")
        assert c.recv() is None
    return results


def ws_results(port, frames):
    """The results of streaming `frames` to model "one" over the WebSocket stream."""
    with connect("ws://127.0.0.1:%d/v1/stream" % port, max_size=None, open_timeout=10, close_timeout=5) as ws:
        ws.send(json.dumps({"name": "one"}))
        assert msgpack.unpackb(ws.recv(timeout=30), raw=False)["success"]
        results = []
        for frame in frames:
            ws.send(frame)
            # Strict decoding: a text that is not UTF-8 raises here.
            results.append(msgpack.unpackb(ws.recv(timeout=30), raw=False))
    return results


def stream_results(transport, ports, frames):
    tcp, web = ports
    return tcp_results(tcp, frames) if transport == "tcp" else ws_results(web, frames)


def tcp_command(port, op, source=None, **args):
    with Connection(port, source=source, timeout=30) as c:
        return c.command(dict({"op": op, "VERSION": VERSION}, **args))


def http_trace_manage(port, args):
    """(status, decoded reply) of POST /v1/trace_manage; the reply must be valid UTF-8 JSON."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/v1/trace_manage", body=json.dumps(args))
        res = conn.getresponse()
        return res.status, json.loads(res.read().decode("utf-8"))
    finally:
        conn.close()


def trace_reads_work(ports):
    tcp, web = ports
    reply = tcp_command(tcp, "trace_manage", args={"trace_read": {}})
    assert reply is not None and reply["success"], reply
    status, body = http_trace_manage(web, {"trace_read": {}})
    assert status == 200 and isinstance(body["trace_read"], str), body
    return reply["trace_manage"]["trace_read"]


def is_error(result, text):
    return result["success"] is False and text in result["msg"]


@pytest.mark.parametrize("transport", ["tcp", "websocket"])
def test_frames_nested_too_deep_are_that_frames_parse_error(servers, transport):
    frames = [nested(256), nested(257), b"[" * 100_000 + b"]" * 100_000, b'{"i":1}']
    results = stream_results(transport, servers, frames)
    assert results[0] == json.loads(nested(256))
    for result in results[1:3]:
        assert is_error(result, "Parsing error\n" + DEPTH_ERROR), result
        assert "When running model 'one'" in result["msg"]
    assert results[3] == {"i": 1}
    # The server still serves, on both transports.
    assert tcp_results(servers[0], [b"[2]"]) == [[2]]
    assert ws_results(servers[1], [b"[3]"]) == [[3]]


@pytest.mark.parametrize("payload", [b'{"op":"\xff"}', b"\xff", b'{"op":"modelzoo","VERSION":4,"x":"a\xc3"}'],
                         ids=["op", "byte", "cut character"])
def test_a_command_that_is_not_utf8_gets_an_error_reply(servers, payload):
    tcp, _ = servers
    with Connection(tcp, source="127.0.0.2", timeout=30) as c:
        reply = c.command(payload)  # strict decoding of the reply
        assert reply is not None, "closed without a reply"
        assert reply["success"] is False and "Parsing error" in reply["msg"], reply
        assert REPLACEMENT in reply["msg"]
        assert c.command({"op": "modelzoo", "VERSION": VERSION})["success"], "the connection goes on"
    assert REPLACEMENT in trace_reads_work(servers)


@pytest.mark.parametrize("transport", ["tcp", "websocket"])
def test_a_frame_that_is_not_utf8_gets_a_valid_error_result(servers, transport):
    results = stream_results(transport, servers, [b"\xff", b'"\xe2\x82"', b'{"i":2}'])
    for result in results[:2]:
        assert is_error(result, "Parsing error"), result
        assert REPLACEMENT in result["msg"]
    assert results[2] == {"i": 2}
    assert REPLACEMENT in trace_reads_work(servers)


@pytest.mark.parametrize("args, key", [
    ({"config_set": {"CoreRuntime": 1e300}}, "CoreRuntime"),
    ({"config_set": {"CoreRuntime": -1.5}}, "CoreRuntime"),
    ({"trace_read": {"offset": -1.5}}, "offset"),
    ({"trace_read": {"size": 1e300}}, "size"),
])
def test_trace_numbers_out_of_range_are_refused(servers, args, key):
    tcp, web = servers
    text = "of '%s' does not fit the range of" % key
    reply = tcp_command(tcp, "trace_manage", args=args)
    assert is_error(reply, text), reply
    status, body = http_trace_manage(web, args)
    assert status == 500 and is_error(body, text), body
    trace_reads_work(servers)


class ServerFrames:
    """The server's frames read off a raw socket, as (opcode, payload)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()

    def feed(self):
        """Reads what came (waits up to 30 s); the whole frames received so far."""
        if not select.select([self.sock], [], [], 30)[0]:
            raise AssertionError("nothing came within 30 s")
        part = self.sock.recv(1 << 20)
        assert part, "the server closed"
        self.data += part
        got, at = [], 0
        while len(self.data) - at >= 2:
            length, head = self.data[at + 1] & 0x7F, 2
            if length == 126:
                if len(self.data) - at < 4:
                    break
                length, head = int.from_bytes(self.data[at + 2:at + 4], "big"), 4
            if len(self.data) - at < head + length:
                break
            got.append((self.data[at] & 0x0F, bytes(self.data[at + head:at + head + length])))
            at += head + length
        del self.data[:at]
        return got


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


def tcp_queues(local, remote):
    """(bytes written and not yet taken by the peer, bytes received and not yet read) of the
    loopback TCP socket from port `local` to port `remote`, as the kernel counts them."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == local and int(fields[2].rsplit(":", 1)[1], 16) == remote:
                    tx, rx = fields[4].split(":")
                    return int(tx, 16), int(rx, 16)
    raise AssertionError("no socket from port %d to %d" % (local, remote))


# The server's limit of queued output, which refusals fill before it stops reading.
WRITE_LIMIT = 64 << 20
# Input the server may hold read and not yet handled when it stops (its read buffer).
READ_SLACK = 1 << 20
# The server's growth that the write limit keeps a release build under (about half of it is
# reached); without it, the flood costs about twice as much.
GROWTH_BOUND_KIB = 224 << 10


def unread_flood(sock, message, most):
    """Sends up to `most` copies of `message` without reading until the server reads no more
    (nothing goes for 2 s); leaves `sock` non-blocking. Returns the bytes sent."""
    chunk = message * max(1, (1 << 18) // len(message))
    sock.setblocking(False)
    sent, pending = 0, memoryview(b"")
    while sent < most * len(message):
        if not pending:
            pending = memoryview(chunk)[:most * len(message) - sent]
        if not select.select([], [sock], [], 2.0)[1]:
            break
        n = sock.send(pending)
        pending, sent = pending[n:], sent + n
    return sent


class Flood:
    """What a flood of refused messages took from the peer: `taken` bytes of input the server
    read, while `drained` bytes of its output waited in the kernel; `refusal`: one refusal's size."""

    def __init__(self, sock, server_port, sent, refusal):
        local = sock.getsockname()[1]
        unsent, unread = tcp_queues(local, server_port)
        server_unacked, server_unread = tcp_queues(server_port, local)
        self.taken = sent - unsent - server_unread
        self.drained = server_unacked + unread
        self.refusal = refusal

    def check(self, message):
        # Each refusal of what the server took is queued (counting at least its size), in the
        # kernel, or one over the limit; a server that reads on without room takes all it is sent.
        refusals = (WRITE_LIMIT + self.drained) // self.refusal + 1
        assert self.taken <= refusals * len(message) + READ_SLACK, \
            "took %d KiB (%d refusals) for a limit of %d refusals" % (
                self.taken >> 10, self.taken // len(message), refusals)


def refusals_flood(port, configuration, refused, pid, before):
    sock = ws_handshake(port, timeout=30)
    frames = ServerFrames(sock)
    try:
        if configuration:
            sock.sendall(ws_frame(1, configuration.encode(), masked=True))
            got = []
            while not got:
                got = frames.feed()
            assert got[0][0] == 2 and msgpack.unpackb(got[0][1], raw=False)["success"], got
        message = ws_frame(*refused, masked=True)
        sock.sendall(message)
        got = []
        while not got:
            got = frames.feed()
        refusal = len(got[0][1]) + 2
        # Twice what fills the write limit: a server that reads on regardless takes it all.
        most = 2 * (WRITE_LIMIT // refusal + READ_SLACK // len(message))
        sent = unread_flood(sock, message, most)
        flood = Flood(sock, port, sent, refusal)
        # Another session is answered meanwhile.
        assert ws_results(port, [b"[2]"]) == [[2]]
        flood.check(message)
        if not SANITIZED:
            growth = peak_rss_kib(pid) - before
            assert growth < GROWTH_BOUND_KIB, "%d MiB for %d refusals" % (growth >> 10, sent // len(message))

        # Once read, every message has its refusal, and the stream serves on.
        rest = (-sent) % len(message)
        tail = message[len(message) - rest:] if rest else b""
        if configuration:
            tail += ws_frame(2, b"[3]", masked=True)
        count = (sent + rest) // len(message)
        refusals, last = 0, None
        while refusals < count or (configuration and last is None):
            readable, writable = [sock], []
            if tail:
                readable, writable, _ = select.select([sock], [sock], [], 30)
                assert readable or writable, "no progress after %d of %d refusals" % (refusals, count)
            if writable:
                tail = tail[sock.send(tail):]
            if readable:
                for opcode, payload in frames.feed():
                    assert opcode == 2, (opcode, payload)
                    value = msgpack.unpackb(payload, raw=False)
                    if refusals < count:
                        refusals += 1
                        assert value["success"] is False, value
                    else:
                        last = value
        assert refusals == count
        if configuration:
            assert last == [3]
    finally:
        sock.close()


# configuration ("" none), the refused message (opcode, payload): refused at once, or in order
# with the results
REFUSED_FLOODS = [
    ("", (2, b"\0" * 500)),
    ('{"name": "one"}', (1, b"x" * 500)),
]


@contextmanager
def http_server_child(tmp_path):
    """A server child process on a free port serving the test zoo over HTTP, answering; yields its
    port and process, and checks that it stops cleanly."""
    web = free_port()
    child = subprocess.Popen([sys.executable, "-c", PROTOCOL_SERVER_CHILD, str(web), str(zoo_write(tmp_path / "zoo")),
                              "http"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started", child.stderr.read()
        assert ws_results(web, [b"[1]"]) == [[1]]
        yield web, child
        child.communicate("\n", timeout=60)
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=10)


@pytest.mark.parametrize("configuration, refused", REFUSED_FLOODS, ids=["binaries before configuration", "texts after it"])
def test_a_peer_that_floods_refusals_without_reading_is_read_no_further_than_the_write_limit(tmp_path, configuration, refused):
    with http_server_child(tmp_path) as (web, child):
        before = peak_rss_kib(child.pid)
        bounded(lambda: refusals_flood(web, configuration, refused, child.pid, before), 300, "the flood")


def refusals_behind_half_a_frame_set(port):
    """Model "two" gets one frame of a frame set, then texts, each refused after the frame set's
    result, until the server reads no more; the server's messages read up to its close, as
    (opcode, payload)."""
    sock = ws_handshake(port, timeout=30)
    frames = ServerFrames(sock)
    try:
        sock.sendall(ws_frame(1, b'{"name": "two"}', masked=True))
        got = []
        while not got:
            got = frames.feed()
        assert got[0][0] == 2 and msgpack.unpackb(got[0][1], raw=False)["success"], got
        sock.sendall(ws_frame(2, b"[1]", masked=True))
        # Each held refusal counts at least its fixed cost (64 bytes) against the limit.
        unread_flood(sock, ws_frame(1, b"x", masked=True), WRITE_LIMIT // 64 + 1)
        got = []
        while not got or got[-1][0] != 8:
            got += frames.feed()
        return got
    finally:
        sock.close()


def test_refusals_held_for_a_frame_set_that_waits_for_input_end_the_stream(tmp_path):
    # Reads that waited for room the held refusals cannot get would never see the peer again.
    with http_server_child(tmp_path) as (web, _):
        got = bounded(lambda: refusals_behind_half_a_frame_set(web), 300, "the flood")
        assert int.from_bytes(got[-1][1][:2], "big") == 1008, got[-1]
        assert b"exceed the limit" in got[-1][1], got[-1]
        assert all(opcode == 2 for opcode, _ in got[:-1])
        assert ws_results(web, [b"[2]"]) == [[2]]
