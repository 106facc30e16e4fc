"""Cloud model zoo through kxprobe.zoo_resolve against the stand-in service: downloads and
freshness queries as sent, failure texts, refused names and addresses, archive entries, redirects,
TLS peers, secrets kept out of texts and files, concurrent requests."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

from cloud_standin import CloudStandin, zip_build

kxprobe = pytest.importorskip("kxprobe")

PORT = 8778
NAME = "org/zoo/m1"
API = "/zoo/v1/public/models/"

# Resolves requests read one per line from standard input (JSON {"request", "remote"}) and
# answers each with one line: {"ok": collection} or {"error": text}.
RUNNER = textwrap.dedent("""
    import json, sys, kxprobe
    for line in sys.stdin:
        step = json.loads(line)
        try:
            out = {"ok": kxprobe.zoo_resolve(json.dumps(step["request"]), step["folder"], %d, step["remote"])}
        except RuntimeError as e:
            out = {"error": str(e)}
        print(json.dumps(out), flush=True)
""" % PORT)


def params(checksum="c1", model="m1", **extra):
    p = {"ConfigVersion": 8, "Checksum": checksum, "DEVICE": [{"DeviceType": "DUMMY", "RuntimeAgent": "DUMMY"}],
         "MODEL_PARAMETERS": [{"ModelPath": model + ".bin", "ModelInputW": 4, "ModelInputH": 3, "ModelInputC": 2,
                               "ModelInputN": 1}]}
    p.update(extra)
    return p


def package(checksum="c1", model="m1", extra_files=()):
    return [{"name": model + ".json", "data": json.dumps(params(checksum, model))},
            {"name": model + ".bin", "data": "weights " + checksum}] + list(extra_files)


@pytest.fixture(autouse=True)
def _no_proxies(monkeypatch):
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def standin():
    with CloudStandin() as s:
        s.model_set(NAME, package())
        yield s


class Runner:
    """A process of its own (its HOME, an empty local zoo, a fresh keeper) that resolves requests."""

    def __init__(self, home, cwd):
        self.home = home
        self.zoo = cwd / "local_zoo"
        self.zoo.mkdir(exist_ok=True)
        env = dict(os.environ, HOME=str(home), PYTHONPATH=os.path.dirname(os.path.abspath(kxprobe.__file__)))
        self.proc = subprocess.Popen([sys.executable, "-c", RUNNER], cwd=str(cwd), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def resolve(self, config, name=NAME, remote=False):
        """The resolved collection; raises RuntimeError with the error text."""
        request = {"name": name}
        if config is not None:
            request["config"] = config
        self.proc.stdin.write(json.dumps({"request": request, "folder": str(self.zoo), "remote": remote}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the runner ended"
        out = json.loads(line)
        if "error" in out:
            raise RuntimeError(out["error"])
        return out["ok"]

    def cache(self):
        return self.home / ".local/share/Kestrune" / ("cloud_zoo_cache.%d" % PORT)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def runner(tmp_path):
    home = tmp_path / "runner_home"
    home.mkdir()
    r = Runner(home, tmp_path)
    yield r
    r.close()


def config(s, token="t", **extra):
    c = {"CloudURL": s.url if isinstance(s, CloudStandin) else s}
    if token is not None:
        c["CloudToken"] = token
    c.update(extra)
    return c


def message(error):
    """The message line of an error text (the line after the tag and identifier line)."""
    return str(error).split("\n")[1]


def error_of(fn):
    with pytest.raises(RuntimeError) as info:
        fn()
    return str(info.value)


def prefix(url):
    return "AI server model zoo: Error downloading cloud model %s from %s: " % (NAME, url)


def model_dir(runner, s):
    return runner.cache() / ("127.0.0.1%%3A%d" % s.port) / "org" / "zoo" / "m1"


def test_first_request_downloads_then_checks_freshness(runner, standin):
    got = runner.resolve(config(standin, DEVICE=[{"ThreadPackSize": 1}]))
    assert got["CloudModelName"] == NAME
    assert got["DEVICE"][0]["ThreadPackSize"] == 1
    reqs = standin.requests()
    assert [(r["method"], r["path"], r["query"]) for r in reqs] == [("GET", API + NAME, {})]
    assert reqs[0]["headers"]["token"] == "t"
    assert reqs[0]["headers"]["accept"] == "application/octet-stream"
    folder = model_dir(runner, standin)
    assert sorted(os.listdir(str(folder))) == ["m1.bin", "m1.json"]
    assert got["MODEL_PARAMETERS"][0]["ModelPath"] == str(folder / "m1.bin")

    # Current: one freshness query, no download; the stored collection kept no override.
    standin.requests_clear()
    got = runner.resolve(config(standin))
    assert "ThreadPackSize" not in got["DEVICE"][0]
    reqs = standin.requests()
    assert [(r["path"], r["query"]) for r in reqs] == [(API + NAME + "/check", {"checksum": ["c1"]})]
    assert reqs[0]["headers"]["token"] == "t"
    assert reqs[0]["headers"].get("accept") != "application/octet-stream"

    # Stale: a query, then a download of the new package.
    standin.model_set(NAME, package("c2"))
    standin.requests_clear()
    assert runner.resolve(config(standin))["Checksum"] == "c2"
    assert [r["kind"] for r in standin.requests()] == ["check", "download"]
    assert (folder / "m1.bin").read_text() == "weights c2"
    assert not (folder / "m1.zip").exists()


def test_token_is_sent_empty_without_cloud_token(runner, standin):
    runner.resolve(config(standin, token=None))
    runner.resolve(config(standin, token=None))
    for r in standin.requests():
        assert r["headers"]["token"] == ""


@pytest.mark.parametrize("replies, expected", [
    ([{"status": 404, "json": {"detail": "nope"}}] * 3, "nope (status 404)"),
    ([{"status": 500, "body": "<html>down</html>"}] * 3, "HTTP/1.1 500 Internal Server Error (status 500)"),
    ([{"status": 503, "json": {"detail": 7}}] * 3, "HTTP/1.1 503 Service Unavailable (status 503)"),
    ([{"status": 302, "headers": {"Location": "http://127.0.0.1:1/x"}}] * 3, "HTTP/1.1 302 Found (status 302)"),
])
def test_three_failed_attempts(runner, standin, replies, expected):
    standin.script("download", replies)
    assert message(error_of(lambda: runner.resolve(config(standin)))) == prefix(standin.url) + expected
    assert len(standin.requests()) == 3
    assert not model_dir(runner, standin).exists()


def test_two_failures_then_success(runner, standin):
    standin.script("download", [{"status": 500, "body": "x"}, {"status": 404, "json": {"detail": "d"}}])
    assert runner.resolve(config(standin))["Checksum"] == "c1"
    assert len(standin.requests()) == 3
    assert (model_dir(runner, standin) / "m1.bin").read_text() == "weights c1"


def test_unreachable_service_gives_libcurl_text(runner):
    with CloudStandin() as gone:
        url = gone.url
    text = message(error_of(lambda: runner.resolve(config(url))))
    assert text.startswith(prefix(url))
    assert re.search(r"(Failed to connect|Couldn't connect)", text), text


def test_ill_formed_check_reply(runner, standin):
    runner.resolve(config(standin))
    standin.script("check", [{"json": {"foo": 1}}])
    assert message(error_of(lambda: runner.resolve(config(standin)))) == \
        "AI server model zoo: Ill-formed response when querying checksum of cloud model %s from %s" % (NAME, standin.url)
    # The cached package is still there and served once the service answers again.
    assert runner.resolve(config(standin))["Checksum"] == "c1"


def test_archive_without_parameter_file(runner, standin):
    standin.model_set(NAME, [{"name": "other.json", "data": "{}"}])
    assert message(error_of(lambda: runner.resolve(config(standin)))) == (
        "AI server model zoo: Cannot find model parameters file m1.json in the downloaded model archive for model "
        "%s downloaded from %s" % (NAME, standin.url))
    assert not model_dir(runner, standin).exists()
    standin.model_set(NAME, package())
    runner.resolve(config(standin))
    assert [r["kind"] for r in standin.requests()] == ["download", "download"]


@pytest.mark.parametrize("blocker", ["folder", "link"])
def test_unwritable_archive_file_names_the_zoo(runner, standin, tmp_path, blocker):
    # Something at the archive's name that cannot be opened for writing.
    folder = model_dir(runner, standin)
    folder.mkdir(parents=True)
    if blocker == "folder":
        (folder / "m1.zip").mkdir()
    else:
        os.symlink(str(tmp_path / "elsewhere.zip"), str(folder / "m1.zip"))
    text = error_of(lambda: runner.resolve(config(standin)))
    assert message(text) == "AI server model zoo: Error writing file %s" % (folder / "m1.zip")
    assert not (tmp_path / "elsewhere.zip").exists()


@pytest.mark.parametrize("removed", ["m1.json", "the model folder"])
def test_cached_package_without_its_files_is_downloaded_again(runner, standin, removed):
    runner.resolve(config(standin))
    folder = model_dir(runner, standin)
    if removed == "m1.json":
        (folder / "m1.json").unlink()
    else:
        shutil.rmtree(str(folder))
    standin.requests_clear()
    got = runner.resolve(config(standin))
    assert [r["kind"] for r in standin.requests()] == ["download"]
    assert got["MODEL_PARAMETERS"][0]["ModelPath"] == str(folder / "m1.bin")
    assert (folder / "m1.json").exists() and (folder / "m1.bin").read_text() == "weights c1"
    # Current again: a freshness query only.
    standin.requests_clear()
    runner.resolve(config(standin))
    assert [r["kind"] for r in standin.requests()] == ["check"]


@pytest.mark.parametrize("name", ["../z/m", "o/../m", "o//m", "./z/m", "o/z/..", "o/z/"])
def test_refused_names_send_and_write_nothing(runner, standin, name):
    assert message(error_of(lambda: runner.resolve(config(standin), name=name))) == \
        "AI server model zoo: Invalid cloud model name: " + name
    assert standin.requests() == []
    assert not runner.cache().exists() or os.listdir(str(runner.cache())) == []


@pytest.mark.parametrize("url", ["http://..", "http://.", "http://user:pw@.."])
def test_refused_addresses(runner, standin, url):
    text = error_of(lambda: runner.resolve(config(url)))
    assert message(text) == "AI server model zoo: Invalid cloud zoo address: " + url.replace("user:pw@", "")
    assert "pw" not in text
    assert not runner.cache().exists() or os.listdir(str(runner.cache())) == []


def test_archive_entries_stay_in_the_model_folder(runner, standin, tmp_path):
    standin.model_set(NAME, package(extra_files=[
        {"name": "../../evil", "data": "e"}, {"name": "/abs", "data": "a"},
        {"name": "link", "symlink": str(tmp_path / "outside")}, {"name": "m1.zip", "data": "not the archive"}]))
    got = runner.resolve(config(standin))
    folder = model_dir(runner, standin)
    assert got["MODEL_PARAMETERS"][0]["ModelPath"] == str(folder / "m1.bin")
    assert sorted(os.listdir(str(folder))) == ["abs", "evil", "m1.bin", "m1.json"]
    assert not (tmp_path / "outside").exists()
    written = [os.path.join(d, f) for d, _, files in os.walk(str(runner.home)) for f in files]
    assert not [p for p in written if "evil" in p and not p.startswith(str(folder))]


def test_redirect_reaches_nobody_else(runner, standin):
    with CloudStandin() as second:
        second.model_set(NAME, package())
        standin.script("download", [{"status": 302, "headers": {"Location": second.url + API + NAME}}] * 3)
        assert "(status 302)" in error_of(lambda: runner.resolve(config(standin)))
        assert second.requests() == []


def test_self_signed_service_is_refused(runner):
    with CloudStandin(tls=True) as s:
        s.model_set(NAME, package())
        text = message(error_of(lambda: runner.resolve(config(s))))
        assert text.startswith(prefix(s.url))
        assert "certificate" in text
        assert s.requests() == []


def trace_groups():
    """Every trace group the sources register."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    groups = set()
    for sub in ("Core", "Utilities"):
        for d, _, files in os.walk(os.path.join(root, sub)):
            for f in files:
                if f.endswith(".cpp"):
                    with open(os.path.join(d, f)) as src:
                        groups.update(re.findall(r"KX_TRACE_GROUP\(\s*(\w+)\s*\)", src.read()))
    return groups


