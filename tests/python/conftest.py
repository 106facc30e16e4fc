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
