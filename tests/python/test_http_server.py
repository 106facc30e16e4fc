"""The HTTP AI server through Zentrik.Server(port, zoo, "http"): its JSON routes over http.client,
its WebSocket stream over the websockets client and over raw sockets for hostile frames."""
import http.client
import json
import os
import socket
import struct
import threading
import time

import msgpack
import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from cloud_standin import CloudStandin
from server_support import (BOTH_SERVERS, SANITIZED, bounded, free_port, model_write, running_server, wait_until,
                            ws_handshake)

Zentrik = pytest.importorskip("Zentrik")

CORS = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers")
NOT_CONFIGURED = ("AI HTTP server: socket connection is not configured "
                  "(JSON initial configuration message was not received)")


@pytest.fixture
def zoo(tmp_path):
    folder = tmp_path / "zoo"
    folder.mkdir()
    return folder


@pytest.fixture
def server(zoo):
    """A running HTTP server over the zoo of models "m" and "l"; yields its port."""
    model_write(zoo, "m")
    model_write(zoo, "l", POST_PROCESS=[{"LabelsPath": "labels.json"}])
    (zoo / "l" / "labels.json").write_text('{"0": "cat"}')
    model_write(zoo, "nodev", device={"DeviceMask": 8})
    with running_server(zoo, "http") as (_, port):
        yield port


