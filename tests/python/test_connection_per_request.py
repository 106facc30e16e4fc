"""A connection per request: AIModel with-blocks and AIModelAsync runs opened, given one frame and
ended one after the other, over TCP and HTTP. Every result arrives, and ending a connection
returns once it is over rather than after a fixed wait: 20 requests take well under a second
(each end waited out up to a tenth of a second when a worker only looked now and then)."""
import json
import time

import pytest

Brellin = pytest.importorskip("Brellin")

REQUESTS = 20
# For all 20 requests: ends that each wait out a slice of 50 ms need a second or two.
BOUND_S = 0.8


def with_blocks(url):
    results = []
    for n in range(REQUESTS):
        with Brellin.AIModel(url, "one") as model:
            results.append(model.predict(json.dumps({"n": n}).encode()))
    return results


def async_runs(url):
    results = []
    for n in range(REQUESTS):
        model = Brellin.AIModelAsync(url, "one")
        model.observe_output_stream(lambda result, info: results.append((result, info)))
        with model:
            model.predict(json.dumps({"n": n}).encode(), str(n))
    return [result for result, _ in results], [info for _, info in results]


@pytest.mark.parametrize("kind", ["tcp", "http"])
def test_requests_on_connections_of_their_own_end_at_once(servers, kind):
    url = servers[kind]
    with_blocks(url)  # the first session's set-up (zoo, runner) is not what is measured
    expected = [{"n": n} for n in range(REQUESTS)]

    begin = time.monotonic()
    assert with_blocks(url) == expected
    blocks_s = time.monotonic() - begin

    begin = time.monotonic()
    results, infos = async_runs(url)
    runs_s = time.monotonic() - begin
    assert results == expected
    assert infos == [str(n) for n in range(REQUESTS)]

    assert max(blocks_s, runs_s) < BOUND_S, \
        "%d with-blocks took %.3f s, %d runs %.3f s" % (REQUESTS, blocks_s, REQUESTS, runs_s)
