"""Hostile clients of both servers: stream frames nested too deep for the simulated device, bytes
that are not UTF-8 in commands and frames, trace numbers out of range. Each gets an error reply or
an error result and the server goes on serving; the servers run in a child process, so a fault
that ends the process fails the test instead of ending it."""
import http.client
import json
import subprocess
import sys

import msgpack
import pytest
from websockets.sync.client import connect

from server_support import BOTH_SERVERS, VERSION, Connection, free_port, zoo_write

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
