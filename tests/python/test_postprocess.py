import json

import numpy as np
import pytest

kxprobe = pytest.importorskip("kxprobe")

KX_TYPES = {
    np.dtype("float32"): "KX_FLT",
    np.dtype("uint8"): "KX_UINT8",
    np.dtype("int8"): "KX_INT8",
    np.dtype("int32"): "KX_INT32",
    np.dtype("int64"): "KX_INT64",
    np.dtype("float64"): "KX_DBL",
}


def tensor(array, id=0, name="", quantization=None):
    array = np.ascontiguousarray(array)
    t = {
        "id": id,
        "name": name,
        "shape": list(array.shape),
        "type": KX_TYPES[array.dtype],
        "data": array.tobytes(),
    }
    if quantization is not None:
        t["quantization"] = quantization
    return t


def params(post, version=1, **top):
    doc = {
        "ConfigVersion": version,
        "MODEL_PARAMETERS": [{"ModelInputW": 320, "ModelInputH": 240, "ModelInputC": 3, "ModelInputN": 1}],
        "POST_PROCESS": [post],
    }
    doc.update(top)
    return json.dumps(doc)


def run(post, tensors, **kw):
    return json.loads(kxprobe.postprocess(params(post, **kw), tensors))


def test_classification_with_labels(tmp_path):
    labels = tmp_path / "labels.json"
    labels.write_text(json.dumps({"1": "cat"}))
    post = {"OutputPostprocessType": "Classification", "LabelsPath": str(labels)}
    result = run(post, [tensor(np.array([[0.1, 0.7, 0.2]], np.float32))])
    assert [r["category_id"] for r in result] == [1, 2, 0]
    assert result[0] == {"category_id": 1, "label": "cat", "score": pytest.approx(0.7)}
    assert [r["label"] for r in result] == ["cat", "2", "0"]


@pytest.mark.parametrize(
    "post, scores, expected",
    [
        ({"OutputConfThreshold": 0.5}, [0.1, 0.7, 0.2], [1]),
        ({}, [0.5, 0.5], [1, 0]),
        ({"OutputTopK": 2}, [0.01, 0.05, 0.02, 0.04], [1, 3]),
        ({"OutputClassIDAdjustment": 1}, [0.9, 0.2], [-1, 0]),
    ],
)
def test_classification_ranking(post, scores, expected):
    post = dict(post, OutputPostprocessType="Classification")
    result = run(post, [tensor(np.array(scores, np.float32))])
    assert [r["category_id"] for r in result] == expected


def test_classification_quantised_scores():
    quant = {"axis": -1, "scale": [0.1], "zero": [0]}
    result = run({"OutputPostprocessType": "Classification"}, [tensor(np.array([1, 7, 2], np.uint8), quantization=quant)])
    assert [r["category_id"] for r in result] == [1, 2, 0]
    assert result[0]["score"] == pytest.approx(0.7)


def test_version_2_requires_post_processor_inputs():
    with pytest.raises(RuntimeError) as e:
        run({"OutputPostprocessType": "Classification"}, [], version=2)
    assert (
        "Postprocess: Incorrect Json Configuration: parameter 'PostProcessorInputs' in section "
        "'POST_PROCESS[0]' required for ConfigVersion >= 2" in str(e.value)
    )


def test_decoder_errors_reach_python():
    with pytest.raises(RuntimeError, match="no output tensor"):
        run({"OutputPostprocessType": "Classification"}, [])
    with pytest.raises(RuntimeError, match="not supported output tensor data type int8"):
        run({"OutputPostprocessType": "Classification"}, [tensor(np.array([1, 2], np.int8))])


def test_pass_through_returns_tensors():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.array([300, -1], np.int32)
    result = run({}, [tensor(a, id=4, name="a"), tensor(b, id=5)])
    assert [r["id"] for r in result] == [4, 5]
    assert result[0]["shape"] == [2, 3] and result[0]["type"] == "KX_FLT" and result[0]["name"] == "a"
    assert result[1]["type"] == "KX_INT32" and result[1]["size"] == 2


def test_segmentation_narrows_integers():
    result = run({"OutputPostprocessType": "Segmentation"}, [tensor(np.array([[0, 20], [3, 4]], np.int32))])
    assert result[0]["type"] == "KX_UINT8"
    assert result[0]["shape"] == [2, 2]


def test_tflite_detection():
    boxes = np.array([[[-0.1, 0.2, 1.3, 0.9], [0.0, 0.0, 0.5, 0.5]]], np.float32)
    classes = np.array([[3, 1]], np.float32)
    scores = np.array([[0.8, 0.05]], np.float32)
    count = np.array([2], np.float32)
    result = run(
        {"OutputPostprocessType": "TFLiteDetection"},
        [tensor(boxes), tensor(classes), tensor(scores), tensor(count)],
        PRE_PROCESS=[{"InputW": 320, "InputH": 240}],
    )
    assert result == [{"bbox": [64.0, 0.0, 288.0, 240.0], "category_id": 3, "label": "3", "score": pytest.approx(0.8)}]

    with pytest.raises(RuntimeError, match="must be float32, not int32"):
        run(
            {"OutputPostprocessType": "TFLiteDetection"},
            [tensor(boxes), tensor(classes.astype(np.int32)), tensor(scores), tensor(count)],
        )


def test_hand_detection():
    landmarks = np.arange(63, dtype=np.float32)
    post = {"OutputPostprocessType": "HandDetection", "PostProcessorInputs": [1, 2, 3, 4]}
    tensors = [
        tensor(landmarks, id=1),
        tensor(np.array([0.9], np.float32), id=2),
        tensor(np.array([0.3], np.float32), id=3),
        tensor(-landmarks, id=4),
    ]
    result = run(post, tensors)
    assert len(result) == 1
    hand = result[0]
    assert hand["score"] == pytest.approx(0.9) and hand["handedness"] == pytest.approx(0.3)
    assert hand["landmarks"][1] == {
        "category_id": 1,
        "connect": [2, 0],
        "label": "ThumbCMC",
        "landmark": [3.0, 4.0, 5.0],
        "world_landmark": [-3.0, -4.0, -5.0],
    }

    with pytest.raises(RuntimeError, match="number of landmark values"):
        run(post, [tensor(landmarks[:30], id=1)] + tensors[1:])