def request(port, method, path, body=None, source="127.0.0.1", headers=None):
    """(status, headers, body bytes) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read()
    finally:
        conn.close()


def stream(port, source=None):
    """A websockets client on "/v1/stream" (from `source` when given)."""
    sock = None
    if source:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    return connect("ws://127.0.0.1:%d/v1/stream" % port, sock=sock, max_size=None, open_timeout=10,
                   close_timeout=5)


def recv(ws, timeout=20):
    """The next message decoded from MessagePack, and whether it was binary."""
    data = ws.recv(timeout=timeout)
    return msgpack.unpackb(data if isinstance(data, bytes) else data.encode("latin-1"), raw=False), \
        isinstance(data, bytes)


def configure(ws, name, **extra):
    ws.send(json.dumps(dict({"name": name}, **extra)))
    return recv(ws)


def test_routes_answer_with_cors_headers_on_every_reply(server, zoo):
    cases = [
        ("GET", "/v1/modelzoo", None, 200),
        ("GET", "/v1/label_dictionary/m", None, 200),
        ("GET", "/v1/label_dictionary/l", None, 200),
        ("GET", "/v1/label_dictionary/nope", None, 500),
        ("GET", "/v1/label_dictionary/org/zoo/m", None, 500),
        ("GET", "/v1/system_info", None, 200),
        ("POST", "/v1/trace_manage", "{", 500),
        ("POST", "/v1/trace_manage", "{}", 200),
        ("POST", "/v1/zoo_manage", '{"rescan": true}', 200),
        ("POST", "/v1/sleep/-5", None, 200),
        ("POST", "/v1/sleep/0.0004", None, 200),
        ("POST", "/v1/sleep/nan", None, 200),
        ("POST", "/v1/sleep/abc", None, 404),
        ("GET", "/v1/nowhere", None, 404),
        ("GET", "/v1/shutdown", None, 405),
        ("OPTIONS", "/v1/trace_manage", None, 204),
        ("POST", "/v1/trace_manage", b"x" * (2 << 20), 413),
    ]
    got = {}
    for method, path, body, status in cases:
        code, headers, data = request(server, method, path, body)
        assert code == status, (method, path, data)
        for name in CORS:
            assert headers.get(name) == "*", (method, path, name)
        got[(method, path, body if body is None or len(body) < 100 else "big")] = (headers, data)
        if status == 200 and "/sleep/" not in path:
            assert headers["Content-Type"] == "application/json", path
        if status == 500:
            assert headers["Content-Type"] == "application/json", path
            reply = json.loads(data)
            assert set(reply) == {"msg", "success"} and reply["success"] is False, path

    zoo_reply = json.loads(got[("GET", "/v1/modelzoo", None)][1])
    assert set(zoo_reply) == {"m", "l", "nodev"}
    assert zoo_reply["m"]["DEVICE"][0]["DeviceType"] == "DUMMY"
    assert got[("GET", "/v1/label_dictionary/m", None)][1] == b"{}"
    assert json.loads(got[("GET", "/v1/label_dictionary/l", None)][1]) == {"0": "cat"}
    assert "No cloud zoo address is configured for model org/zoo/m" in \
        json.loads(got[("GET", "/v1/label_dictionary/org/zoo/m", None)][1])["msg"]
    assert "parse error" in json.loads(got[("POST", "/v1/trace_manage", "{")][1])["msg"]
    assert got[("POST", "/v1/zoo_manage", '{"rescan": true}')][1] == b"null"
    for path in ("/v1/sleep/-5", "/v1/sleep/0.0004", "/v1/sleep/nan"):
        headers, data = got[("POST", path, None)]
        assert data == b"" and "Content-Type" not in headers, path
    assert request(server, "GET", "/v1/system_info")[0] == 200, "the GET on /v1/shutdown stopped nothing"


def test_sleep_waits_on_a_timer(server):
    t0 = time.monotonic()
    code, headers, data = request(server, "POST", "/v1/sleep/250.000000")
    assert time.monotonic() - t0 >= 0.25
    assert (code, data) == (200, b"") and "Content-Type" not in headers
    t0 = time.monotonic()
    for path in ("/v1/sleep/-5", "/v1/sleep/0.0004", "/v1/sleep/inf"):
        assert request(server, "POST", path)[0] == 200
    assert time.monotonic() - t0 < 0.2

    # 200 sleeps of one second at once: none holds an I/O thread.
    results = []

    def one():
        results.append(request(server, "POST", "/v1/sleep/1000")[0])

    t0 = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    # Under the sanitizers' run the 200 client threads alone take longer.
    assert time.monotonic() - t0 < (20.0 if SANITIZED else 2.0)
    assert results == [200] * 200


def test_remote_peers_may_not_shut_down_or_manage_the_zoo(zoo):
    with running_server(zoo, "http") as (srv, port):
        for path, what in (("/v1/shutdown", "shutdown"), ("/v1/zoo_manage", "model zoo management")):
            code, _, data = request(port, "POST", path, "{}", source="127.0.0.2")
            assert code == 500
            assert "Server %s from remote client is prohibited" % what in json.loads(data)["msg"]
        assert srv.is_running()
        code, headers, data = request(port, "POST", "/v1/shutdown")
        assert (code, data, headers["Content-Type"]) == (200, b"null", "application/json")
        assert wait_until(lambda: not srv.is_running(), 1.0)


def test_port_in_use_raises_the_bind_failure():
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        srv = Zentrik.Server(holder.getsockname()[1], "", "http")
        t0 = time.monotonic()
        with pytest.raises(RuntimeError, match="Address already in use"):
            srv.start()
        assert time.monotonic() - t0 < 1.0
        assert not srv.is_running()


def test_stream_configures_and_returns_frames_in_order(server):
    with stream(server) as ws:
        reply, binary = configure(ws, "m")
        assert binary and reply["success"] is True
        assert reply["model_params"]["DEVICE"][0]["DeviceType"] == "DUMMY"
        for k in range(1000):
            ws.send(b'{"i":%d}' % k)
        for k in range(1000):
            assert recv(ws) == ({"i": k}, True)
    with stream(server) as ws:
        reply, binary = configure(ws, "m", config=None)
        assert binary and reply["success"] is True
        ws.send(b"[5]")
        assert recv(ws) == ([5], True)


def test_stream_rejections_keep_the_connection(server):
    with stream(server) as ws:
        ws.send(b"frame")
        reply, binary = recv(ws)
        assert binary and reply["success"] is False and NOT_CONFIGURED in reply["msg"]

        reply, binary = configure(ws, "unknown")
        assert binary and reply["success"] is False
        assert "Cannot find the model in the model zoo with name = unknown" in reply["msg"]

        assert configure(ws, "m")[0]["success"] is True
        ws.send(b"")
        reply, binary = recv(ws)
        assert binary and reply["success"] is False
        assert "AI HTTP server: empty data is received: ignoring" in reply["msg"]
        ws.send(b"[1]")
        assert recv(ws) == ([1], True)

    with stream(server) as ws:
        reply, binary = configure(ws, "nodev")
        assert binary and reply["success"] is False
        with pytest.raises(TimeoutError):
            ws.recv(timeout=0.3)
        assert configure(ws, "m")[0]["success"] is True
        ws.send(b"[2]")
        assert recv(ws) == ([2], True)


def test_remote_configuration_may_not_name_another_cloud_address(server):
    with CloudStandin() as cloud:
        with stream(server, source="127.0.0.2") as ws:
            reply, binary = configure(ws, "org/zoo/m", config={"CloudURL": cloud.url})
        assert binary and reply["success"] is False
        assert ("AI server model zoo: Cloud zoo address '%s' is not allowed for remote clients" % cloud.url) \
            in reply["msg"]
        assert cloud.requests() == []


def close_code(sock):
    """The status code of the close frame the server sends next."""
    data = b""
    while len(data) < 4:
        chunk = sock.recv(4096)
        assert chunk, "closed without a close frame"
        data += chunk
    assert data[0] == 0x88, data
    return struct.unpack(">H", data[2:4])[0]


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def test_hostile_frames_close_the_connection(server):
    sock = ws_handshake(server)
    before = rss_kib()
    # FIN + binary, masked, 64-bit length 2^32, mask key: no payload follows.
    sock.sendall(bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 32) + b"\x01\x02\x03\x04")
    assert close_code(sock) == 1009
    assert rss_kib() - before < 8 * 1024
    sock.close()

    sock = ws_handshake(server)
    sock.sendall(bytes([0x82, 0x05]) + b"hello")  # not masked
    assert close_code(sock) == 1002
    sock.close()

    with stream(server) as ws:
        assert configure(ws, "m")[0]["success"] is True


def test_closing_session_does_not_hold_up_other_connections(zoo):
    model_write(zoo, "slow", device={"SimulateTime_ms": 2000, "DeviceMask": 1})
    model_write(zoo, "quick", device={"SimulateTime_ms": 5, "DeviceMask": 6})
    with running_server(zoo, "http") as (_, port):
        with stream(port) as other:
            assert configure(other, "quick")[0]["success"] is True
            with stream(port) as closing:
                assert configure(closing, "slow")[0]["success"] is True
                for k in range(3):
                    closing.send(b"[%d]" % k)
            for k in range(20):
                t0 = time.monotonic()
                other.send(b"[%d]" % k)
                assert recv(other) == ([k], True)
                # A frame held up by the closing session would wait seconds: a bound well under
                # them, which a loaded host's pauses do not reach.
                assert time.monotonic() - t0 < 1.0, k


def process_counts():
    with open("/proc/self/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return threads, len(os.listdir("/proc/self/fd"))


def test_stop_with_sessions_mid_stream_returns_promptly(zoo):
    model_write(zoo, "m", device={"SimulateTime_ms": 20, "DeviceMask": 7, "ThreadPackSize": 1})
    # The process's lasting threads and descriptors (device locks, agent cache) come first.
    with running_server(zoo, "http") as (_, port):
        with stream(port) as ws:
            configure(ws, "m")
            ws.send(b"[0]")
            recv(ws)
    port = free_port()
    before = process_counts()
    srv = Zentrik.Server(port, str(zoo), "http")
    bounded(srv.start, 10, "Server.start")
    clients = []
    try:
        for _ in range(50):
            ws = stream(port).__enter__()  # closed below without a close handshake
            clients.append(ws)
            assert configure(ws, "m")[0]["success"] is True
            for k in range(5):
                ws.send(b"[%d]" % k)
        assert recv(clients[-1]) == ([0], True)
        t0 = time.monotonic()
        bounded(srv.stop, 10, "Server.stop")
        assert time.monotonic() - t0 < 2.0
        assert not srv.is_running()
    finally:
        # The server is gone: no close handshake to wait for.
        for ws in clients:
            ws.close_timeout = 0.05
            ws.close()
        bounded(srv.stop, 10, "Server.stop")
    del srv
    # Nothing left behind: a thread of an earlier test may end meanwhile, so fewer is fine.
    assert wait_until(lambda: all(now <= then for now, then in zip(process_counts(), before)), 5), \
        (process_counts(), before)


def test_status_reports_list_both_servers_of_a_process():
    import subprocess
    import sys
    with CloudStandin() as service:
        service.script("other", [{"status": 200}] * 50)
        tcp, web = free_port(), free_port()
        env = dict(os.environ, KX_SERVER_PING_URL=service.url + "/status", KX_SERVER_PING_INTERVAL="0.2",
                   KX_SERVER_HOSTNAME="h")
        child = subprocess.Popen([sys.executable, "-c", BOTH_SERVERS, str(tcp), str(web), "", "0"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "started"
            want = ["asio://h:%d" % tcp, "http://h:%d" % web]
            assert wait_until(lambda: any(json.loads(r["body"])["hostname"] == want for r in service.requests()), 10)
        finally:
            child.stdin.close()
            try:
                assert child.wait(timeout=30) == 0
            finally:
                child.kill()
                child.stdout.close()


def test_large_input_pauses_reading_and_every_frame_comes_back(zoo):
    # 80 frames of 1 MiB outrun a model of 20 ms a frame: reading pauses above 64 MiB queued and
    # resumes as the processors drain the queue.
    model_write(zoo, "m", device={"SimulateTime_ms": 20})
    big = b'"' + b"a" * ((1 << 20) - 2) + b'"'
    with running_server(zoo, "http") as (_, port):
        with stream(port) as ws:
            assert configure(ws, "m")[0]["success"] is True
            sender = threading.Thread(target=lambda: [ws.send(big) for _ in range(80)])
            sender.start()
            for k in range(80):
                result, binary = recv(ws, timeout=60)
                assert binary and len(result) == len(big) - 2, k
            sender.join(60)
            assert not sender.is_alive()
