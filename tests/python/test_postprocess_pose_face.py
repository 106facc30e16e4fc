"""Pose, body-part segmentation and face decoders driven through the test probe."""
import json

import numpy as np
import pytest

from test_postprocess import tensor

kxprobe = pytest.importorskip("kxprobe")

# Cells (row, column) of the 17 keypoints of one person, and the skeleton's edges.
CELLS = [(1, 4), (0, 3), (0, 5), (1, 2), (1, 6), (2, 3), (2, 5), (3, 2), (3, 6), (4, 1), (4, 7), (5, 3), (5, 5),
         (6, 3), (6, 5), (8, 3), (8, 5)]
FORWARD = [(0, 1), (1, 3), (0, 2), (2, 4), (0, 5), (5, 7), (7, 9), (5, 11), (11, 13), (13, 15), (0, 6), (6, 8),
           (8, 10), (6, 12), (12, 14), (14, 16)]
EDGES = FORWARD + [(c, p) for p, c in FORWARD]
NAMES = ["Nose", "LeftEye", "RightEye", "LeftEar", "RightEar", "LeftShoulder", "RightShoulder", "LeftElbow",
         "RightElbow", "LeftWrist", "RightWrist", "LeftHip", "RightHip", "LeftKnee", "RightKnee", "LeftAnkle",
         "RightAnkle"]


def params(post, w, h):
    return json.dumps({
        "ConfigVersion": 1,
        "MODEL_PARAMETERS": [{"ModelInputW": w, "ModelInputH": h, "ModelInputC": 3, "ModelInputN": 1}],
        "POST_PROCESS": [post],
    })


def pose_maps(size, stride=16):
    """One person at the top left of a size x size map: heatmaps, short and mid-range offsets in pixels."""
    heat = np.full((1, size, size, 17), -10, np.float32)
    shorts = np.zeros((1, size, size, 34), np.float32)
    mids = np.zeros((1, size, size, 64), np.float32)
    for k, (y, x) in enumerate(CELLS):
        heat[0, y, x, k] = 6 if k == 0 else 4
    for e, (p, c) in enumerate(EDGES):
        row = e if e < 16 else e + 16
        mids[0, CELLS[p][0], CELLS[p][1], row] = (CELLS[c][0] - CELLS[p][0]) * stride
        mids[0, CELLS[p][0], CELLS[p][1], row + 16] = (CELLS[c][1] - CELLS[p][1]) * stride
    return [tensor(heat, 0, "float_heatmaps"), tensor(shorts, 1, "float_short_offsets"),
            tensor(mids, 2, "float_mid_offsets")]


def check_person(people):
    assert len(people) == 1
    landmarks = people[0]["landmarks"]
    assert [l["label"] for l in landmarks] == NAMES
    assert [l["category_id"] for l in landmarks] == list(range(17))
    assert [l["landmark"] for l in landmarks] == [[x * 16.0, y * 16.0] for y, x in CELLS]
    assert landmarks[5]["connect"] == [7, 11, 6]
    assert landmarks[11]["connect"] == [13, 5, 12]
    assert all(l["connect"] == [] for l in landmarks[:5])


def test_one_person():
    tensors = pose_maps(9)
    people = json.loads(kxprobe.postprocess(params({"OutputPostprocessType": "PoseDetection", "PoseThreshold": 0.5},
                                                   144, 144), tensors[::-1]))
    check_person(people)
    assert people[0]["score"] > 0.9


def test_pose_errors_reach_python():
    post = {"OutputPostprocessType": "PoseDetection", "Stride": 0}
    with pytest.raises(RuntimeError, match="Condition 'stride number > 0' is not met: stride number is 0"):
        kxprobe.postprocess(params(post, 144, 144), pose_maps(9))
    short = pose_maps(9)
    short[1] = tensor(np.zeros((1, 8, 9, 34), np.float32), 1)
    with pytest.raises(RuntimeError, match="the short-range offsets hold 2448 values, 9 x 9 x 34 = 2754 expected"):
        kxprobe.postprocess(params({"OutputPostprocessType": "PoseDetection"}, 144, 144), short)


def test_body_parts():
    rng = np.random.default_rng(7)
    segments = rng.normal(size=(1, 17, 17, 1)).astype(np.float32)
    parts = (rng.normal(size=(1, 17, 17, 24)) * 10).astype(np.float32)
    tensors = pose_maps(17) + [tensor(parts, 4, "float_part_heatmaps"), tensor(segments, 3, "float_segments"),
                               tensor(np.zeros((1, 17, 17, 32), np.float32), 5, "float_long_offsets")]
    post = {"OutputPostprocessType": "BodyPix", "PoseThreshold": 0.5}
    people, maps = json.loads(kxprobe.postprocess(params(post, 272, 272), tensors))
    check_person(people)

    def array(t):
        return np.frombuffer(bytes(t["data"]["bytes"]), np.float32).reshape(t["shape"])

    assert sorted(maps) == ["bodyparts", "heatmaps"]
    assert maps["heatmaps"]["shape"] == [17, 17] and maps["bodyparts"]["shape"] == [17, 17, 24]
    np.testing.assert_array_equal(array(maps["heatmaps"]), segments[0, :, :, 0])
    probabilities = array(maps["bodyparts"])
    np.testing.assert_allclose(probabilities.sum(axis=-1), 1, atol=1e-5)
    e = np.exp(parts[0] - parts[0].max(axis=-1, keepdims=True))
    np.testing.assert_allclose(probabilities, e / e.sum(axis=-1, keepdims=True), rtol=1e-5, atol=1e-7)


def test_face():
    boxes = np.zeros((1, 896, 16), np.float32)
    scores = np.zeros((1, 896, 1), np.float32)
    # Anchor 600 lies on the 16-pixel grid at (104, 24).
    scores[0, 600, 0] = 0.75
    boxes[0, 600, :4] = [0.5, 0, 8, 8]
    boxes[0, 600, 4:] = np.arange(12)
    post = {"OutputPostprocessType": "FaceDetection"}
    faces = json.loads(kxprobe.postprocess(params(post, 128, 128), [tensor(scores, 1), tensor(boxes, 0)]))
    assert faces == [{
        "bbox": [100, 20, 108, 28],
        "category_id": 0,
        "label": "face",
        "score": 0.75,
        "landmarks": [{"landmark": [104.0 + 2 * k, 24.0 + 2 * k + 1]} for k in range(6)],
    }]

    too_many = np.zeros((1, 897, 1), np.float32)
    with pytest.raises(RuntimeError, match="Face detection post processor: 897 scores for 896 anchors"):
        kxprobe.postprocess(params(post, 128, 128), [tensor(too_many, 1), tensor(boxes, 0)])
