"""Pre-processing driven through the test probe: JPEG and raw images, raw tensors."""
import io
import json
import re

import numpy as np
import pytest
from PIL import Image

kxprobe = pytest.importorskip("kxprobe")

NUMPY = {"KX_FLT": np.float32, "KX_UINT8": np.uint8, "KX_INT8": np.int8}


def params(pre=None, n=1, h=224, w=224, c=3):
    p = {"MODEL_PARAMETERS": [{"ModelInputN": n, "ModelInputH": h, "ModelInputW": w, "ModelInputC": c}]}
    if pre is not None:
        p["PRE_PROCESS"] = pre if isinstance(pre, list) else [pre]
    return json.dumps(p)


def array_of(t):
    return np.frombuffer(t["data"], dtype=NUMPY[t["type"]]).reshape(t["shape"])


def picture(w, h, seed=1):
    """A textured RGB picture: gradients plus smooth noise, so decoding errors would show."""
    y, x = np.mgrid[0:h, 0:w]
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 40, size=(h // 8 + 1, w // 8 + 1, 3)).repeat(8, 0).repeat(8, 1)[:h, :w]
    img = np.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 255 // (w + h)], axis=-1)
    return np.clip(img * 0.8 + noise, 0, 255).astype(np.uint8)


def jpeg_of(pixels, mode="RGB", quality=90):
    buf = io.BytesIO()
    Image.fromarray(pixels, mode).save(buf, format="JPEG", quality=quality)
    return buf.getvalue()


def decoded(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB")).astype(np.float32)


def location_free(text):
    return re.sub(r"\n[^\n]*: \d+ \[[^\n]*\]\n$", "\n<location>\n", text)


@pytest.fixture(scope="module")
def jpeg224():
    return jpeg_of(picture(224, 224))


def test_jpeg_with_default_parameters_matches_decoded_pixels(jpeg224):
    out = kxprobe.preprocess(params(), [jpeg224])
    assert len(out) == 1
    t = out[0]
    assert t["shape"] == [1, 224, 224, 3]
    assert t["type"] == "KX_FLT"
    assert t["id"] == 0 and t["name"] == ""
    assert t["quantization"] == {"axis": -1, "scale": [1.0], "zero": [0]}
    ref = decoded(jpeg224)[None]
    got = array_of(t)
    assert np.abs(got - ref).max() <= 1.0
    assert got.min() >= 0 and got.max() <= 255 and got.max() > 1  # unscaled byte values


@pytest.mark.parametrize(
    "pre, reference",
    [
        ({"InputScaleEn": True}, lambda x: x * np.float32(1 / 255)),
        ({"InputNormEn": True, "InputNormCoeff": 0.5}, lambda x: x * np.float32(0.5)),
        (
            {"InputScaleEn": True, "InputNormMean": [0.485, 0.456, 0.406], "InputNormStd": [0.229, 0.224, 0.225]},
            lambda x: (x * np.float32(1 / 255) - np.float32([0.485, 0.456, 0.406]))
            * (np.float32(1) / np.float32([0.229, 0.224, 0.225])),
        ),
        (
            {"InputImgMean": [128, 128, 128], "InputImgStd": [2, 2, 2]},
            lambda x: (x - np.float32(128)) * np.float32(0.5),
        ),
    ],
)
def test_jpeg_normalisation(jpeg224, pre, reference):
    got = array_of(kxprobe.preprocess(params(pre), [jpeg224])[0])
    ref = reference(decoded(jpeg224))[None]
    step = np.abs(reference(np.float32([[[1, 1, 1]]])) - reference(np.float32([[[0, 0, 0]]]))).max()
    assert np.abs(got - ref).max() <= step * 1.0001  # one decoded step at most


def test_jpeg_quantised_pass_through_and_quantisation(jpeg224):
    ref = decoded(jpeg224)[None]
    t = kxprobe.preprocess(params({"InputQuantEn": True, "InputNormMean": [9, 9, 9], "InputNormStd": [3, 3, 3]}), [jpeg224])[0]
    assert t["type"] == "KX_UINT8"
    assert t["quantization"] == {"axis": -1, "scale": [1.0], "zero": [0]}
    assert np.abs(array_of(t).astype(np.float32) - ref).max() <= 1

    t = kxprobe.preprocess(params({"InputQuantEn": True, "InputQuantScale": 2.0, "InputQuantOffset": 3}), [jpeg224])[0]
    assert t["quantization"] == {"axis": -1, "scale": [2.0], "zero": [3]}
    expect = np.clip(np.rint(ref * np.float32(0.5)) + 3, 0, 255)
    assert np.abs(array_of(t).astype(np.float32) - expect).max() <= 1


def test_jpeg_colour_order_rotation_and_layout(jpeg224):
    rgb = array_of(kxprobe.preprocess(params(), [jpeg224])[0])[0]
    bgr = array_of(kxprobe.preprocess(params({"InputColorSpace": "BGR"}), [jpeg224])[0])[0]
    np.testing.assert_array_equal(bgr, rgb[..., ::-1])

    # Square colour images turn by whole pixels: 90 is a quarter turn clockwise.
    for degrees, k in [(90, -1), (180, 2), (270, 1)]:
        turned = array_of(kxprobe.preprocess(params({"InputImgRotation": degrees}), [jpeg224])[0])[0]
        np.testing.assert_array_equal(turned, np.rot90(rgb, k))

    planar = kxprobe.preprocess(params({"InputTensorLayout": "NCHW"}), [jpeg224])[0]
    assert planar["shape"] == [1, 3, 224, 224]
    np.testing.assert_array_equal(array_of(planar)[0], rgb.transpose(2, 0, 1))

    sliced = kxprobe.preprocess(params({"InputImgSliceType": "SLICE2"}), [jpeg224])[0]
    assert sliced["shape"] == [1, 112, 112, 12]
    s = array_of(sliced)[0]
    np.testing.assert_array_equal(s[..., 0:3], rgb[0::2, 0::2])
    np.testing.assert_array_equal(s[..., 3:6], rgb[1::2, 0::2])
    np.testing.assert_array_equal(s[..., 6:9], rgb[0::2, 1::2])
    np.testing.assert_array_equal(s[..., 9:12], rgb[1::2, 1::2])


def test_grayscale_jpeg_gives_three_equal_channels():
    gray = picture(16, 8)[..., 0]
    t = kxprobe.preprocess(params(h=8, w=16), [jpeg_of(gray, "L")])[0]
    a = array_of(t)[0]
    np.testing.assert_array_equal(a[..., 0], a[..., 1])
    np.testing.assert_array_equal(a[..., 0], a[..., 2])
    assert np.abs(a[..., 0] - gray).max() <= 8


def test_exact_error_texts():
    big = jpeg_of(picture(640, 480))
    with pytest.raises(RuntimeError) as e:
        kxprobe.preprocess(params(), [big])
    assert location_free(str(e.value)) == (
        "[ERROR]Incorrect value of parameter\n"
        "Incorrect input frame size: the model configuration file defines input frame to be "
        "NxHxWxC = 1x224x224x3 = 150528 elements, while the size of supplied frame is 921600 elements\n<location>\n"
    )
    assert re.search(r"\nkx_preprocess_image\.cpp: \d+ \[KX::ImagePreprocess::decode_image\]\n$", str(e.value))

    cmyk = jpeg_of(np.full((8, 8, 4), 60, np.uint8), "CMYK")
    with pytest.raises(RuntimeError) as e:
        kxprobe.preprocess(params(h=8, w=8), [cmyk])
    assert location_free(str(e.value)) == (
        "[ERROR]Functionality is not supported\nJPEG color space 4 is not supported\n<location>\n"
    )

    with pytest.raises(RuntimeError) as e:
        kxprobe.preprocess(params(), [b"not a jpeg"])
    assert location_free(str(e.value)) == (
        "[ERROR]Operation failed\nJPEG library error: Not a JPEG file: starts with 0x6e 0x6f\n<location>\n"
    )

    with pytest.raises(RuntimeError, match="Preprocessor: the number of elements in the input frame data 2 "
                       "does not match the number of model inputs 1"):
        kxprobe.preprocess(params(), [b"a", b"b"])
    with pytest.raises(RuntimeError, match="Parsing error"):
        kxprobe.preprocess("{not json", [b""])


def test_raw_tensor_inputs_against_numpy():
    rng = np.random.default_rng(5)
    x = (rng.standard_normal(2 * 3 * 4 * 5) * 40).astype(np.float32)
    pre = {"InputType": "Tensor", "InputRawDataType": "KX_FLT", "InputQuantEn": True,
           "InputQuantScale": 0.75, "InputQuantOffset": 100}
    t = kxprobe.preprocess(params(pre, 2, 3, 4, 5), [x.tobytes()])[0]
    assert t["type"] == "KX_UINT8" and t["shape"] == [2, 3, 4, 5]
    assert t["quantization"] == {"axis": -1, "scale": [0.75], "zero": [100]}
    r = np.float32(1 / 0.75)
    expect = np.clip(np.rint(x * r) + np.float32(100), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(array_of(t).ravel(), expect)

    q = rng.integers(0, 256, 24, dtype=np.uint8)
    pre = {"InputType": "Tensor", "InputQuantScale": 0.125, "InputQuantOffset": 17}
    t = kxprobe.preprocess(params(pre, 1, 2, 3, 4), [q.tobytes()])[0]
    np.testing.assert_array_equal(array_of(t).ravel(), (q.astype(np.float32) - 17) * np.float32(0.125))


def test_several_inputs_come_back_in_input_order():
    p = {
        "MODEL_PARAMETERS": [
            {"ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1, "ModelInputC": 2},
            {"ModelInputN": 1, "ModelInputH": 4, "ModelInputW": 4, "ModelInputC": 3},
        ],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputQuantEn": True}, {"InputType": "Image", "InputQuantEn": True}],
    }
    jpeg = jpeg_of(picture(4, 4))
    out = kxprobe.preprocess(json.dumps(p), [b"\x05\x06", jpeg])
    assert [t["shape"] for t in out] == [[1, 1, 1, 2], [1, 4, 4, 3]]
    assert out[0]["data"] == b"\x05\x06"
    assert np.abs(array_of(out[1])[0].astype(np.float32) - decoded(jpeg)).max() <= 1
