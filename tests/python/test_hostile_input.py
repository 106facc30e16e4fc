"""Hostile parameters and tensors: deep nesting, numbers outside the target type, class numbers
at the ends of the int range and array shapes numpy cannot take end in the system's errors,
never in a crash or undefined behaviour."""
import copy
import json

import numpy as np
import pytest

from test_postprocess import params as post_params, tensor
from test_postprocess_python import write_module
from test_preprocess_audio import params as audio_params, waveform

kxprobe = pytest.importorskip("kxprobe")

DEPTH_ERROR = r"\[ERROR\]Parsing error\nJSON nesting depth exceeds the limit of 256\n"
INT_MIN, INT_MAX = -(2**31), 2**31 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
ALL_BITS = 2**64 - 1


def nested(depth, leaf="1"):
    """JSON text of arrays `depth` levels deep around `leaf`."""
    return "[" * depth + leaf + "]" * depth


def deep_params(depth):
    """A parameter document `depth` levels deep: the root object holds the arrays under "X"."""
    return '{"X":' + nested(depth - 1) + "}"


@pytest.fixture(params=["Zentrik", "Brellin"])
def MP(request):
    return __import__(request.param).ModelParams


def post_processor(tmp_path, result):
    return write_module(tmp_path / "post.py", result)


def python_params(path, **top):
    doc = {"ConfigVersion": 1, "POST_PROCESS": [{"PythonFile": str(path)}]}
    doc.update(top)
    return json.dumps(doc)


# 1. Nesting depth


def test_parameters_at_the_depth_limit_work(MP):
    p = MP(deep_params(256))
    assert str(p) == deep_params(256)
    assert str(copy.copy(p)) == str(copy.deepcopy(p)) == deep_params(256)


@pytest.mark.parametrize(
    "text",
    [
        deep_params(257),
        '{"X":' + '{"a":' * 256 + "1" + "}" * 257,
        deep_params(100_000),
        deep_params(1_000_000),
        deep_params(10_000_000),
        '{"a":' + "[" * 10_000_000,  # never closed: refused before the end is reached
    ],
    ids=["257 arrays", "257 objects", "100k", "1M", "10M", "10M unclosed"],
)
def test_deeper_parameters_are_refused(MP, text):
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        MP(text)


def test_python_post_processor_results_and_parameters_at_the_depth_limit(tmp_path):
    path = post_processor(tmp_path, "self.params")
    # The parameters reach the user's class as text, copied and dumped by configure.
    text = kxprobe.postprocess(python_params(path, X=json.loads(nested(255))), [])
    assert json.loads(text)["X"] == json.loads(nested(255))
    with pytest.raises(RuntimeError, match=DEPTH_ERROR):
        kxprobe.postprocess(python_params(path)[:-1] + ',"X":' + nested(256) + "}", [])


@pytest.mark.parametrize("depth, fits", [(256, True), (257, False), (100_000, False)])
def test_python_post_processor_result_depth(tmp_path, depth, fits):
    path = post_processor(tmp_path, "'" + nested(depth) + "'")
    if fits:
        assert kxprobe.postprocess(python_params(path), []) == nested(depth)
    else:
        with pytest.raises(RuntimeError, match=DEPTH_ERROR):
            kxprobe.postprocess(python_params(path), [])


# 2. Numbers outside the target type


def stored(section, key, value):
    """Parameter text with `value` (JSON text) under key, at the root or in element 0 of section."""
    if not section:
        return '{"%s":%s}' % (key, value)
    return '{"%s":[{"%s":%s}]}' % (section, key, value)


def read(p, section, key):
    value = getattr(p, key)
    return value[0] if section == "PRE_PROCESS" else value


# section, key, stored JSON text, the value read or None for the type error, the type's name.
READS = [
    ("MODEL_PARAMETERS", "ModelInputW", "1e10", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "2147483648", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "-2147483649", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "2147483648.0", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "-2147483649.0", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "18446744073709551615", None, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "224.9", 224, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "-0.9", 0, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "2147483647.9", INT_MAX, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "-2147483648.9", INT_MIN, "int"),
    ("MODEL_PARAMETERS", "ModelInputW", "-2147483648", INT_MIN, "int"),
    ("PRE_PROCESS", "InputN", "3e9", None, "int"),
    ("", "ConfigVersion", "-1e300", None, "int"),
    ("DEVICE", "EagerBatchSize", "1.8446744073709552e19", None, "unsigned long"),
    ("DEVICE", "EagerBatchSize", "-1.0", None, "unsigned long"),
    ("DEVICE", "EagerBatchSize", "1e19", 10**19, "unsigned long"),
    ("DEVICE", "EagerBatchSize", "-0.5", 0, "unsigned long"),
    ("DEVICE", "EagerBatchSize", "18446744073709551615", ALL_BITS, "unsigned long"),
    ("DEVICE", "DeviceMask", "-1", ALL_BITS, "unsigned long"),  # a signed integer wraps, as documented
    ("POST_PROCESS", "PostProcessorInputs", "[1,4294967296]", None, "int"),
    ("POST_PROCESS", "PostProcessorInputs", "[1,2.5]", [1, 2], "int"),
]


