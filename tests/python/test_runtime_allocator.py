"""The resource allocator through kxprobe: device types, plug-ins, device locks, agents.

kxprobe's allocator loads the plug-ins beside kxprobe's file, once per process. Tests with
plug-ins copy kxprobe and the test plug-in into a folder of their own and run in a child
interpreter; the simulated "DUMMY" devices are shared by every process of the host.
"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import kxprobe

PROBE_FILE = Path(importlib.util.find_spec("kxprobe").origin)
PLUGIN_DIR = PROBE_FILE.parent.parent / "tests" / "plugins"
PLUGIN = "kx_runtime_test_plugin"
CHILD_TIMEOUT = 60
MASK_ALL = 2**64 - 1


def plugin_file(variant=PLUGIN):
    return PLUGIN_DIR / (variant + ".kxp")


def own_type(tag):
    """A device-type name of this test process."""
    return "KXP%d%s" % (os.getpid(), tag)


@pytest.fixture
def dummy():
    return kxprobe.device_type_index("", "DUMMY")


@pytest.fixture
def device_objects():
    """Removes the device mutexes of the types registered with it when the test ends."""
    types = []
    yield lambda name, count: types.append((name, count))
    for name, count in types:
        for i in range(count):
            Path("/dev/shm", "kx_mutex_%s_%d" % (name, i)).unlink(missing_ok=True)


@pytest.fixture
def probe_folder(tmp_path):
    """A folder holding a copy of kxprobe and the test plug-in as "t4z.kxp"."""
    folder = tmp_path / "probe"
    folder.mkdir()
    shutil.copy2(PROBE_FILE, folder / PROBE_FILE.name)
    shutil.copy2(plugin_file(), folder / "t4z.kxp")
    return folder


def child_env(types=None, path=None):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if path is not None:
        env["PYTHONPATH"] = str(path)
    if types is not None:
        env["KX_TEST_PLUGIN_TYPES"] = types
    return env


def run_child(code, folder, types, cwd=None, path=None):
    """Runs `code` in a fresh interpreter importing kxprobe from `folder` (or from `path` as given);
    returns what it printed as JSON."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(types, folder if path is None else path),
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def error_log(home):
    logs = sorted((home / ".local/share/Kestrune/traces").glob("*kx_log*.txt"))
    return "".join(p.read_text() for p in logs)


def test_system_info_without_plugins():
    assert (
        json.dumps(kxprobe.system_info(), separators=(",", ":"))
        == '{"Devices":{"DUMMY/DUMMY":[{"@Index":0},{"@Index":1},{"@Index":2}]},"Software Version":"0.10.0"}'
    )


def test_device_type_lookup_without_plugins(dummy):
    assert dummy == 0
    for agent in ("Default", "T4Z", "anything"):
        assert kxprobe.device_type_index(agent, "DUMMY") == 0
    assert kxprobe.device_type_index("Default", "CPU") == 1


