"""A stand-in for the cloud model-zoo service, for tests: a local HTTP/1.1 server on 127.0.0.1.

It answers the freshness query GET /zoo/v1/public/models/<org>/<zoo>/<model>/check?checksum=C
with {"status": C == the "Checksum" of the model's parameter file} and the archive download
GET /zoo/v1/public/models/<org>/<zoo>/<model> with the model's zip archive; an unknown model
gets 404 {"detail": "Model not found"}. Every request is recorded with its headers. Replies can
be scripted per kind ("check", "download", "other"): each scripted reply is used once, in order,
before the default behaviour resumes.

In-process use (pytest):
    with CloudStandin() as s:
        s.model_set("org/zoo/m1", [{"name": "m1.json", "data": "{...}"}])
        s.script("download", [{"status": 404, "json": {"detail": "nope"}}])
        ... s.url, s.requests() ...

As a child process (C++ tests): `python3 cloud_standin.py [--tls]` prints "PORT <n>" and serves
until its standard input closes. The same operations are reached over HTTP:
    POST /_standin/model   {"name": ..., "files": [...]}
    POST /_standin/script  {"kind": ..., "replies": [...]}
    GET  /_standin/requests (the recorded requests as a JSON list)
    POST /_standin/reset

A file of an archive: {"name": entry name, "data": text} or {"name": ..., "data_b64": bytes in
base64} or {"name": ..., "symlink": target}. A scripted reply: {"status": code (200),
"reason": text, "json": value or "body": text (or "body_b64"), "headers": {name: value},
"delay": seconds before answering}.
"""

import base64
import http.server
import io
import json
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

API_PREFIX = "/zoo/v1/public/models/"
CONTROL_PREFIX = "/_standin/"


def zip_build(files):
    """A zip archive (bytes) of the given file descriptions."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for f in files:
            if "symlink" in f:
                info = zipfile.ZipInfo(f["name"])
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
                z.writestr(info, f["symlink"])
                continue
            data = base64.b64decode(f["data_b64"]) if "data_b64" in f else f.get("data", "").encode()
            z.writestr(zipfile.ZipInfo(f["name"]), data)
    return out.getvalue()


def checksum_of(files, model):
    """The "Checksum" of the parameter file <model>.json among the files, or None."""
    for f in files:
        if f["name"].split("/")[-1] == model + ".json" and "data" in f:
            try:
                return json.loads(f["data"]).get("Checksum")
            except (ValueError, AttributeError):
                return None
    return None


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.models = {}    # name -> {"archive": bytes, "checksum": str or None}
        self.scripts = {"check": [], "download": [], "other": []}
        self.records = []

    def reset(self):
        with self.lock:
            self.models.clear()
            for q in self.scripts.values():
                q.clear()
            self.records.clear()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CloudStandin/1"

    def log_message(self, *args):
        pass

    def _reply(self, status=200, body=b"", headers=None, reason=None):
        self.send_response(status, reason)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _reply_json(self, value, status=200):
        self._reply(status, json.dumps(value).encode(), {"Content-Type": "application/json"})

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _scripted(self, r):
        if r.get("delay"):
            time.sleep(r["delay"])
        headers = dict(r.get("headers", {}))
        if "json" in r:
            body = json.dumps(r["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "body_b64" in r:
            body = base64.b64decode(r["body_b64"])
        else:
            body = r.get("body", "").encode()
        self._reply(r.get("status", 200), body, headers, r.get("reason"))

    def _control(self, path, body):
        state = self.server.state
        if path == "model" and self.command == "POST":
            req = json.loads(body)
            self.server.owner.model_set(req["name"], req["files"])
        elif path == "script" and self.command == "POST":
            req = json.loads(body)
            self.server.owner.script(req["kind"], req["replies"])
        elif path == "requests":
            with state.lock:
                return self._reply_json(list(state.records))
        elif path == "reset":
            state.reset()
        else:
            return self._reply_json({"detail": "unknown control " + path}, 404)
        self._reply_json({"ok": True})

    def _serve(self):
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        if url.path.startswith(CONTROL_PREFIX):
            return self._control(url.path[len(CONTROL_PREFIX):], body)

        record = {
            "method": self.command,
            "path": url.path,
            "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        kind, name = "other", None
        if self.command == "GET" and url.path.startswith(API_PREFIX):
            name = url.path[len(API_PREFIX):]
            kind = "download"
            if name.endswith("/check"):
                kind, name = "check", name[: -len("/check")]
        record["kind"] = kind
        with state.lock:
            state.records.append(record)
            scripted = state.scripts[kind].pop(0) if state.scripts[kind] else None
            model = state.models.get(name) if name is not None else None
        if scripted is not None:
            return self._scripted(scripted)
        if model is None:
            return self._reply_json({"detail": "Model not found"}, 404)
        if kind == "check":
            asked = record["query"].get("checksum", [""])[0]
            return self._reply_json({"status": model["checksum"] is not None and asked == model["checksum"]})
        self._reply(200, model["archive"], {"Content-Type": "application/octet-stream"})

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class CloudStandin:
    """The stand-in service on 127.0.0.1 (a free port), optionally over TLS with a fresh
    self-signed certificate."""

    def __init__(self, tls=False):
        self.state = _State()
        self._tls_dir = None
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.state = self.state
        self._server.owner = self
        self.tls = tls
        if tls:
            self._tls_dir = tempfile.mkdtemp(prefix="kx_standin_tls_")
            cert = os.path.join(self._tls_dir, "cert.pem")
            key = os.path.join(self._tls_dir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.url = ("https" if tls else "http") + "://127.0.0.1:%d" % self.port
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self._server.server_close()
        if self._tls_dir:
            shutil.rmtree(self._tls_dir, ignore_errors=True)
            self._tls_dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def model_set(self, name, files):
        """Serves `name` (org/zoo/model) as an archive of `files`; its checksum is the one of
        the parameter file <model>.json among them."""
        archive = zip_build(files)
        with self.state.lock:
            self.state.models[name] = {"archive": archive, "checksum": checksum_of(files, name.split("/")[-1])}

    def script(self, kind, replies):
        """Queues replies for requests of `kind` ("check", "download" or "other")."""
        with self.state.lock:
            self.state.scripts[kind].extend(replies)

    def requests(self, kind=None):
        """The recorded service requests (control requests excluded), oldest first."""
        with self.state.lock:
            return [r for r in self.state.records if kind is None or r["kind"] == kind]

    def requests_clear(self):
        with self.state.lock:
            self.state.records.clear()


def main():
    standin = CloudStandin(tls="--tls" in sys.argv[1:]).start()
    print("PORT %d" % standin.port, flush=True)
    try:
        sys.stdin.read()  # until the parent closes our input or exits
    finally:
        standin.stop()


if __name__ == "__main__":
    main()
