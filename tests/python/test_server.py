"""Python class Server: protocol names, start failures (port in use, HTTP, zoo folder), start,
wait and stop in their states, the with-block, and stopping while clients are connected (idle,
sleeping, streaming through a Python post-processor); trace management over the TCP server."""
import json
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import msgpack
import pytest
from websockets.sync.client import connect

import Zentrik
from server_support import (BOTH_SERVERS, STOP_GRACE_S, STOP_MARGIN_S, VERSION, Connection, ServerChild, child_run,
                            free_port, plugin_modules, wait_until, zoo_write)


@pytest.fixture
def zoo(tmp_path):
    return zoo_write(tmp_path / "zoo")


def started(zoo):
    port = free_port()
    s = Zentrik.Server(tcp_port=port, model_zoo_dir=str(zoo))
    s.start()
    return s, port


def refused(port):
    with socket.socket() as c:
        return c.connect_ex(("127.0.0.1", port)) != 0


@pytest.mark.parametrize("protocol", ["https", "ASIO", "Asio", " asio", "HTTP"])
def test_unknown_protocols_are_refused(protocol):
    with pytest.raises(RuntimeError, match="Unknown server protocol specified: " + re.escape(protocol) + "\n"):
        Zentrik.Server(protocol=protocol)


def test_members_defaults_and_docstrings():
    docs = {"start": "Start server thread", "wait": "Effectively wait until server thread exits",
            "stop": "Stop server thread", "is_running": "Check if server is running"}
    for name, doc in docs.items():
        assert getattr(Zentrik.Server, name).__doc__.strip().endswith(doc)
    assert re.search(r"tcp_port: [\w. |]+ = 8778, model_zoo_dir: str = '', protocol: str = ''",
                     Zentrik.Server.__init__.__doc__)
    assert "do_wait: bool = True" in Zentrik.Server.stop.__doc__
    s = Zentrik.Server()
    assert not s.is_running()
    s.stop()  # nothing to stop
    s.wait()
    with pytest.raises(TypeError):
        Zentrik.Server(tcp_port="8778")


def test_port_zero_starts_and_stops(zoo):
    for protocol in ["", "asio", "http"]:
        s = Zentrik.Server(tcp_port=0, model_zoo_dir=str(zoo), protocol=protocol)
        s.start()
        assert s.is_running()
        s.stop()
        assert not s.is_running()


@pytest.mark.parametrize("protocol, head", [("asio", "AI server"), ("http", "AI HTTP server")])
def test_port_in_use_fails_within_a_second_saying_why(zoo, protocol, head):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        s = Zentrik.Server(tcp_port=port, model_zoo_dir=str(zoo), protocol=protocol)
        begin = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            s.start()
        assert time.monotonic() - begin < 1.0
        assert str(raised.value).splitlines()[1] == \
            "%s: cannot listen on port %d: bind: Address already in use" % (head, port)
        assert not s.is_running()
        s.stop()


def test_negative_port_means_8778(zoo):
    # Proven without serving on 8778: with the port held here, the server cannot bind it.
    with socket.socket() as holder:
        try:
            holder.bind(("0.0.0.0", 8778))
        except OSError:
            pytest.skip("port 8778 is in use on this host")
        holder.listen()
        with pytest.raises(RuntimeError, match="cannot listen on port 8778: bind: Address already in use\n"):
            Zentrik.Server(tcp_port=-5, model_zoo_dir=str(zoo)).start()


def test_zoo_folder_failure_is_raised_from_start(tmp_path):
    s = Zentrik.Server(tcp_port=0, model_zoo_dir=str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="missing"):
        s.start()
    assert not s.is_running()


# argv: the folder of server_support, a temporary folder. Servers of both protocols fail to start
# on missing folders, then a TCP and an HTTP server over a healthy zoo rescan the zoos of the
# process; prints the two replies.
RESCAN_AFTER_FAILED_STARTS = r"""
import http.client, json, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import Zentrik
from server_support import VERSION, Connection, free_port, running_server, zoo_write
base = Path(sys.argv[2])
for protocol in ("asio", "http"):
    try:
        Zentrik.Server(free_port(), str(base / ("missing-" + protocol)), protocol).start()
        sys.exit("started on a missing folder: " + protocol)
    except RuntimeError as e:
        assert "missing-" + protocol in str(e), str(e)
zoo = zoo_write(base / "zoo")
replies = {}
with running_server(zoo, "asio") as (tcp, tcp_port), running_server(zoo, "http") as (web, web_port):
    with Connection(tcp_port) as c:
        replies["tcp"] = c.command({"op": "zoo_manage", "VERSION": VERSION, "args": {"rescan": True}})
    conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=10)
    try:
        conn.request("POST", "/v1/zoo_manage", body='{"rescan": true}', headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        replies["http"] = [response.status, response.read().decode()]
    finally:
        conn.close()
print(json.dumps(replies))
"""