def test_credentials_and_token_stay_out_of_texts_traces_logs_and_folders(tmp_path, standin):
    home = tmp_path / "quiet_home"
    traces = home / ".local/share/Kestrune/traces"
    traces.mkdir(parents=True)
    groups = trace_groups()
    assert "CoreModelZoo" in groups
    (traces / "kx_trace.ini").write_text("".join("%s = Full\n" % g for g in groups) + "__TraceImmediateFlush = yes\n")

    url = "http://user:secret@127.0.0.1:%d" % standin.port
    r = Runner(home, tmp_path)
    try:
        # The resolved collection carries the request's own "CloudURL" back; error texts must not.
        r.resolve(config(url, token="SECRET-TOKEN-123"))
        texts = []
        standin.model_set(NAME, package("c2"))
        standin.script("download", [{"status": 404, "json": {"detail": "gone"}}] * 3)
        texts.append(error_of(lambda: r.resolve(config(url, token="SECRET-TOKEN-123"))))
        standin.script("check", [{"json": []}])
        texts.append(error_of(lambda: r.resolve(config(url, token="SECRET-TOKEN-123"))))
    finally:
        r.close()
    assert "gone (status 404)" in texts[0]
    assert "Ill-formed response" in texts[1]
    assert all(r["headers"]["token"] == "SECRET-TOKEN-123" for r in standin.requests())

    trace_text = ""
    for d, dirs, files in os.walk(str(home)):
        for n in dirs + files:
            assert "secret" not in n.lower(), os.path.join(d, n)
        for f in files:
            with open(os.path.join(d, f), "rb") as fh:
                content = fh.read()
            assert b"secret" not in content.lower(), os.path.join(d, f)
            if "kx_trace" in f and f.endswith(".txt"):
                trace_text += content.decode(errors="replace")
    assert "CoreModelZoo::ModelZooCloud::modelDownload" in trace_text
    for t in texts:
        assert "secret" not in t.lower()


def test_concurrent_first_requests_download_once(runner, standin):
    # Both requests run in this process: kxprobe releases the interpreter lock while it waits.
    standin.script("download", [{"delay": 1.0, "body_b64": base64.b64encode(zip_build(package())).decode()}])
    errors = []

    def ask():
        try:
            kxprobe.zoo_resolve(json.dumps({"name": NAME, "config": config(standin)}), str(runner.zoo), PORT, False)
        except RuntimeError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=ask) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert sorted(r["kind"] for r in standin.requests()) == ["check", "download"]
