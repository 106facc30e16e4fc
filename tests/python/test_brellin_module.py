"""Module Brellin: module functions against a server in a child process and against stub
servers, and the ModelInfo and ModelQuery classes."""
import copy
import json
import subprocess
import sys
import time

import pytest

import Brellin
from server_support import VERSION, Connection, ServerChild, free_port, zoo_write

# Fields of ModelInfo and the "modelzoo" entry keys they come from.
MODEL_FIELDS = [
    ("id", "id"), ("name", "name"), ("W", "W"), ("H", "H"), ("C", "C"), ("N", "N"),
    ("device_type", "DeviceType"), ("runtime_agent", "RuntimeAgent"), ("model_quantized", "Quantized"),
    ("model_pruned", "Pruned"), ("input_type", "InputType"), ("input_tensor_layout", "InputTensorLayout"),
    ("input_color_space", "InputColorSpace"), ("input_image_format", "InputImageFormat"),
    ("input_raw_data_type", "InputRawDataType"),
]


@pytest.fixture
def zoo(tmp_path):
    return zoo_write(tmp_path / "zoo")


@pytest.fixture
def server(zoo):
    child = ServerChild(free_port(), zoo)
    yield child
    child.kill()


def test_model_list_equals_the_raw_reply(server):
    url = "127.0.0.1:%d" % server.port
    with Connection(server.port) as conn:
        raw = conn.command({"op": "modelzoo", "VERSION": VERSION})["modelzoo"]
    models = Brellin.get_modelzoo_list(url)
    assert len(models) == len(raw) == 4
    for info, entry in zip(models, raw):
        assert [getattr(info, f) for f, _ in MODEL_FIELDS] == [entry[k] for _, k in MODEL_FIELDS]
        assert json.loads(str(info.extended_params)) == json.loads(entry["ModelParams"])


def test_find_ping_version(server):
    url = "127.0.0.1:%d" % server.port
    found = Brellin.find_model(url, Brellin.ModelQuery(model_name="LO", device_type="dummy"))
    assert found.name == "slow"
    assert Brellin.find_model(url, Brellin.ModelQuery(model_name="nothing")).name == ""
    assert Brellin.find_model(url, Brellin.ModelQuery(model_quantized=0)).name == ""
    assert Brellin.ping(url) is True
    assert Brellin.get_version() == "0.10.0.dbfd617"
    assert Brellin.system_info(url)["Devices"] is not None
    assert Brellin.check_error({"success": False, "msg": "m"}) == "m"


# A server child that exits when its server stops.
WAITING_SERVER = """
import sys
import Zentrik
server = Zentrik.Server(tcp_port=int(sys.argv[1]), model_zoo_dir=sys.argv[2])
server.start()
print("started", flush=True)
server.wait()
"""


def test_shutdown_ends_the_server_process(zoo):
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-c", WAITING_SERVER, str(port), str(zoo)], stdout=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == "started"
        Brellin.shutdown("127.0.0.1:%d" % port)
        assert proc.wait(timeout=20) == 0
    finally:
        proc.kill()
        proc.wait(timeout=10)


# A stub command server: argv port and mode; answers every command frame by the mode's reply.
STUB = r"""
import json, socketserver, struct, sys
port, mode = int(sys.argv[1]), sys.argv[2]
REPLIES = {"no_version": b'{"success":true}', "array": b'[1,2]',
           "busy": b'{"VERSION":4,"success":false,"msg":"busy"}'}

class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        if mode == "close":
            return
        while True:
            head = self.request.recv(4, socket_flags)
            if len(head) < 4:
                return
            n = struct.unpack(">I", head)[0]
            while n:
                n -= len(self.request.recv(n))
            reply = REPLIES[mode]
            self.request.sendall(struct.pack(">I", len(reply)) + reply)

import socket
socket_flags = socket.MSG_WAITALL
socketserver.ThreadingTCPServer.allow_reuse_address = True
server = socketserver.ThreadingTCPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
"""


