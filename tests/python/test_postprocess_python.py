"""The Python post-processor run from this interpreter: kxprobe.postprocess creates it from
the parameters, loads one frame and calls forward."""
import json
import re
import sys
import textwrap

import numpy as np
import pytest

kxprobe = pytest.importorskip("kxprobe")

KX_TYPES = {np.dtype("float32"): "KX_FLT", np.dtype("int32"): "KX_INT32", np.dtype("uint8"): "KX_UINT8"}


def tensor(array, id=0, name="", quantization=None):
    array = np.ascontiguousarray(array)
    t = {"id": id, "name": name, "shape": list(array.shape), "type": KX_TYPES[array.dtype], "data": array.tobytes()}
    if quantization is not None:
        t["quantization"] = quantization
    return t


def two_tensors():
    return [tensor(np.arange(6, dtype=np.float32).reshape(2, 3), 0, "scores"), tensor(np.arange(4, dtype=np.int32), 1, "ids")]


def write_module(path, result, body=""):
    """A post-processor file whose forward runs `body` and returns `result`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        "import json\n"
        "import numpy as np\n"
        "\n"
        "class PostProcessor:\n"
        "    def __init__(self, params):\n"
        "        self.params = params\n"
        "\n"
        "    def forward(self, arrays, details):\n" + textwrap.indent(textwrap.dedent(body), " " * 8) + "        return " + result + "\n"
    )
    return path


def params(path, **post):
    post["PythonFile"] = str(path)
    return json.dumps({"ConfigVersion": 1, "POST_PROCESS": [post]})


def run(path, tensors=(), **post):
    return json.loads(kxprobe.postprocess(params(path, **post), list(tensors)))


def loaded(path):
    """The module the post-processor loaded from `path`."""
    return next(m for m in list(sys.modules.values()) if getattr(m, "__file__", None) == str(path))


def error_text(message, function):
    return "\n" + message + "\nkx_postprocess_python.cpp: [0-9]+ \\[KX::PythonPostprocess::" + function + "\\]\n$"


@pytest.mark.parametrize(
    "result, expected",
    [
        ("json.dumps([a.shape for a in arrays])", [[2, 3], [4]]),
        ("'[{\"a\": 1}, {\"b\": \"x\"}]'", [{"a": 1}, {"b": "x"}]),
        ("[1, 2]", [1, 2]),
        ("5", 5),
        ("json.dumps([d['name'] for d in details])", ["scores", "ids"]),
    ],
)
def test_forward_result_is_the_frame_result(tmp_path, result, expected):
    file = write_module(tmp_path / "post.py", result)
    assert run(file, two_tensors()) == expected


@pytest.mark.parametrize(
    "result, body, pattern",
    [
        ("0", "raise ValueError('bad frame')\n", r"^\[ERROR\]Operation failed" + error_text("ValueError: bad frame", "forward")),
        ("{'a': 1}", "", r"^\[ERROR\]Parsing error\n.*parse error"),
        ("None", "", r"^\[ERROR\]Parsing error\n.*parse error"),
        ("True", "", r"^\[ERROR\]Parsing error\n.*parse error"),
    ],
)
def test_forward_failures(tmp_path, result, body, pattern):
    file = write_module(tmp_path / "post.py", result, body)
    with pytest.raises(RuntimeError) as e:
        run(file, two_tensors())
    assert re.search(pattern, str(e.value)), str(e.value)


@pytest.mark.parametrize(
    "source, message",
    [
        ("X = 1\n", r"AttributeError: module '.*' has no attribute 'PostProcessor'"),
        ("class PostProcessor:\n    def __init__(self, params):\n        raise KeyError('model')\n", "KeyError: 'model'"),
        (None, r"FileNotFoundError: .*absent\.py'"),
    ],
)
def test_configure_failures(tmp_path, source, message):
    file = tmp_path / "absent.py"
    if source is not None:
        file.write_text(source)
    with pytest.raises(RuntimeError) as e:
        run(file)
    assert re.search(r"^\[ERROR\]Operation failed" + error_text(message, "configure"), str(e.value)), str(e.value)


def test_arrays_and_details_seen_by_forward(tmp_path):
    file = write_module(tmp_path / "inspect.py", "'null'", "global seen\nseen = (arrays, details, self.params)\n")
    quant = {"axis": -1, "scale": [0.5], "zero": [3]}
    assert run(file, [tensor(np.array([[1, 2, 3]], np.uint8), 7, "out", quant)]) is None
    arrays, details, text = loaded(file).seen
    assert json.loads(text)["POST_PROCESS"][0]["PythonFile"] == str(file) and " " not in text
    (a,) = arrays
    assert a.dtype == np.uint8 and a.shape == (1, 3) and a.tolist() == [[1, 2, 3]] and a.flags.writeable
    (d,) = details
    assert list(d) == [
        "name", "index", "shape", "shape_signature", "dtype", "quantization", "quantization_parameters", "sparsity_parameters",
    ]
    assert d["name"] == "out" and d["index"] == 7
    assert d["shape"].dtype == np.uint64 and d["shape"].tolist() == [1, 3]
    assert d["shape_signature"] is not d["shape"] and d["shape_signature"].tolist() == [1, 3]
    assert d["dtype"] is np.uint8
    assert d["quantization"] == (0.5, 3)
    qp = d["quantization_parameters"]
    assert qp["scales"].dtype == np.float64 and qp["scales"].tolist() == [0.5]
    assert qp["zero_points"].dtype == np.int64 and qp["zero_points"].tolist() == [3]
    assert qp["quantized_dimension"] == -1 and d["sparsity_parameters"] == {}


def test_kept_arrays_outlive_the_frame_and_the_post_processor(tmp_path):
    # Each call makes and destroys a post-processor; the module (and what it keeps) stays.
    file = write_module(
        tmp_path / "keeper.py",
        "json.dumps([k.tolist() for k in kept])",
        "arrays[0][0] += 100\nkept.append(arrays[0])\n",
    )
    with open(file, "a") as f:
        f.write("\nkept = []\n")
    assert run(file, [tensor(np.array([1, 2], np.int32))]) == [[101, 2]]
    assert run(file, [tensor(np.array([3, 4], np.int32))]) == [[101, 2], [103, 4]]
    assert [k.tolist() for k in loaded(file).kept] == [[101, 2], [103, 4]]


def test_files_sharing_a_stem_run_their_own_code(tmp_path):
    a = write_module(tmp_path / "a" / "decode.py", "'\"a\"'")
    b = write_module(tmp_path / "b" / "decode.py", "'\"b\"'")
    own = write_module(tmp_path / "c" / "json.py", "json.dumps({'own': json.__name__})")
    assert [run(a), run(b), run(a), run(own)] == ["a", "b", "a", {"own": "json"}]
    import json as standard

    assert standard is sys.modules["json"] and standard.__file__ != str(own)
    assert str(tmp_path / "c") in sys.path  # the file's folder is on the search path