@pytest.mark.parametrize("section, key, value, expected, type_name", READS,
                         ids=["%s=%s" % (r[1], r[2]) for r in READS])
def test_numbers_read_as_integers(MP, section, key, value, expected, type_name):
    p = MP(stored(section, key, value))
    if expected is not None:
        assert read(p, section, key) == expected
        return
    pattern = r"^\[json\.exception\.type_error\.302\] value \S+ of '%s' does not fit the range of %s$" % (key, type_name)
    with pytest.raises(RuntimeError, match=pattern):
        read(p, section, key)


@pytest.mark.parametrize("value", ["1e10", "2147483648"])
def test_writing_over_a_stored_value_out_of_range_raises(MP, value):
    text = stored("MODEL_PARAMETERS", "ModelInputW", value)
    p = MP(text)
    with pytest.raises(RuntimeError, match=r"type_error\.302\] value \S+ of 'ModelInputW'"):
        p.ModelInputW = 5
    assert str(p) == str(MP(text)) and not p.dirty


# 3. Zero points saturate


def image_params(offset):
    pre = {"InputImgFmt": "RAW", "InputQuantEn": True, "InputQuantOffset": offset}
    return json.dumps({"MODEL_PARAMETERS": [{"ModelInputN": 1, "ModelInputH": 2, "ModelInputW": 2, "ModelInputC": 3}],
                       "PRE_PROCESS": [pre]})