@pytest.fixture
def stub():
    procs = []

    def start(mode):
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-c", STUB, str(port), mode], stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        assert proc.stdout.readline().strip() == "ready"
        return port

    yield start
    for proc in procs:
        proc.kill()
        proc.wait(timeout=10)


@pytest.mark.parametrize("mode, text", [
    ("no_version", "AI server protocol version data is missing in response from server '127.0.0.1:%d'. "
                   "Please upgrade AI server instance to newer one."),
    ("array", "Response from server '127.0.0.1:%d' is incorrect."),
    ("busy", "systemInfo: busy"),
    ("close", "parse"),
])
def test_stub_replies(stub, mode, text):
    port = stub(mode)
    begin = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        Brellin.system_info("127.0.0.1:%d" % port)
    assert time.monotonic() - begin < 1.0
    assert (text % port if "%d" in text else text) in str(err.value)
    if mode == "busy":
        assert Brellin.ping("127.0.0.1:%d" % port) is False


def test_nothing_listening():
    port = free_port()
    begin = time.monotonic()
    with pytest.raises(RuntimeError) as err:
        Brellin.system_info("127.0.0.1:%d" % port)
    assert time.monotonic() - begin < 1.0
    assert ("Error connecting to 127.0.0.1:%d after 3 retries with timeout 10 s: Connection refused" % port
            in str(err.value))
    assert Brellin.ping("127.0.0.1:%d" % port) is False
    assert Brellin.find_model("127.0.0.1:%d" % port, Brellin.ModelQuery()).name == ""


def test_model_query_repr():
    assert repr(Brellin.ModelQuery()) == (
        "ModelQuery: {'model_name': '', 'device_type': '', 'runtime_agent': '', "
        "'model_quantized': 'Don`t Care', 'model_pruned': 'Don`t Care'}")
    text = repr(Brellin.ModelQuery(model_quantized=0, model_pruned=7))
    assert "'model_quantized': 'Yes', 'model_pruned': 'Don`t Care'" in text
    assert "'model_pruned': 'No'" in repr(Brellin.ModelQuery(model_pruned=1))
    assert Brellin.ModelQuery.Dont_care == Brellin.ModelQuery.TriState.Dont_care
    assert int(Brellin.ModelQuery.No) == 1


def example_info():
    info = Brellin.ModelInfo()
    for field, value in [("id", 7), ("name", "m"), ("N", 1), ("H", 224), ("W", 224), ("C", 3),
                         ("device_type", "CPU"), ("runtime_agent", "T4Z"), ("model_quantized", True),
                         ("model_pruned", False), ("input_type", "Image"), ("input_tensor_layout", "NHWC"),
                         ("input_color_space", "RGB"), ("input_image_format", "JPEG"),
                         ("input_raw_data_type", "KX_UINT8")]:
        setattr(info, field, value)
    return info


def test_model_info_repr_and_copies():
    info = example_info()
    assert repr(info) == (
        "ModelInfo: {'id': 7, 'name': 'm', 'N': 1, 'H': 224, 'W': 224, 'C': 3, 'device_type': 'CPU', "
        "'runtime_agent': 'T4Z', 'model_quantized': 'Yes', 'model_pruned': 'No', 'input_type': 'Image', "
        "'input_tensor_layout': 'NHWC', 'input_color_space': 'RGB', 'input_image_format': 'JPEG', "
        "'input_raw_data_type': 'KX_UINT8'}")
    info.extended_params = Brellin.ModelParams('{"ConfigVersion": 8}')
    for dup in (copy.copy(info), copy.deepcopy(info)):
        dup.name = "other"
        dup.extended_params.MeasureTime = True
        assert info.name == "m"
        assert "MeasureTime" not in str(info.extended_params)
    with pytest.raises(TypeError):
        info.__deepcopy__([])


def test_extended_params_keep_their_owner_alive():
    info = example_info()
    params = info.extended_params
    del info
    params.MeasureTime = True
    assert "MeasureTime" in str(params)
    fresh = Brellin.ModelInfo()
    assert (fresh.id, fresh.name, fresh.model_quantized, str(fresh.extended_params)) == (0, "", False, "{}")
