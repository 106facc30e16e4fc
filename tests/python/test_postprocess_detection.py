import json
import math

import numpy as np
import pytest

from test_postprocess import params, tensor

kxprobe = pytest.importorskip("kxprobe")

SSD_POST = {
    "OutputPostprocessType": "Detection",
    "OutputNumClasses": 2,
    "OutputConfThreshold": 0.5,
    "XScale": 10,
    "YScale": 10,
    "HScale": 5,
    "WScale": 5,
    "PostProcessorInputs": [1, 2, 3],
}
QUANT = {"axis": -1, "scale": [0.1], "zero": [128]}


def run(post, tensors, w=300, h=300):
    doc = json.loads(params(post))
    doc["MODEL_PARAMETERS"][0].update(ModelInputW=w, ModelInputH=h)
    return json.loads(kxprobe.postprocess(json.dumps(doc), tensors))


def ssd_tensors(score_quant=QUANT):
    # One anchor whose zero encodings give the box (.125, .25, .5, .75); class 1 at logit 2.2.
    anchors = np.array([[0.3125, 0.5, 0.375, 0.5]], np.float32)
    boxes = np.full((1, 1, 4), 128, np.uint8)
    scores = np.array([[[200, 100, 150]]], np.uint8)
    return [tensor(anchors, id=1), tensor(boxes, id=2, quantization=QUANT), tensor(scores, id=3, quantization=score_quant)]


def test_ssd_record_in_pixels():
    result = run(SSD_POST, ssd_tensors())
    assert result == [
        {"bbox": [75.0, 37.5, 225.0, 150.0], "category_id": 1, "label": "1", "score": pytest.approx(1 / (1 + math.exp(-2.2)))}
    ]


def test_ssd_scores_without_quantisation_entry():
    with pytest.raises(RuntimeError, match="tensor has no quantisation parameters"):
        run(SSD_POST, ssd_tensors({"axis": -1, "scale": [], "zero": []}))


def test_plate_text(tmp_path):
    labels = tmp_path / "labels.json"
    labels.write_text(json.dumps({"0": "7", "1": "A", "2": "B"}))
    # Three characters with left edges 40, 10 and 25 (4-pixel boxes around the grid points).
    scores = [0.9, 0.8, 0.5]
    rows = np.full((1, 3, 8), -20, np.float32)
    rows[0, :, :4] = 0
    rows[0, :, 4] = 30
    for i, p in enumerate(scores):
        rows[0, i, 5 + i] = math.log(p / (1 - p))
    grid = np.array([[42, 12], [12, 12], [27, 12]], np.float32)
    tensors = [
        tensor(rows, id=0, name="rows"),
        tensor(np.zeros(3, np.int32), id=1, name="xy_mul_concat"),
        tensor(grid, id=2, name="grid_concat"),
        tensor(np.full((3, 2), 4, np.float32), id=3, name="anchor_grid_concat"),
    ]
    post = {"OutputPostprocessType": "DetectionYoloPlates", "OutputNumClasses": 3, "LabelsPath": str(labels)}
    result = run(post, tensors, 64, 64)
    assert result == [{"label": "AB7", "score": pytest.approx(0.36 ** (1 / 3), rel=1e-5)}]