def test_a_failed_start_leaves_no_zoo_for_later_rescans(tmp_path):
    done = child_run(RESCAN_AFTER_FAILED_STARTS, [Path(__file__).parent, tmp_path], what="rescan after failed starts")
    replies = json.loads(done.stdout.splitlines()[-1])
    assert replies == {"tcp": {"VERSION": VERSION, "success": True, "zoo_manage": None}, "http": [200, "null"]}


def test_start_twice_stop_without_wait_then_start_again(zoo):
    s, port = started(zoo)
    s.start()  # running: nothing happens
    assert s.is_running()
    with Connection(port) as c:
        assert c.command({"op": "modelzoo", "VERSION": VERSION})["success"]
    s.stop(False)
    assert wait_until(lambda: not s.is_running())
    s.wait()
    assert not s.is_running()
    s.start()
    assert s.is_running()
    with Connection(port) as c:
        assert c.command({"op": "modelzoo", "VERSION": VERSION})["success"]
    s.stop()
    assert refused(port)


def test_wait_on_one_thread_while_another_stops(zoo):
    s, port = started(zoo)
    errors = []

    def waiter():
        try:
            s.wait()
        except Exception as e:  # noqa: BLE001 - any failure is the test's finding
            errors.append(e)

    thread = threading.Thread(target=waiter)
    thread.start()
    time.sleep(0.05)
    assert thread.is_alive()  # waiting with the interpreter lock released
    s.stop()
    thread.join(timeout=10)
    assert not thread.is_alive() and errors == []
    assert not s.is_running() and refused(port)


def test_raising_with_block_stops_the_server_and_propagates(zoo):
    port = free_port()
    with pytest.raises(ValueError, match="from the block"):
        with Zentrik.Server(tcp_port=port, model_zoo_dir=str(zoo)) as s:
            s.start()
            assert s.is_running()
            raise ValueError("from the block")
    assert not s.is_running()
    assert refused(port)


def test_shutdown_command_ends_the_server_thread(zoo):
    s, port = started(zoo)
    with Connection(port) as c:
        assert c.command_text({"op": "shutdown", "VERSION": VERSION}) == '{"VERSION":4,"success":true}'
    assert wait_until(lambda: not s.is_running())
    s.wait()
    s.stop()


def test_trace_manage_over_the_server(zoo):
    s, port = started(zoo)
    try:
        with Connection(port) as c:
            assert c.command_text({"op": "trace_manage", "VERSION": VERSION}) == \
                '{"VERSION":4,"success":true,"trace_manage":null}'
            reply = c.command({"op": "trace_manage", "VERSION": VERSION,
                               "args": {"config_get": 1, "config_set": {"CoreTaskServerAsio": 2}}})
            assert reply["success"] and reply["trace_manage"]["config_get"]["CoreTaskServerAsio"] == "None"
            reply = c.command({"op": "trace_manage", "VERSION": VERSION, "args": {"config_get": None}})
            assert reply["trace_manage"]["config_get"]["CoreTaskServerAsio"] == "Detailed"
            c.command({"op": "modelzoo", "VERSION": VERSION})
            text = c.command({"op": "trace_manage", "VERSION": VERSION, "args": {"trace_read": {}}})["trace_manage"]
            assert "CoreTaskServerAsio::connectionHandle" in text["trace_read"]
            part = c.command({"op": "trace_manage", "VERSION": VERSION,
                              "args": {"trace_read": {"offset": 2, "size": 5}}})["trace_manage"]["trace_read"]
            assert part == text["trace_read"][2:7]
            # A conversion error is an error reply; the connection goes on.
            bad = c.command({"op": "trace_manage", "VERSION": VERSION, "args": {"config_set": [1]}})
            assert bad["success"] is False and "cannot use key() for non-object iterators" in bad["msg"]
            c.command({"op": "trace_manage", "VERSION": VERSION, "args": {"config_set": None}})
            assert c.command({"op": "modelzoo", "VERSION": VERSION})["success"]
    finally:
        s.stop()


def stream_forever(conn, stop, results, drain=False):
    """Keeps up to 4 frames outstanding on an open stream until `stop` is set or the server ends
    the stream; counts the results. With `drain` the outstanding results are read before it
    returns, leaving the stream open and idle."""
    outstanding = 0
    try:
        while not stop.is_set():
            while outstanding < 4:
                conn.send(b'{"i":1}')
                outstanding += 1
            if conn.result() is None:
                return
            outstanding -= 1
            results.append(1)
        while drain and outstanding and conn.result() is not None:
            outstanding -= 1
            results.append(1)
    except OSError:
        pass


