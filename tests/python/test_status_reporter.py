"""Server status reporter, seen from the stand-in status service: the reports of a TCP server
with "KX_SERVER_HOSTNAME" set, a service that never answers, and a failing ping URL whose
credentials and query stay out of the trace. The reporter reads its environment when created,
so each server runs in a child process of its own."""
import json
import socket
import time

import pytest

from cloud_standin import CloudStandin
from server_support import VERSION, Connection, ServerChild, free_port, wait_until

REPORT_KEYS = {"hostname", "ping_interval", "start_time", "sysinfo"}


@pytest.fixture
def service():
    with CloudStandin() as s:
        yield s


def answer_with(service, reply, count=100):
    service.script("other", [reply] * count)


def reporting_server(port, url, hostname="h", interval="0.2"):
    env = {"KX_SERVER_PING_URL": url, "KX_SERVER_PING_INTERVAL": interval, "KX_SERVER_HOSTNAME": hostname}
    return ServerChild(port, env=env)


@pytest.mark.parametrize("hostname", ["h", ""])
def test_reports_name_the_server(service, hostname):
    answer_with(service, {"status": 200})
    port = free_port()
    begin = time.monotonic()
    child = reporting_server(port, service.url + "/status", hostname)
    try:
        assert wait_until(lambda: len(service.requests()) >= 3, limit=10)
        assert time.monotonic() - begin < 1.5 + 1.0  # the child's start-up included
        for request in service.requests():
            assert request["method"] == "POST" and request["path"] == "/status"
            report = json.loads(request["body"])
            assert set(report) == REPORT_KEYS
            assert report["hostname"] == ["asio://%s:%d" % (hostname, port)]
            assert report["ping_interval"] == 0.2
    finally:
        outcome = child.stop()
    assert outcome["running"] is False


def test_reports_arrive_at_the_interval(service):
    answer_with(service, {"status": 200})
    child = reporting_server(free_port(), service.url + "/status")
    try:
        assert wait_until(lambda: len(service.requests()) >= 1)
        first = time.monotonic()
        assert wait_until(lambda: len(service.requests()) >= 4)
        # Three intervals of 0.2 s between the first and the fourth report.
        assert 1.5 > time.monotonic() - first >= 0.5
    finally:
        child.stop()


def test_without_hostname_nothing_is_reported(service):
    answer_with(service, {"status": 200})
    child = ServerChild(free_port(), env={"KX_SERVER_PING_URL": service.url + "/status",
                                          "KX_SERVER_PING_INTERVAL": "0.1"})
    try:
        time.sleep(0.5)
        assert service.requests() == []
    finally:
        child.stop()


def test_a_service_that_never_answers_delays_stop_by_at_most_a_second(service):
    answer_with(service, {"status": 200, "delay": 30}, count=5)
    child = reporting_server(free_port(), service.url + "/status", interval="20")
    try:
        assert wait_until(lambda: len(service.requests()) >= 1)
        outcome = child.stop()
        assert outcome["stop_s"] < 1.0
    finally:
        child.kill()


def test_failing_ping_url_leaves_no_credentials_or_query_in_the_trace():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    url = "http://user:secret@127.0.0.1:%d/ping?token=abc" % closed
    port = free_port()
    child = reporting_server(port, url, interval="0.1")
    try:
        with Connection(port) as c:
            def trace():
                reply = c.command({"op": "trace_manage", "VERSION": VERSION, "args": {"trace_read": {}}})
                return reply["trace_manage"]["trace_read"]
            assert wait_until(lambda: "Fail to ping URL " in trace())
            text = trace()
    finally:
        child.stop()
    assert "http://127.0.0.1:%d/ping; " % closed in text
    assert "secret" not in text and "user:" not in text and "token" not in text
