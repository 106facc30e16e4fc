"""Module Brellin over "http://" addresses: against HTTP and TCP servers in a child process over
one simulated-device zoo, and against stub HTTP servers (Python's http.server) in a child."""
import json
import subprocess
import sys

import pytest

import Brellin
from server_support import free_port, zoo_write

MODEL_FIELDS = ["id", "name", "W", "H", "C", "N", "device_type", "runtime_agent"]

# Both servers over one zoo in one child; it exits once the HTTP server stops.
SERVERS_CHILD = """
import sys
import Zentrik
tcp = Zentrik.Server(int(sys.argv[1]), sys.argv[3])
http = Zentrik.Server(int(sys.argv[2]), sys.argv[3], "http")
tcp.start()
http.start()
print("started", flush=True)
http.wait()
tcp.stop()
"""

# A stub HTTP server: argv port and a JSON object of path -> [status, body]; it prints each
# request as "METHOD path" and answers 404 for other paths.
STUB_CHILD = """
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
routes = json.loads(sys.argv[2])
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        print(self.command, self.path, flush=True)
        status, body = routes.get(self.path, [404, ""])
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
server = HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("started", flush=True)
server.serve_forever()
"""


class Child:
    """A script in a child process that prints "started" once it serves."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, "-c", script] + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "started":
            self.kill()
            raise RuntimeError("child did not start: " + line + self.proc.stderr.read())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def requests(self):
        """What the stub printed up to its end."""
        self.kill()
        return self.proc.stdout.read().splitlines()


@pytest.fixture
def servers(tmp_path):
    tcp, http = free_port(), free_port()
    child = Child(SERVERS_CHILD, tcp, http, zoo_write(tmp_path / "zoo"))
    yield child, "127.0.0.1:%d" % tcp, "http://127.0.0.1:%d" % http
    child.kill()


@pytest.fixture
def stub():
    children = []

    def start(routes):
        port = free_port()
        children.append(Child(STUB_CHILD, port, json.dumps(routes)))
        return children[-1], "http://127.0.0.1:%d" % port

    yield start
    for child in children:
        child.kill()


def test_commands_match_the_tcp_server_and_shutdown_ends_it(servers):
    child, tcp, http = servers
    over_http = Brellin.get_modelzoo_list(http)
    over_tcp = Brellin.get_modelzoo_list(tcp)
    assert [m.name for m in over_http] == sorted(m.name for m in over_tcp)
    by_name = {m.name: m for m in over_tcp}
    for m in over_http:
        assert [getattr(m, f) for f in MODEL_FIELDS] == [getattr(by_name[m.name], f) for f in MODEL_FIELDS]
    assert Brellin.system_info(http) == Brellin.system_info(tcp)
    assert Brellin.ping(http) is True
    Brellin.shutdown(http)
    assert child.proc.wait(timeout=20) == 0


def test_refused_shutdown_is_reported_and_ping_sends_six_decimals(stub):
    child, url = stub({"/v1/sleep/0": [200, ""], "/v1/sleep/0.000000": [200, ""],
                       "/v1/shutdown": [500, '{"msg":"no","success":false}']})
    with pytest.raises(RuntimeError) as err:
        Brellin.shutdown(url)
    assert ("Error sending HTTP request '/v1/shutdown' to %s: Internal Server Error(500) "
            '{"msg":"no","success":false}' % url) in str(err.value)
    assert Brellin.ping(url) is True
    assert child.requests() == ["POST /v1/sleep/0", "POST /v1/shutdown", "POST /v1/sleep/0.000000"]


def test_closed_port():
    url = "http://127.0.0.1:%d" % free_port()
    with pytest.raises(RuntimeError) as err:
        Brellin.system_info(url)
    assert "Error sending HTTP request '/v1/system_info' to %s: Could not establish connection" % url in str(err.value)
    assert Brellin.ping(url) is False


PRUNED = {"MODEL_PARAMETERS": [{"ModelInputW": 320, "ModelInputH": 240, "ModelInputC": 3, "ModelInputN": 1}]}


def models_of(stub, reply):
    _, url = stub({"/v1/modelzoo": [200, json.dumps(reply)]})
    return Brellin.get_modelzoo_list(url)


def test_model_list_from_parameters(stub):
    (m,) = models_of(stub, {"yolo_pruned_v1": PRUNED})
    expected = {"name": "yolo_pruned_v1", "W": 320, "H": 240, "C": 3, "N": 1, "device_type": "CPU",
                "runtime_agent": "Default", "model_quantized": False, "model_pruned": True, "input_type": "Image",
                "input_tensor_layout": "NHWC", "input_color_space": "RGB", "input_image_format": "JPEG",
                "input_raw_data_type": "KX_UINT8"}
    assert {k: getattr(m, k) for k in expected} == expected
    assert json.loads(str(m.extended_params)) == PRUNED
    # The same hash of the name as the TCP server gives.
    assert m.id == models_of(stub, {"yolo_pruned_v1": dict(PRUNED, PRE_PROCESS=[{}])})[0].id

    (wide,) = models_of(stub, {"m": dict(PRUNED, PRE_PROCESS=[{"InputW": 640}])})
    assert (wide.W, wide.H, wide.model_pruned) == (640, 240, False)
    assert [m.name for m in models_of(stub, {"b": PRUNED, "a": PRUNED})] == ["a", "b"]
    assert models_of(stub, None) == []
    with pytest.raises(RuntimeError, match="parameter 'ModelInputW' in section 'MODEL_PARAMETERS"):
        models_of(stub, {"a": PRUNED, "b": {"MODEL_PARAMETERS": [{"ModelInputH": 1}]}})
