"""Audio pre-processing driven through the test probe, against a numpy log-mel reference."""
import json
import re

import numpy as np
import pytest

kxprobe = pytest.importorskip("kxprobe")

RATE, SAMPLES = 16000, 15600
LOG_FLOOR = np.log(0.001)


def params(**pre):
    element = {"InputType": "Audio", "InputH": 96, "InputW": 64}
    element.update(pre)
    return json.dumps({"ConfigVersion": 8, "PRE_PROCESS": [element]})


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def log_mel(x, rate=RATE, window=400, hop=160, bands=64, lo=125.0, hi=7500.0):
    """Periodic Hann windows, numpy rfft power, triangular mel weights on magnitudes, log."""
    nfft = 1 << (window - 1).bit_length()
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(window) / window)
    rows = 1 + (len(x) - window) // hop
    frames = np.stack([x[r * hop:r * hop + window] * w for r in range(rows)])
    power = np.abs(np.fft.rfft(frames, n=nfft, axis=1)) ** 2
    bins = nfft // 2 + 1
    centres = mel(lo) + (mel(hi) - mel(lo)) * np.arange(1, bands + 2) / (bands + 1)
    hz = rate / (2.0 * (bins - 1))
    out = np.zeros((rows, bands))
    for i in range(int(1.5 + lo / hz), int(hi / hz) + 1):
        m = mel(i * hz)
        band = min(int(np.searchsorted(centres, m, side="left")) - 1, bands - 1)
        if band >= 0:
            weight = (centres[band + 1] - m) / (centres[band + 1] - centres[band])
        else:
            weight = (centres[0] - m) / (centres[0] - mel(lo))
        v = np.sqrt(power[:, i])
        if band >= 0:
            out[:, band] += v * weight
        if band + 1 < bands:
            out[:, band + 1] += v - v * weight
    return np.log(out + 0.001)


def signal(kind, n=SAMPLES):
    """Values in -1 .. 1."""
    if kind == "silence":
        return np.zeros(n)
    if kind == "sine":
        return 0.8 * np.sin(2 * np.pi * 1000.0 * np.arange(n) / RATE)
    return np.random.default_rng(5).uniform(-1.0, 1.0, n)


def waveform(kind, raw):
    """The frame bytes of a signal in a raw type and the sample values the pre-processor sees."""
    x = signal(kind)
    if raw == "KX_INT16":
        s = np.round(x * 32767).astype(np.int16)
        return s.tobytes(), s.astype(np.float64) * (1.0 / 32767)
    if raw == "KX_UINT8":
        s = np.clip(np.round(x * 127.5 + 128.5), 0, 255).astype(np.uint8)
        return s.tobytes(), (s.astype(np.float64) - 127.5 - 1.0) / 127.5
    s = x.astype(np.float32)
    return s.tobytes(), s.astype(np.float64)


def location_free(text):
    return re.sub(r"\n[^\n]*: \d+ \[[^\n]*\]\n$", "\n<location>\n", text)


@pytest.mark.parametrize("raw", ["KX_INT16", "KX_UINT8", "KX_FLT"])
@pytest.mark.parametrize("kind", ["silence", "sine", "noise"])
def test_float_output_matches_reference(kind, raw):
    frame, samples = waveform(kind, raw)
    (t,) = kxprobe.preprocess(params(InputRawDataType=raw), [frame])
    assert t["shape"] == [1, 96, 64, 1] and t["type"] == "KX_FLT"
    got = np.frombuffer(t["data"], dtype=np.float32).reshape(96, 64)
    np.testing.assert_allclose(got, log_mel(samples), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("raw", ["KX_INT16", "KX_UINT8", "KX_FLT"])
@pytest.mark.parametrize("kind", ["silence", "sine", "noise"])
def test_quantised_output_matches_reference(kind, raw):
    scale, zero = 0.06, 120
    frame, samples = waveform(kind, raw)
    (t,) = kxprobe.preprocess(
        params(InputRawDataType=raw, InputQuantEn=True, InputQuantScale=scale, InputQuantOffset=zero), [frame])
    assert t["type"] == "KX_UINT8"
    assert t["quantization"]["zero"] == [zero]
    assert t["quantization"]["scale"] == [pytest.approx(scale, rel=1e-7)]
    got = np.frombuffer(t["data"], dtype=np.uint8).reshape(96, 64).astype(int)
    want = np.clip(np.rint(log_mel(samples).astype(np.float32) * np.float32(1.0 / np.float32(scale))) + zero, 0, 255)
    assert np.max(np.abs(got - want)) <= 1


def test_sine_peaks_in_the_band_of_its_frequency():
    frame, _ = waveform("sine", "KX_FLT")
    (t,) = kxprobe.preprocess(params(InputRawDataType="KX_FLT"), [frame])
    got = np.frombuffer(t["data"], dtype=np.float32).reshape(96, 64)
    centres = mel(125.0) + (mel(7500.0) - mel(125.0)) * np.arange(1, 65) / 65
    assert abs(int(np.argmax(got[10])) - int(np.argmin(np.abs(centres - mel(1000.0))))) <= 1


def test_default_silence_is_the_log_floor():
    (t,) = kxprobe.preprocess(params(InputRawDataType="KX_INT16"), [bytes(2 * SAMPLES)])
    got = np.frombuffer(t["data"], dtype=np.float32)
    assert got.size == 96 * 64
    assert np.all(got == np.float32(LOG_FLOOR))


@pytest.mark.parametrize("pre,frame,text", [
    ({"InputH": 95}, bytes(SAMPLES),
     "[ERROR]Execution failed\nCondition 'm_sp_out.size() == m_FramesNumber' is not met: "
     "m_sp_out.size() is 96, m_FramesNumber is 95\n<location>\n"),
    ({"InputRawDataType": "KX_INT16"}, bytes(SAMPLES),
     "[ERROR]Execution failed\nCondition 'Input data size == waveform length' is not met: Input data size is 15600, "
     "waveform length is 31200. Input tensor size does not match to expected waveform length\n<location>\n"),
    ({"InputMelFrequencyRange": [125, 8500]}, bytes(SAMPLES),
     "[ERROR]Execution failed\nCondition 'filterbank.size() == m_MelBandsNumber' is not met: "
     "filterbank.size() is 0, m_MelBandsNumber is 64\n<location>\n"),
    ({"InputQuantScale": 0}, bytes(SAMPLES),
     "[ERROR]Execution failed\nCondition 'InputQuantScale != 0' is not met: InputQuantScale is 0\n<location>\n"),
    ({"InputNormMean": [0.5, 0.5], "InputNormStd": [2.0]}, bytes(SAMPLES),
     "[ERROR]Execution failed\nCondition 'InputNormMean == InputNormStd' is not met: InputNormMean is 2, "
     "InputNormStd is 1. Input data normalization mean and StDev arrays must have equal size\n<location>\n"),
    ({"InputMelFrequencyRange": [4000]}, bytes(SAMPLES),
     "[ERROR]Incorrect value of parameter\nAudio preprocessor parameter 'InputMelFrequencyRange' must hold the "
     "lower and the upper frequency\n<location>\n"),
    ({"InputH": -96}, bytes(SAMPLES),
     "[ERROR]Incorrect value of parameter\nAudio preprocessor parameter 'InputH' must be positive, but it is -96"
     "\n<location>\n"),
])
def test_checks_that_raise(pre, frame, text):
    with pytest.raises(RuntimeError) as e:
        kxprobe.preprocess(params(**pre), [frame])
    assert location_free(str(e.value)) == text
    assert "kx_preprocess_audio.cpp: " in str(e.value)