def test_stop_with_idle_sleeping_and_streaming_clients(zoo):
    s, port = started(zoo)
    idle = Connection(port)
    assert idle.command({"op": "modelzoo", "VERSION": VERSION})["success"]
    sleeper = Connection(port)
    sleeper.send(json.dumps({"op": "sleep", "VERSION": VERSION, "sleep_time_ms": 1e300}).encode())
    streamer = Connection(port)
    streamer.stream_open("slow")
    stop, results = threading.Event(), []
    # The simulated devices are shared by every process of the host: the stream goes idle before
    # the stop, so that another process holding them cannot stretch it.
    worker = threading.Thread(target=stream_forever, args=(streamer, stop, results, True))
    worker.start()
    try:
        assert wait_until(lambda: len(results) >= 2)
        stop.set()
        worker.join(timeout=30)
        assert not worker.is_alive()
        begin = time.monotonic()
        s.stop()
        assert time.monotonic() - begin < STOP_GRACE_S + STOP_MARGIN_S
        assert not s.is_running()
    finally:
        stop.set()
        streamer.close()  # ends a worker still reading
        worker.join(timeout=10)
        for c in (idle, sleeper, streamer):
            c.close()
    assert not worker.is_alive()


POST_PROCESSOR = textwrap.dedent("""
    import json, time

    class PostProcessor:
        def __init__(self, params):
            pass

        def forward(self, arrays, details):
            time.sleep(0.02)
            return json.dumps({"sum": int(arrays[0].sum())})
""")


def test_stop_while_a_stream_runs_a_python_post_processor(tmp_path):
    """The server runs in a child whose module folder holds the runtime test plug-in (the
    allocator loads the plug-ins beside the module); its echo agent feeds a Python
    post-processor, which takes the interpreter lock on a server thread."""
    modules = plugin_modules(tmp_path)
    device_type = f"SRVPOST{os.getpid()}"
    zoo = tmp_path / "zoo"
    (zoo / "py").mkdir(parents=True)
    post = zoo / "py" / "post.py"  # the zoo takes files from the package's folder
    post.write_text(POST_PROCESSOR)
    (zoo / "py" / "py.json").write_text(json.dumps({
        "ConfigVersion": 8, "Checksum": "c-py",
        "MODEL_PARAMETERS": [{"ModelPath": "m1.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": "post.py"}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": "T4Z"}],
    }))
    port = free_port()
    child = ServerChild(port, zoo, env={"KX_TEST_PLUGIN_TYPES": f"T4Z/{device_type}/1"}, module_dir=modules)
    stop, results = threading.Event(), []
    try:
        idle = Connection(port)
        assert idle.command({"op": "modelzoo", "VERSION": VERSION})["modelzoo"][0]["name"] == "py"
        streamer = Connection(port)
        streamer.stream_open("py")
        streamer.send(bytes([3, 4]))
        assert streamer.result() == {"sum": 7}
        worker = threading.Thread(target=stream_forever, args=(streamer, stop, results))
        worker.start()
        assert wait_until(lambda: len(results) >= 3)
        outcome = child.stop()
        assert outcome["stop_s"] < STOP_GRACE_S + STOP_MARGIN_S
        assert outcome["running"] is False
        stop.set()
        worker.join(timeout=10)
        assert not worker.is_alive()
        idle.close()
        streamer.close()
    finally:
        stop.set()
        child.kill()
        for suffix in ("", "_lock"):
            Path(f"/dev/shm/kx_mutex_{device_type}_0{suffix}").unlink(missing_ok=True)


def stream_tcp(port, device):
    conn = Connection(port)
    conn.stream_open("one", {"DEVICE": [device]})
    conn.send(b"1")
    return conn


def stream_websocket(port, device):
    ws = connect("ws://127.0.0.1:%d/v1/stream" % port, open_timeout=10, close_timeout=1)
    ws.send(json.dumps({"name": "one", "config": {"DEVICE": [device]}}))
    assert msgpack.unpackb(ws.recv(timeout=10), raw=False)["success"] is True
    ws.send(b"1")
    return ws


# A client's simulated time far beyond any stop: given outright, or as a hundredth of the device
# time-out. Both streams run on one server (a TCP stop takes both its graces), each on a device of
# its own, so that no frame waits for another's lock.
LONG_FRAME_DEVICES = [{"SimulateTime_ms": 600000, "DeviceMask": 1}, {"DeviceTimeout_ms": 60000000, "DeviceMask": 2}]


@pytest.mark.parametrize("opener", [stream_tcp, stream_websocket])
def test_a_stop_does_not_wait_for_a_long_simulated_frame(zoo, opener):
    tcp, web = free_port(), free_port()
    child = subprocess.Popen([sys.executable, "-c", BOTH_SERVERS, str(tcp), str(web), str(zoo), "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    clients = []
    try:
        assert child.stdout.readline().strip() == "started"
        for device in LONG_FRAME_DEVICES:
            clients.append(opener(tcp if opener is stream_tcp else web, device))
        time.sleep(0.5)  # the frames are in their simulated time
        begin = time.monotonic()
        child.stdin.close()
        limit = 2 * STOP_GRACE_S + STOP_MARGIN_S
        assert child.wait(timeout=limit + 20) == 0
        assert time.monotonic() - begin < limit
        assert child.stdout.read().strip() == "stopped"
    finally:
        child.kill()
        child.wait(timeout=10)
        child.stdout.close()
        for client in clients:
            client.close()
