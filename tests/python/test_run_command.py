"""The serving script of the run command (scripts/serve.py) in a child process: it serves the sample
zoo over TCP and HTTP, answers commands and streams, and ends cleanly on SIGINT and SIGTERM."""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import msgpack
import pytest
from websockets.sync.client import connect

import Zentrik
from server_support import Connection, free_port

ROOT = Path(__file__).resolve().parent.parent.parent
SERVE = ROOT / "scripts" / "serve.py"
SAMPLE_MODELS = {"echo", "pair", "slow"}
START_TIMEOUT = 30


class Serving:
    """The serving script on two free ports; the lines it printed are kept."""

    def __init__(self):
        self.tcp, self.http = free_port(), free_port()
        env = dict(os.environ, PYTHONPATH=os.path.dirname(Zentrik.__file__))
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVE), "--tcp-port", str(self.tcp), "--http-port", str(self.http)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            if line.startswith("Press Ctrl-C"):
                return
        self.end()
        pytest.fail("serving script did not start: %r %r" % (self.lines, self.proc.stderr.read()))

    def stop(self, sig, within=5.0):
        """Sends `sig`; returns the exit status and how long the script took to end."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=within + 5)
        finally:
            self.end()
        return status, time.monotonic() - start

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def serving():
    s = Serving()
    yield s
    s.end()


def modelzoo_over_tcp(port):
    c = Connection(port)
    try:
        c.send(json.dumps({"op": "modelzoo", "VERSION": 4}).encode())
        return json.loads(c.recv())
    finally:
        c.sock.close()


def stream_over_tcp(port, model, frames):
    c = Connection(port)
    try:
        c.send(json.dumps({"op": "stream", "name": model, "VERSION": 4}).encode())
        for frame in frames:
            for part in frame:
                c.send(part)
        results = [msgpack.unpackb(c.recv()) for _ in frames]
        c.send(b"")
        assert c.recv() is None
        return results
    finally:
        c.sock.close()


def stream_over_websocket(port, model, frames):
    with connect("ws://127.0.0.1:%d/v1/stream" % port, open_timeout=10, close_timeout=5) as ws:
        ws.send(json.dumps({"name": model}))
        reply = msgpack.unpackb(ws.recv(timeout=10))
        assert reply["success"] is True
        for frame in frames:
            for part in frame:
                ws.send(part)
        return [msgpack.unpackb(ws.recv(timeout=10)) for _ in frames]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_serves_the_sample_zoo_and_stops_on_a_signal(serving, sig):
    assert any(("TCP" in line and str(serving.tcp) in line) for line in serving.lines)
    assert any(("HTTP" in line and str(serving.http) in line) for line in serving.lines)

    zoo = modelzoo_over_tcp(serving.tcp)
    assert zoo["success"] is True
    assert {entry["name"] for entry in zoo["modelzoo"]} == SAMPLE_MODELS
    with urllib.request.urlopen("http://127.0.0.1:%d/v1/modelzoo" % serving.http, timeout=10) as reply:
        assert set(json.loads(reply.read())) == SAMPLE_MODELS

    frames = [[b'{"k": %d}' % k] for k in range(5)]
    assert stream_over_tcp(serving.tcp, "echo", frames) == [{"k": k} for k in range(5)]
    assert stream_over_websocket(serving.http, "echo", frames) == [{"k": k} for k in range(5)]
    assert stream_over_tcp(serving.tcp, "pair", [[b"1", b"[2]"]]) == [[1, [2]]]

    status, took = serving.stop(sig)
    assert status == 0
    assert took < 5.0


def test_a_port_in_use_ends_the_script_with_an_error():
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        env = dict(os.environ, PYTHONPATH=os.path.dirname(Zentrik.__file__))
        done = subprocess.run([sys.executable, str(SERVE), "--tcp-port", str(free_port()), "--http-port", str(port)],
                              env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.startswith("serve: ")


def test_http_port_in_use_raises_within_a_second(tmp_path):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        s = Zentrik.Server(port, str(tmp_path), "http")
        begin = time.monotonic()
        with pytest.raises(RuntimeError):
            s.start()
        assert time.monotonic() - begin < 1.0
        assert not s.is_running()
