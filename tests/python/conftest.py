import os
import tempfile

import pytest

# Tests never write outside a temporary folder: HOME moves there before any module loads.
os.environ["HOME"] = tempfile.mkdtemp(prefix="kxtest-home-")


@pytest.fixture(autouse=True)
def _fresh_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    yield home


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """A TCP and an HTTP server of this process over the simulated-device zoo of server_support:
    their URLs under "tcp" and "http". Modules that need other servers define their own."""
    from server_support import running_server, zoo_write
    zoo = zoo_write(tmp_path_factory.mktemp("zoo"))
    with running_server(zoo, "asio") as (_, tcp), running_server(zoo, "http") as (_, web):
        yield {"tcp": "127.0.0.1:%d" % tcp, "http": "http://127.0.0.1:%d" % web}
