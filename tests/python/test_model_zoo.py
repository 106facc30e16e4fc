import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

kxprobe = pytest.importorskip("kxprobe")

LIST_KEYS = {
    "name", "id", "W", "H", "C", "N", "Postprocess", "DeviceType", "RuntimeAgent", "Quantized", "Pruned",
    "InputType", "InputTensorLayout", "InputColorSpace", "InputImageFormat", "InputRawDataType", "ModelParams",
}
NOT_FOUND = "AI server model zoo: Cannot find the model in the model zoo with name = "


def package(folder, rel, device_type="DUMMY", **change):
    """Writes a package parameter file at folder/rel; keyword arguments set (or, as None, drop)
    top-level keys."""
    params = {
        "ConfigVersion": 8,
        "Checksum": "c1",
        "DEVICE": [{"DeviceType": device_type, "ThreadPackSize": 3}],
        "MODEL_PARAMETERS": [{"ModelPath": "/elsewhere/abc.bin", "ModelInputW": 4, "ModelInputH": 3,
                              "ModelInputC": 2, "ModelInputN": 1}],
    }
    for key, value in change.items():
        if value is None:
            params.pop(key)
        else:
            params[key] = value
    path = folder / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(params))
    return path


def resolve(request, folder, remote=False, port=8778):
    return kxprobe.zoo_resolve(json.dumps(request), str(folder), port, remote)


def names(folder):
    return {entry["name"] for entry in kxprobe.zoo_list(str(folder))}


def test_complete_package_is_listed(tmp_path):
    package(tmp_path, "abc/abc.json")
    (entry,) = kxprobe.zoo_list(str(tmp_path))
    assert set(entry) == LIST_KEYS
    assert entry["name"] == "abc"
    assert entry["id"] == 3663726644998027833
    assert entry["DeviceType"] == "DUMMY"
    assert ('"ModelPath":"%s/abc/abc.bin"' % tmp_path) in entry["ModelParams"]
    assert json.loads(entry["ModelParams"])["Checksum"] == "c1"


def test_unusable_packages_are_neither_listed_nor_resolved(tmp_path):
    package(tmp_path, "good/good.json")
    package(tmp_path, "upper/m.JSON")
    package(tmp_path, "xpu/xpu.json", device_type="XPU")
    package(tmp_path, "nosum/nosum.json", Checksum=None)
    os.symlink(tmp_path / "good" / "good.json", tmp_path / "n.json")
    assert names(tmp_path) == {"good", "n"}
    for name in ["m", "xpu", "nosum"]:
        with pytest.raises(RuntimeError, match=re.escape(NOT_FOUND + name + "\n")):
            resolve({"name": name}, tmp_path)
    assert resolve({"name": "n"}, tmp_path)["MODEL_PARAMETERS"][0]["ModelPath"] == str(tmp_path / "abc.bin")


def scandir_order(folder):
    """Parameter files in the order a recursive os.scandir meets them."""
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            yield from scandir_order(entry.path)
        elif entry.name.endswith(".json"):
            yield entry.path


def test_first_package_of_a_name_in_the_walk_wins(tmp_path):
    for folder in ["a", "b", "c/d"]:
        package(tmp_path, folder + "/m.json", Checksum=folder)
    first = next(scandir_order(tmp_path))
    assert resolve({"name": "m"}, tmp_path)["Checksum"] == os.path.relpath(os.path.dirname(first), tmp_path)


@pytest.mark.parametrize("request_, message", [
    ({"name": "a/b"}, "Ill-formed model name (neither local, nor cloud): a/b"),
    ({"name": "a/b/c/d"}, "Ill-formed model name (neither local, nor cloud): a/b/c/d"),
    ({}, "Model name in not specified"),
    ([], "Model name in not specified"),
])
def test_malformed_requests(tmp_path, request_, message):
    text = re.escape("[ERROR]Incorrect value of parameter\n" + message + "\n")
    location = r"kx_model_zoo_keeper\.cpp: \d+ \[KX::ModelZooKeeper::modelInfoGet\]\n$"
    with pytest.raises(RuntimeError, match="^" + text + location):
        resolve(request_, tmp_path)


