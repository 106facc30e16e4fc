"""Ports that are out of range or not whole numbers: Zentrik.Server refuses them when it is made,
and every client entry point refuses a server address with such a port before it connects, so
that nothing reaches the server listening on the port it would wrap or cut to."""
import re

import pytest

import Brellin
import Zentrik
from server_support import bounded, running_server, zoo_write

# Port texts of an address to a server listening on port p, each refused whole: wrapped to 16
# bits, or read up to its first non-digit, it would name p (or some other port).
BAD_PORTS = {
    "above 65535": lambda p: "70000",
    "wraps to p": lambda p: str(p + 65536),
    "wraps twice to p": lambda p: str(p + 2 * 65536),
    "letter after p": lambda p: "%da" % p,
    "sign before p": lambda p: "+%d" % p,
    "blank before p": lambda p: " %d" % p,
    "negative": lambda p: "-1",
    "beyond 64 bits": lambda p: "99999999999999999999",
    "empty": lambda p: "",
}


def entered(session):
    with session:
        pass


# Every client entry point that takes a server address (a session's at its first use, where it
# connects); each must raise for a bad port.
ENTRY_POINTS = {
    "AIModel.predict": lambda url: Brellin.AIModel(url, "one").predict(b'{"x": 1}'),
    "AIModel with": lambda url: entered(Brellin.AIModel(url, "one")),
    "AIModelAsync.start_run": lambda url: Brellin.AIModelAsync(url, "one").start_run(),
    "AIModelAsync with": lambda url: entered(Brellin.AIModelAsync(url, "one")),
    "AIModelAsync.label_dictionary": lambda url: Brellin.AIModelAsync(url, "one").label_dictionary(),
    "get_modelzoo_list": Brellin.get_modelzoo_list,
    "system_info": Brellin.system_info,
    "trace_manage": lambda url: Brellin.trace_manage(url, {}),
    "zoo_manage": lambda url: Brellin.zoo_manage(url, {}),
    "shutdown": Brellin.shutdown,
}


@pytest.fixture(params=["asio", "http"])
def served(request, tmp_path):
    """A running server of each protocol over the test zoo, one per case (an address that reaches
    it may shut it down); yields (address scheme, port)."""
    with running_server(zoo_write(tmp_path / "zoo"), request.param) as (server, port):
        yield ("http://" if request.param == "http" else ""), port
        assert server.is_running(), "a refused address reached the server and stopped it"


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=list(ENTRY_POINTS))
@pytest.mark.parametrize("bad", BAD_PORTS.values(), ids=list(BAD_PORTS))
def test_client_refuses_bad_port(served, bad, entry):
    scheme, port = served
    text = bad(port)
    url = scheme + "127.0.0.1:" + text
    expected = "Invalid port '%s' in AI server address '%s': expected a whole number from 0 to 65535\n" % (text, url)
    with pytest.raises(RuntimeError, match=re.escape(expected)):
        bounded(lambda: entry(url), 30, "client call")
    # The same server answers on its own port.
    assert Brellin.ping(scheme + "127.0.0.1:%d" % port)


# The rows of BAD_PORTS that name p once wrapped or cut.
NAMING_P = ["wraps to p", "wraps twice to p", "letter after p", "sign before p", "blank before p"]


@pytest.mark.parametrize("bad", [BAD_PORTS[k] for k in NAMING_P], ids=NAMING_P)
def test_failures_that_answer_refuse_bad_port(served, bad):
    """ping and find_model answer every failure with False and an empty record, and a session made
    by a query names the address it found no model on: here, not the server listening on p."""
    scheme, port = served
    url = scheme + "127.0.0.1:" + bad(port)
    query = Brellin.ModelQuery("one")
    assert not bounded(lambda: Brellin.ping(url), 30, "ping")
    assert bounded(lambda: Brellin.find_model(url, query), 30, "find_model").name == ""
    for session in (Brellin.AIModel, Brellin.AIModelAsync):
        with pytest.raises(RuntimeError, match=re.escape("No model is found on server '%s' satisfying" % url)):
            bounded(lambda: session(url, query), 30, session.__name__)


@pytest.mark.parametrize("protocol", ["", "asio", "http"])
@pytest.mark.parametrize("port", [65536, 70000, 2 ** 31 - 1])
def test_server_refuses_port_out_of_range(protocol, port):
    with pytest.raises(RuntimeError, match=re.escape("AI server port %d is out of range 0 to 65535\n" % port)):
        Zentrik.Server(port, "", protocol)
    # A negative port still means the default one.
    assert not Zentrik.Server(-port, "", protocol).is_running()
