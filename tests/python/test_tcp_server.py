"""The TCP AI server seen by raw-socket clients: command replies and failures, sleep, streams
(failed starts, order, two inputs), the rule on remote clients, oversized commands, and clients
killed in the middle of a frame."""
import json
import os
import subprocess
import sys
import time

import pytest

import Zentrik
from cloud_standin import CloudStandin
from server_support import VERSION, Connection, ServerChild, free_port, running_server, wait_until, zoo_write


def command(op, **args):
    return dict({"op": op, "VERSION": VERSION}, **args)


def model_write(zoo, name, version=8, device=None, pre_process=({},)):
    params = {
        "ConfigVersion": version, "Checksum": "c-" + name,
        "DEVICE": [dict({"DeviceType": "DUMMY"}, **(device or {}))],
        "MODEL_PARAMETERS": [{"ModelPath": name + ".bin", "ModelInputW": 1, "ModelInputH": 1, "ModelInputC": 1,
                              "ModelInputN": 1}],
        "PRE_PROCESS": None if pre_process is None else list(pre_process),
    }
    (zoo / name).mkdir(parents=True)
    (zoo / name / (name + ".json")).write_text(json.dumps(params))


@pytest.fixture
def zoo(tmp_path):
    folder = zoo_write(tmp_path / "zoo")
    model_write(folder, "newer", version=99)
    # One processor per simulated device, frames long enough to tell parallel from serial.
    model_write(folder, "three", device={"SimulateTime_ms": 200, "ThreadPackSize": 1})
    return folder


@pytest.fixture
def port(zoo):
    """The port of a server of this process serving the zoo; stopped at the end."""
    port = free_port()
    server = Zentrik.Server(tcp_port=port, model_zoo_dir=str(zoo))
    server.start()
    yield port
    server.stop()
    assert not server.is_running()


def closed(conn):
    return conn.recv() is None


FAILURES = [
    (json.dumps({"op": "modelzoo"}), "Protocol version data is missing"),
    (json.dumps({"op": "modelzoo", "VERSION": 3}), "'3' is older than server-supported version range [4, 4]"),
    (json.dumps({"op": "modelzoo", "VERSION": 5}), "is newer than server-supported version range [4, 4]"),
    ("[1,2]", "Message header from client '127.0.0.1' is incorrect"),
    (json.dumps({"op": "ping", "VERSION": 4}), "Unsupported op 'ping' requested from client '127.0.0.1'."),
    (json.dumps({"VERSION": 4}), "Message header from client '127.0.0.1' does not contain op"),
    ("{not json", "[ERROR]Parsing error"),
]


def test_commands_and_failures_on_one_connection(port):
    with Connection(port) as c:
        text = c.command_text(command("modelzoo"))
        assert text.startswith('{"VERSION":4,"modelzoo":[') and text.endswith('],"success":true}')
        names = {entry["name"] for entry in json.loads(text)["modelzoo"]}
        assert names == {"one", "two", "fail", "slow", "newer", "three"}
        for payload, msg in FAILURES:
            reply = c.command(payload.encode())
            assert set(reply) == {"VERSION", "msg", "success"}, payload
            assert reply["VERSION"] == 4 and reply["success"] is False
            assert msg in reply["msg"], payload
            assert c.command_text(command("modelzoo")) == text, "after " + payload
        assert c.command_text(command("trace_manage")) == '{"VERSION":4,"success":true,"trace_manage":null}'
        c.send(b"")
        assert closed(c)


def test_sleep(port):
    with Connection(port) as c:
        begin = time.monotonic()
        assert c.command_text(command("sleep", sleep_time_ms=250)) == '{"VERSION":4,"success":true}'
        assert time.monotonic() - begin >= 0.25
        begin = time.monotonic()
        assert c.command(command("sleep", sleep_time_ms=0.0004))["success"]
        assert time.monotonic() - begin < 0.2
        reply = c.command(command("sleep", sleep_time_ms="x"))
        assert reply["success"] is False and "type must be number" in reply["msg"]


@pytest.mark.parametrize("name, msg", [("nosuchmodel", "nosuchmodel"), ("newer", "99")])
def test_a_stream_that_cannot_start_answers_once(port, name, msg):
    with Connection(port, timeout=3) as c:
        c.stream_open(name)
        error = c.result()
        assert set(error) == {"VERSION", "msg", "success"}
        assert error["VERSION"] == 4 and error["success"] is False and msg in error["msg"]
        c.send(b'{"i":1}')
        c.send(b'{"i":2}')
        c.send(b"")
        assert closed(c), "later frames get no answer; the empty frame closes"