def test_lock_arguments(dummy):
    with pytest.raises(RuntimeError, match="CoreResourceAllocator: device mask 8 specifies non existent devices"):
        kxprobe.device_lock(dummy, 8, 0)
    size = kxprobe.device_type_index("", "no such type")
    for call in (lambda: kxprobe.device_lock(size, 1, 0), lambda: kxprobe.device_unlock(size, 1)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert "CoreResourceAllocator: not supported device type %d\n" % size in str(info.value)
    assert kxprobe.device_lock(dummy, 0, 0) is True
    for bad in (-1, 2**64):
        with pytest.raises(TypeError):
            kxprobe.device_lock(dummy, bad, 0)


def test_lock_and_unlock_in_one_process(dummy):
    assert kxprobe.device_lock(dummy, 7, 0) is True
    try:
        assert kxprobe.device_lock(dummy, 1, 0) is False
        got = []
        worker = threading.Thread(target=lambda: got.append(kxprobe.device_lock(dummy, 4, 0)))
        worker.start()
        worker.join(CHILD_TIMEOUT)
        assert got == [False]
    finally:
        kxprobe.device_unlock(dummy, MASK_ALL)
    assert kxprobe.device_lock(dummy, 7, 0) is True
    kxprobe.device_unlock(dummy, 7)


def test_builtin_agents(dummy):
    with pytest.raises(RuntimeError, match="Simulated error"):
        kxprobe.agent_create(dummy, "FAIL")
    for path in ("fail", "FAIL ", "models/net.kxm"):
        assert kxprobe.agent_create(dummy, path) == path


PLUGIN_TABLE = """
    import json, os, sys
    if {dot}:
        sys.path.insert(0, ".")
    import kxprobe
    os.chdir({elsewhere!r})
    print(json.dumps({{
        "file": kxprobe.__file__,
        "gpu": kxprobe.device_type_index("Default", "GPU"),
        "dummy_cpu": kxprobe.device_type_index("DUMMY", "CPU"),
        "dummy": kxprobe.device_type_index("", "DUMMY"),
        "devices": sorted(kxprobe.system_info()["Devices"]),
    }}))
"""


@pytest.mark.parametrize("through_dot", [False, True], ids=["absolute", "dot-path"])
def test_plugins_beside_the_module(probe_folder, tmp_path, _fresh_home, through_dot):
    """Found through the path entry "." too, after a change of the current folder."""
    (probe_folder / "bad.kxp").write_text("not a library")
    shutil.copy2(plugin_file(), probe_folder / "x.KXP")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    result = run_child(
        PLUGIN_TABLE.format(dot=through_dot, elsewhere=str(elsewhere)),
        probe_folder,
        "T4Z/CPU/2,T4Z/GPU/1",
        cwd=probe_folder if through_dot else None,
        path="" if through_dot else None,
    )
    assert Path(result["file"]).resolve().parent == probe_folder.resolve()
    assert (result["gpu"], result["dummy_cpu"], result["dummy"]) == (1, 3, 2)
    assert result["devices"] == ["DUMMY/DUMMY", "T4Z/CPU", "T4Z/GPU"]
    log = error_log(_fresh_home)
    assert log.count("Failed to load plugin library '%s/bad.kxp'\n" % probe_folder) == 1, log
    assert log.count("Failed to load") == 1, log
    assert "x.KXP" not in log


AGENTS = """
    import json, kxprobe
    index = kxprobe.device_type_index("T4Z", "%s")
    answers = []
    for path in ("/models/net.kxm", "/models/create_throw.kxm", "/models/create_null.kxm"):
        try:
            answers.append(kxprobe.agent_create(index, path))
        except RuntimeError as e:
            answers.append({"error": str(e)})
    print(json.dumps(answers))
"""


def test_plugin_agents(probe_folder, device_objects):
    name = own_type("A")
    device_objects(name, 1)
    created, thrown, null = run_child(AGENTS % name, probe_folder, "T4Z/%s/1" % name)
    assert created == "/models/net.kxm"
    assert thrown == {"error": "test plug-in: agent creation failed"}
    assert null["error"].startswith(
        "[ERROR]Operation failed\n"
        "CoreResourceAllocator: runtime agent plug-in returned no agent for model '/models/create_null.kxm'\n"
    )


SEVENTY = """
    import json, kxprobe
    index = kxprobe.device_type_index("T4Z", "%s")
    status = kxprobe.system_info()["Devices"]["T4Z/%s"]
    locked = kxprobe.device_lock(index, 2**64 - 1, 0)
    kxprobe.device_unlock(index, 2**64 - 1)
    print(json.dumps({"devices": len(status["devices"]), "locked": locked}))
"""


def test_seventy_devices(probe_folder, device_objects):
    name = own_type("S")
    device_objects(name, 70)
    result = run_child(SEVENTY % (name, name), probe_folder, "T4Z/%s/70" % name)
    assert result == {"devices": 70, "locked": True}


HOLDER = """
    import sys, time, kxprobe
    dummy = kxprobe.device_type_index("", "DUMMY")
    print("locked" if kxprobe.device_lock(dummy, int(sys.argv[1]), -1) else "failed", flush=True)
    line = sys.stdin.readline()
    if line.startswith("release-after "):
        time.sleep(int(line.split()[1]) / 1000)
    kxprobe.device_unlock(dummy, int(sys.argv[1]))
"""


class Holder:
    """A process holding the simulated devices of a mask until told, or killed after the time-out."""

    def __init__(self, mask):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(HOLDER), str(mask)],
            env=child_env(path=PROBE_FILE.parent),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.timer = threading.Timer(CHILD_TIMEOUT, self.proc.kill)
        self.timer.start()
        assert self.proc.stdout.readline().strip() == "locked"

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.timer.cancel()
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self.proc.wait(CHILD_TIMEOUT)


@pytest.fixture
def holder():
    holders = []

    def start(mask):
        holders.append(Holder(mask))
        return holders[-1]

    yield start
    for h in holders:
        h.proc.kill()
        h.close()


def test_busy_device_rolls_back(dummy, holder):
    a = holder(2)
    assert kxprobe.device_lock(dummy, 3, 0) is False
    assert kxprobe.device_lock(dummy, 1, 0) is True
    kxprobe.device_unlock(dummy, 1)
    assert a.close() == 0


def test_waiting_for_a_release(dummy, holder):
    a = holder(2)
    start = time.monotonic()
    a.tell("release-after 100")
    assert kxprobe.device_lock(dummy, 3, 250) is True
    assert time.monotonic() - start >= 0.1
    kxprobe.device_unlock(dummy, 3)
    assert a.close() == 0


def test_holder_killed(dummy, holder):
    a = holder(2)
    a.proc.kill()
    a.proc.wait(CHILD_TIMEOUT)
    assert kxprobe.device_lock(dummy, 2, 0) is True
    kxprobe.device_unlock(dummy, 2)
