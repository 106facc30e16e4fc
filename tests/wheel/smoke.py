"""Checks the modules of an installed wheel: both are top-level files of the distribution and
import from site-packages, and one frame goes through a Zentrik.Server on a free loopback port,
over a zoo of one simulated-device model, from a Brellin.AIModel. Run it from outside the
checkout, with the environment's interpreter."""
import faulthandler
import json
import os
import socket
import sys
import sysconfig
import tempfile
from importlib import metadata

# Should anything hang, the process ends with every thread's stack.
faulthandler.dump_traceback_later(120, exit=True)

import Brellin  # noqa: E402
import Zentrik  # noqa: E402

DISTRIBUTION, VERSION = "kestrune", "0.10.0"
SITE = os.path.realpath(sysconfig.get_paths()["platlib"])
ECHO = {
    "ConfigVersion": 8,
    "Checksum": "wheel-echo",
    "DEVICE": [{"DeviceType": "DUMMY"}],
    "MODEL_PARAMETERS": [{"ModelPath": "echo.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                          "ModelInputC": 1}],
    "PRE_PROCESS": [{}],
}
FRAME, EXPECTED = b'{"x": 1}', {"x": 1}
TIMEOUT_MS = 10000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    assert metadata.version(DISTRIBUTION) == VERSION, metadata.version(DISTRIBUTION)
    files = {str(f) for f in metadata.files(DISTRIBUTION)}
    for module in (Zentrik, Brellin):
        folder = os.path.realpath(os.path.dirname(module.__file__))
        assert folder == SITE, "%s comes from %s, not from %s" % (module.__name__, folder, SITE)
        name = os.path.basename(module.__file__)
        assert name in files, "%s is not a top-level file of %s: %s" % (name, DISTRIBUTION, sorted(files))
    with tempfile.TemporaryDirectory() as zoo:
        os.mkdir(os.path.join(zoo, "echo"))
        with open(os.path.join(zoo, "echo", "echo.json"), "w") as f:
            json.dump(ECHO, f)
        port = free_port()
        server = Zentrik.Server(port, zoo, "asio")
        server.start()
        try:
            assert server.is_running(), "the server did not start on port %d" % port
            model = Brellin.AIModel("127.0.0.1:%d" % port, "echo", connection_timeout_ms=TIMEOUT_MS,
                                    inference_timeout_ms=TIMEOUT_MS)
            result = model.predict(FRAME)
            del model
            assert result == EXPECTED, "predict gave %r" % (result,)
        finally:
            server.stop()
        assert not server.is_running()
    print("wheel modules in %s: %s and %s, one frame served on port %d" % (
        SITE, os.path.basename(Zentrik.__file__), os.path.basename(Brellin.__file__), port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
