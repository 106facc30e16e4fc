"""A stream frame over the server's cap ("max_frame_bytes" of "kx.json") ends its stream: the
frames read before it get their results in order, it gets the cap error, the connection closes,
and nothing after its length field is read as a frame."""
import json

import pytest

from server_support import Connection, ServerChild, free_port, marks_read_tcp, zoo_write

CAP = 1000
CAP_ERROR = "Incoming packet length 2048 exceeds the limit of 1000 bytes"

# Over the cap, and beginning with a whole frame of its own.
OVERSIZED = (1).to_bytes(4, "big") + b"7" + b"x" * (2048 - 5)


@pytest.fixture(scope="module")
def capped_port(tmp_path_factory):
    """The port of a server whose current folder holds "kx.json" with the cap, in a child."""
    folder = tmp_path_factory.mktemp("capped")
    (folder / "kx.json").write_text(json.dumps({"max_frame_bytes": CAP}))
    child = ServerChild(free_port(), zoo_write(folder / "zoo"), cwd=str(folder))
    try:
        yield child.port
    finally:
        child.stop()


# model, whole frames sent ahead of the oversized one, their results, a frame ahead of it in its
# own set of inputs
CASES = [
    ("one", [], [], None),
    ("slow", [b"0"], [0], None),  # in flight when the read fails
    ("two", [b"0", b"1"], [[0, 1]], b"2"),
]


@pytest.mark.parametrize("model, before, results, ahead", CASES)
@pytest.mark.parametrize("keys", [{}, {"failure_marks": True}])
def test_a_frame_over_the_cap_ends_the_stream(capped_port, model, before, results, ahead, keys):
    with Connection(capped_port, timeout=10.0) as c:
        c.stream_open(model, **keys)
        for frame in before + ([ahead] if ahead else []) + [OVERSIZED, b"8", b"9"]:
            c.send(frame)
        messages = marks_read_tcp(c)
        assert all(kind == "result" for kind, _ in messages), messages
        got = [value for _, value in messages]
        assert len(got) > len(results), got
        assert got[:len(results)] == results
        error = got[len(results)]
        assert error["success"] is False and CAP_ERROR in error["msg"], error
        # Told once, whether or not the client asks for marks: no copy as the stream's last result.
        assert got[len(results) + 1:] == [], got
    with Connection(capped_port, timeout=10.0) as c:
        assert c.command({"op": "modelzoo", "VERSION": 4})["success"]