def tensor_params(offset):
    pre = {"InputType": "Tensor", "InputQuantOffset": offset}
    return json.dumps({"MODEL_PARAMETERS": [{"ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 2, "ModelInputC": 1}],
                       "PRE_PROCESS": [pre]})


ZERO_POINTS = [(1e19, INT64_MAX, INT_MAX), (-1e19, INT64_MIN, INT_MIN), (1e300, INT64_MAX, INT_MAX),
               (3e9, 3000000000, INT_MAX), (-7.9, -7, -7)]


@pytest.mark.parametrize("offset, as_int64, as_int", ZERO_POINTS, ids=[str(z[0]) for z in ZERO_POINTS])
def test_zero_points_saturate(offset, as_int64, as_int):
    (image,) = kxprobe.preprocess(image_params(offset), [bytes(12)])
    assert image["quantization"]["zero"] == [as_int64]
    (raw,) = kxprobe.preprocess(tensor_params(offset), [bytes(2)])
    assert raw["quantization"]["zero"] == [as_int64]
    frame, _ = waveform("silence", "KX_FLT")
    (audio,) = kxprobe.preprocess(audio_params(InputRawDataType="KX_FLT", InputQuantEn=True, InputQuantOffset=offset), [frame])
    assert audio["quantization"]["zero"] == [as_int]


# 4. Class numbers at the ends of the int range


def class_error(parameter, what, value):
    return (r"\[ERROR\]Incorrect value of parameter\nPostprocess: parameter '%s' makes the %s %d fall outside "
            r"the int range\n" % (parameter, what, value))


def classification(adjustment, scores):
    post = {"OutputPostprocessType": "Classification", "OutputClassIDAdjustment": adjustment}
    return kxprobe.postprocess(post_params(post), [tensor(np.array(scores, np.float32))])


def test_classification_class_ids_outside_the_int_range():
    # Known at configuration: the first score's id is already outside.
    with pytest.raises(RuntimeError, match=class_error("OutputClassIDAdjustment", "class id", 2**31)):
        classification(INT_MIN, [0.5])
    # Known per score: index 1 is outside, index 0 is the largest int.
    with pytest.raises(RuntimeError, match=class_error("OutputClassIDAdjustment", "class id", 2**31)):
        classification(INT_MIN + 1, [0.2, 0.7])
    assert json.loads(classification(INT_MIN + 1, [0.7]))[0]["category_id"] == INT_MAX
    assert json.loads(classification(INT_MAX, [0.7])) == [{"category_id": -INT_MAX, "label": "background",
                                                           "score": pytest.approx(0.7)}]


@pytest.mark.parametrize("adjustment, class_id, outside", [(INT_MIN, 3, 2**31 + 3), (INT_MAX, -2147483520, -2147483520 - INT_MAX)])
def test_tflite_detection_class_ids_outside_the_int_range(adjustment, class_id, outside):
    boxes = np.array([[[0.0, 0.0, 0.5, 0.5]]], np.float32)
    tensors = [tensor(boxes), tensor(np.array([[class_id]], np.float32)), tensor(np.array([[0.9]], np.float32)),
               tensor(np.array([1], np.float32))]
    post = {"OutputPostprocessType": "TFLiteDetection", "OutputClassIDAdjustment": adjustment}
    with pytest.raises(RuntimeError, match=class_error("OutputClassIDAdjustment", "class id", outside)):
        kxprobe.postprocess(post_params(post), tensors)


SSD_QUANT = {"axis": -1, "scale": [0.1], "zero": [128]}


def ssd(classes, ids=True):
    post = {"OutputPostprocessType": "Detection", "OutputNumClasses": classes, "OutputConfThreshold": 0.5,
            "XScale": 10, "YScale": 10, "HScale": 5, "WScale": 5}
    if ids:
        post["PostProcessorInputs"] = [1, 2, 3]
    tensors = [tensor(np.array([[0.3, 0.5, 0.4, 0.5]], np.float32), id=1),
               tensor(np.full((1, 1, 4), 128, np.uint8), id=2, quantization=SSD_QUANT),
               tensor(np.array([[[200, 100, 150]]], np.uint8), id=3, quantization=SSD_QUANT)]
    return kxprobe.postprocess(post_params(post), tensors)


def yolo(classes, regular):
    obj = np.log(9.0)
    rows = np.array([[[0, 0, 0, 0, obj, 0.3, -5.0], [1.0, -1.0, 0, 0, obj, 0.2, 3.0]]], np.float32)
    post = {"OutputPostprocessType": "DetectionYolo", "OutputNumClasses": classes, "OutputConfThreshold": 0.5,
            "UseRegularNMS": regular}
    tensors = [tensor(rows, 0, "output"), tensor(np.array([8, 16], np.int32), 1, "xy_mul_concat"),
               tensor(np.array([[16, 24], [100, 50]], np.float32), 2, "grid_concat"),
               tensor(np.array([[10, 13], [20, 30]], np.float32), 3, "anchor_grid_concat")]
    return kxprobe.postprocess(post_params(post), tensors)


# The run, the hostile class count, the error it meets (regular expression).
CLASS_COUNTS = [
    ("SSD roles by shape", lambda c: ssd(c, ids=False), INT_MIN, "DetectionPostprocess: input tensor is unknown"),
    ("SSD roles by shape", lambda c: ssd(c, ids=False), INT_MAX, "DetectionPostprocess: input tensor is unknown"),
    ("SSD decoding", ssd, INT_MIN, class_error("OutputNumClasses", "label offset", 3 - INT_MIN)),
    ("SSD decoding", ssd, INT_MAX, r"Condition '0 <= label_offset <= 1' is not met"),
    ("fast suppression", lambda c: yolo(c, False), INT_MIN, class_error("OutputNumClasses", "label offset", 2 - INT_MIN)),
    ("fast suppression", lambda c: yolo(c, False), INT_MAX, r"Condition '0 <= label_offset <= 1' is not met"),
    ("regular suppression", lambda c: yolo(c, True), INT_MIN, class_error("OutputNumClasses", "label offset", 2 - INT_MIN)),
    ("regular suppression", lambda c: yolo(c, True), INT_MAX, r"Condition '0 <= label_offset <= 1' is not met"),
]


@pytest.mark.parametrize("name, run, classes, error", CLASS_COUNTS, ids=["%s %d" % (c[0], c[2]) for c in CLASS_COUNTS])
def test_class_counts_at_the_ends_of_the_int_range(name, run, classes, error):
    with pytest.raises(RuntimeError, match=error):
        run(classes)


def test_sane_class_counts_still_decode():
    assert [r["category_id"] for r in json.loads(ssd(2))] == [1]
    assert json.loads(yolo(2, True))


# 5. Python post-processor array shapes


@pytest.mark.parametrize(
    "shape, fits",
    [
        ([0, 2**63], False),
        ([0, ALL_BITS], False),
        ([0, 2**62], False),  # 4-byte items: the row stride needs 2**64 bytes
        ([2**62, 0], False),
        ([0, 2**61 - 1], True),
        ([3, 0, 2**40], True),
    ],
)
def test_python_post_processor_array_shapes(tmp_path, shape, fits):
    path = post_processor(tmp_path, "json.dumps([a.shape for a in arrays])")
    t = {"shape": shape, "type": "KX_FLT", "data": b""}
    if fits:
        assert json.loads(kxprobe.postprocess(python_params(path), [t])) == [shape]
    else:
        dims = ", ".join(str(d) for d in shape)
        with pytest.raises(RuntimeError, match=r"\[ERROR\]Overflow is detected\nPythonPostprocess: tensor 0 of shape "
                           r"\[%s\] does not fit a numpy array\nkx_postprocess_python.cpp: [0-9]+ "
                           r"\[KX::PythonPostprocess::forward\]\n$" % dims):
            kxprobe.postprocess(python_params(path), [t])