def test_overrides_reach_a_copy_only(tmp_path):
    package(tmp_path, "m/m.json")
    merged = resolve({"name": "m", "config": {"DEVICE": [{"ThreadPackSize": 1}]}}, tmp_path)
    assert merged["DEVICE"][0]["ThreadPackSize"] == 1
    for config in [None, {}, []]:
        assert resolve({"name": "m", "config": config}, tmp_path)["DEVICE"][0]["ThreadPackSize"] == 3
    assert resolve({"name": "m"}, tmp_path)["DEVICE"][0]["ThreadPackSize"] == 3


def test_manage_rescan_lists_packages_added_meanwhile(tmp_path):
    package(tmp_path, "a/a.json")
    assert names(tmp_path) == {"a"}
    package(tmp_path, "b/b.json")
    assert kxprobe.zoo_manage("{}") is None
    assert names(tmp_path) == {"a"}
    assert kxprobe.zoo_manage('{"rescan": false}') is None
    assert names(tmp_path) == {"a", "b"}


def test_resolve_releases_the_interpreter_lock(tmp_path):
    # The cloud service answers from a thread of this interpreter: only with the lock released
    # does the request see its replies (404 with a "detail") instead of timing out.
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"detail": "served by a Python thread"}'
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        url = "http://127.0.0.1:%d" % server.server_address[1]
        with pytest.raises(RuntimeError, match="served by a Python thread \\(status 404\\)"):
            resolve({"name": "org/zoo/gil", "config": {"CloudURL": url}}, tmp_path)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5)


CLOUD_SCRIPT = textwrap.dedent("""
    import json, sys, kxprobe
    request = {"name": "org/zoo/m1"}
    if sys.argv[1] != "-":
        request["config"] = {"CloudURL": sys.argv[1], "CloudToken": "t"}
    try:
        kxprobe.zoo_resolve(json.dumps(request), ".", 8778, sys.argv[2] == "remote")
        print("resolved")
    except RuntimeError as e:
        print(str(e).split("\\n")[1])
""")


def cloud_resolve(cwd, url, remote):
    """The outcome of a cloud request made in a fresh process whose current folder is cwd."""
    run = subprocess.run([sys.executable, "-c", CLOUD_SCRIPT, url or "-", "remote" if remote else "local"],
                         cwd=str(cwd), capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(kxprobe.__file__))))
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_remote_peers_name_only_configured_cloud_addresses(tmp_path):
    from cloud_standin import CloudStandin
    m1 = {"name": "m1.json", "data": json.dumps({
        "ConfigVersion": 8, "Checksum": "c1", "DEVICE": [{"DeviceType": "DUMMY"}],
        "MODEL_PARAMETERS": [{"ModelPath": "m1.bin"}]})}
    with CloudStandin() as s1, CloudStandin() as s2, CloudStandin() as other:
        for s in (s1, s2, other):
            s.model_set("org/zoo/m1", [m1])
        (tmp_path / "kx.json").write_text(json.dumps({"cloud_zoo_url": s1.url, "cloud_zoo_allowed_urls": [s2.url]}))
        assert cloud_resolve(tmp_path, other.url, True) == \
            "AI server model zoo: Cloud zoo address '%s' is not allowed for remote clients" % other.url
        assert other.requests() == []
        for url, remote, reached in [(s1.url, True, s1), (s2.url, True, s2), (None, True, s1), (other.url, False, other)]:
            reached.requests_clear()
            assert cloud_resolve(tmp_path, url, remote) == "resolved", (url, remote)
            assert len(reached.requests()) == 1, (url, remote)


def test_cloud_request_without_any_address(tmp_path):
    assert cloud_resolve(tmp_path, None, False) == \
        "AI server model zoo: No cloud zoo address is configured for model org/zoo/m1"