@pytest.mark.parametrize("pre_process", [[], None])
def test_a_stream_on_a_model_without_inputs_ends_with_its_error(tmp_path, pre_process):
    model_write(tmp_path / "zoo", "noinputs", pre_process=pre_process)
    with running_server(tmp_path / "zoo", "asio") as (_, port), Connection(port, timeout=5) as c:
        c.stream_open("noinputs")
        error = c.result()
        assert error["success"] is False and "Model 'noinputs' has no inputs" in error["msg"], error
        c.send(b"")
        assert closed(c)


def test_a_thousand_frames_at_depth_eight_come_back_in_order(port):
    with Connection(port) as c:
        c.stream_open("one")
        frames, sent = 1000, 0
        while sent < 8:
            c.send(b'{"i":%d}' % sent)
            sent += 1
        for k in range(frames):
            assert c.result() == {"i": k}
            if sent < frames:
                c.send(b'{"i":%d}' % sent)
                sent += 1
        c.send(b"")
        assert closed(c)


def test_a_two_input_model_returns_both(port):
    with Connection(port) as c:
        c.stream_open("two")
        for k in range(3):
            c.send(b"%d" % k)
            c.send(b'"b"')
        assert [c.result() for _ in range(3)] == [[0, "b"], [1, "b"], [2, "b"]]
        c.sock.shutdown(1)  # closing the sending side also ends the input
        assert closed(c)


def test_remote_clients_are_limited(port):
    with CloudStandin() as cloud:
        url = cloud.url
        with Connection(port, source="127.0.0.2") as c:
            assert "Server shutdown from remote client is prohibited" in c.command(command("shutdown"))["msg"]
            reply = c.command(command("zoo_manage", args={"rescan": True}))
            assert "Server model zoo management from remote client is prohibited" in reply["msg"]
            c.stream_open("org/zoo/m", {"CloudURL": url})
            error = c.result()
            assert error["success"] is False
            assert ("AI server model zoo: Cloud zoo address '%s' is not allowed for remote clients" % url) in error["msg"]
        assert cloud.requests() == []
        with Connection(port) as c:
            assert c.command(command("modelzoo"))["success"], "the server keeps running"


def vm_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def test_an_oversized_command_is_refused_without_allocating(port):
    before = vm_rss_kib()
    with Connection(port) as c:
        c.sock.sendall(b"\xff\xff\xff\xff")
        reply = json.loads(c.recv())
        assert reply["success"] is False and reply["VERSION"] == 4
        assert "Incoming packet length 4294967295 exceeds the limit of 1048576 bytes" in reply["msg"]
        assert closed(c)
    assert vm_rss_kib() - before < 8 * 1024
    with Connection(port) as c:
        assert c.command(command("modelzoo"))["success"]


# A client that sends `payload` (hex) and waits to be killed.
KILLED_CLIENT = """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(bytes.fromhex(sys.argv[2]))
print("sent", flush=True)
time.sleep(60)
"""


def frame(payload):
    return len(payload).to_bytes(4, "big") + payload


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_clients_killed_mid_frame_leave_nothing_behind(port):
    with Connection(port) as c:  # lasting threads and descriptors (error log, trace writer) exist from here on
        assert c.command(b"not json")["success"] is False
        c.stream_open("three")
        for k in range(3):
            c.send(b"%d" % k)
        assert [c.result() for _ in range(3)] == [0, 1, 2]
    time.sleep(0.2)
    before = counts()
    stream = frame(json.dumps(command("stream", name="slow")).encode()) + frame(b"1") * 5
    for payload in [b"\x00\x00\x01\x00{\"op\"", stream + b"\x00\x00\x00\x10{\"i\""]:
        child = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT, str(port), payload.hex()],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "sent"
            time.sleep(0.1)
        finally:
            child.kill()
            child.wait(timeout=10)
            child.stdout.close()
    assert wait_until(lambda: counts() <= before), (counts(), before)

    # Every simulated device is free: a model on all three runs three frames at once.
    with Connection(port) as c:
        c.stream_open("three")
        begin = time.monotonic()
        for k in range(3):
            c.send(b"%d" % k)
        assert [c.result() for _ in range(3)] == [0, 1, 2]
        assert time.monotonic() - begin < 0.45


def test_a_server_on_port_zero_reports_the_port_it_bound():
    with CloudStandin() as service:
        service.script("other", [{"status": 200}] * 20)
        env = {"KX_SERVER_PING_URL": service.url + "/status", "KX_SERVER_PING_INTERVAL": "0.2",
               "KX_SERVER_HOSTNAME": "h"}
        child = ServerChild(0, env=env)
        try:
            assert wait_until(lambda: len(service.requests()) >= 1)
            (url,) = json.loads(service.requests()[0]["body"])["hostname"]
            prefix, port = url.rsplit(":", 1)
            assert prefix == "asio://h" and int(port) > 0
            with Connection(int(port)) as c:
                assert c.command(command("modelzoo"))["success"]
        finally:
            child.stop()
