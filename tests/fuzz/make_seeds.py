#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (small valid inputs) into tests/fuzz/corpus/.

Run by hand after changing a seed; the corpora are committed. Needs Pillow and msgpack.
"""
import io
import json
import os
import stat
import struct
import zipfile

import msgpack
from PIL import Image

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frame(payload):
    if isinstance(payload, dict):
        payload = json.dumps(payload).encode()
    return struct.pack(">I", len(payload)) + payload


def command(op, **extra):
    return frame(dict(op=op, VERSION=4, **extra))


def tcp_server():
    seeds = {
        "modelzoo": command("modelzoo"),
        "system_info": command("system_info"),
        "label_dictionary": command("label_dictionary", name="model"),
        "trace_manage": command("trace_manage", args={"config_get": 1}),
        "zoo_manage": command("zoo_manage", args={"rescan": 1}),
        "sleep": command("sleep", sleep_time_ms=1),
        "shutdown": command("shutdown"),
        "stream_local": command("stream", name="model", config={"MeasureTime": True}),
        "stream_cloud": command("stream", name="org/zoo/model", config={"CloudURL": "https://127.0.0.1:1"}),
        "unsupported_op": command("nothing"),
        "old_version": frame({"op": "modelzoo", "VERSION": 3}),
        "no_op": frame({"VERSION": 4}),
        "not_object": frame(b"[1, 2]"),
        "not_json": frame(b"{\"op\": "),
        "empty_frame": frame(b""),
        "oversized_length": struct.pack(">I", (1 << 20) + 1) + b"{}",
        "short_length": b"\x00\x00",
        "cut_payload": struct.pack(">I", 100) + b"{\"op\"",
        "several": command("modelzoo") + command("system_info") + command("sleep"),
    }
    for name, data in seeds.items():
        write("tcp_server", name, data)


MODEL = {
    "ConfigVersion": 8,
    "Checksum": "c1",
    "DEVICE": [{"DeviceType": "DUMMY", "RuntimeAgent": "DUMMY", "EagerBatchSize": 4}],
    "MODEL_PARAMETERS": [{"ModelPath": "model.bin", "ModelInputN": 1, "ModelInputH": 8,
                          "ModelInputW": 8, "ModelInputC": 3}],
    "PRE_PROCESS": [{"InputType": "Image", "InputImgFmt": "JPEG", "InputNormMean": [0.5, 0.5, 0.5],
                     "InputNormStd": [0.2, 0.2, 0.2]},
                    {"InputType": "Tensor", "InputImgRawDataType": "KX_FLT"}],
    "POST_PROCESS": [{"OutputPostprocessType": "Detection", "OutputConfThreshold": 0.3,
                      "LabelsPath": "labels.json"}],
}


def model_params():
    def seed(name, model, overrides=None):
        data = json.dumps(model).encode()
        if overrides is not None:
            data += b"\0" + json.dumps(overrides).encode()
        write("model_params", name, data)

    seed("model", MODEL)
    seed("minimal", {"ConfigVersion": 1})
    seed("no_version", {"DEVICE": [{"DeviceType": "CPU"}]})
    seed("overrides", MODEL, {"MeasureTime": True, "DEVICE": [{"EagerBatchSize": 2}],
                              "PRE_PROCESS": [{"InputImgRawDataType": "KX_UINT8", "InputColorSpace": "BGR"}],
                              "POST_PROCESS": [{"OutputConfThreshold": 0.5, "OutputTopK": 3}]})
    seed("overrides_wrong_type", MODEL, {"POST_PROCESS": [{"OutputConfThreshold": "high"}]})
    seed("overrides_scalar_section", {"ConfigVersion": 8, "PRE_PROCESS": 5}, {"PRE_PROCESS": [{"InputImgFmt": "RAW"}]})
    seed("overrides_empty", MODEL, {})


def jpeg(image, **options):
    out = io.BytesIO()
    image.save(out, "JPEG", **options)
    return out.getvalue()


def jpeg_preprocess():
    rgb = Image.new("RGB", (8, 8))
    rgb.putdata([(x * 30, y * 30, (x + y) * 15) for y in range(8) for x in range(8)])
    write("jpeg_preprocess", "rgb_8x8", jpeg(rgb, quality=90))
    write("jpeg_preprocess", "gray_8x8", jpeg(rgb.convert("L")))
    write("jpeg_preprocess", "progressive_8x8", jpeg(rgb, progressive=True))
    write("jpeg_preprocess", "subsampled_8x8", jpeg(rgb, subsampling=2))
    write("jpeg_preprocess", "cmyk_8x8", jpeg(rgb.convert("CMYK")))
    write("jpeg_preprocess", "rgb_16x8", jpeg(rgb.resize((16, 8))))
    write("jpeg_preprocess", "not_jpeg", b"hello")


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, compress, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = compress
            if mode is not None:
                info.create_system = 3
                info.external_attr = mode << 16
            z.writestr(info, data)
    return out.getvalue()


def zip_extract():
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    seeds = {
        "files": [("model.json", b'{"ConfigVersion": 8}', deflated, None),
                  ("labels.json", b'{"0": "cat"}', stored, None)],
        "folders": [("pkg/", b"", stored, stat.S_IFDIR | 0o755), ("pkg/a/model.bin", b"\0" * 64, deflated, None)],
        "escape_names": [("../up.txt", b"up", stored, None), ("/abs.txt", b"abs", stored, None),
                         ("a/..", b"dots", stored, None), ("a/.", b"dot", stored, None)],
        "link_entry": [("evil", b"../sentinel", stored, stat.S_IFLNK | 0o777)],
        "over_link": [("sub/link", b"replaced", deflated, None)],
        "same_name": [("a/x", b"first", stored, None), ("b/x", b"second", stored, None)],
    }
    for name, entries in seeds.items():
        write("zip_extract", name, zip_bytes(entries))
    write("zip_extract", "truncated", zip_bytes(seeds["files"])[:60])


def ws_frame(opcode, payload, fin=True, mask=None, length_form=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if length_form == 127 or (length_form is None and n > 0xFFFF):
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    elif length_form == 126 or (length_form is None and n > 125):
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | n])
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


HANDSHAKE = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n")


def websocket_client():
    seeds = {
        "binary": HANDSHAKE + ws_frame(2, msgpack.packb({"success": True})),
        "text": HANDSHAKE + ws_frame(1, b'{"success": true}'),
        "fragments": HANDSHAKE + ws_frame(2, b"abc", fin=False) + ws_frame(9, b"p") + ws_frame(0, b"def"),
        "ping_close": HANDSHAKE + ws_frame(9, b"ping") + ws_frame(8, struct.pack(">H", 1000) + b"bye"),
        "length16": HANDSHAKE + ws_frame(2, b"x" * 200),
        "length64": HANDSHAKE + ws_frame(2, b"y" * 10, length_form=127),
        "above_cap": HANDSHAKE + ws_frame(2, b"z" * 5000),
        "huge_length": HANDSHAKE + b"\x82\x7f" + struct.pack(">Q", 1 << 40) + b"abc",
        "masked": HANDSHAKE + ws_frame(2, b"masked", mask=b"\x01\x02\x03\x04"),
        "frame_with_reply": HANDSHAKE.replace(b"\r\n\r\n", b"\r\n\r\n" + ws_frame(2, b"early")),
        "bad_status": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "no_accept": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
        "two_accepts": HANDSHAKE.replace(b"\r\n\r\n", b"\r\nSec-WebSocket-Accept: @ACCEPT@\r\n\r\n"),
        "long_header": HANDSHAKE.replace(b"\r\n\r\n", b"\r\nX-Long: " + b"a" * 3000 + b"\r\n\r\n"),
    }
    for name, data in seeds.items():
        write("websocket_client", name, data)


def msgpack_result():
    tensor = {"id": 0, "name": "out", "shape": [1, 2], "quantization": {"scale": [1.0], "zero": [0]},
              "type": "KX_FLT", "size": 2, "data": struct.pack("<2f", 0.5, 1.5)}
    seeds = {
        "detection": {"success": True, "result": [{"bbox": [1.5, 2, 3, 4], "score": 0.9, "label": "cat",
                                                   "category_id": 3}]},
        "tensor": {"success": True, "result": [tensor]},
        "error": {"success": False, "msg": "When running model 'm': boom"},
        "error_no_msg": {"success": False},
        "error_msg_number": {"success": False, "msg": 5},
        "list": [1, -2, 3.5, None, True, "x", b"\x00\x01"],
        "big_ints": {"u": 2 ** 64 - 1, "i": -(2 ** 63), "f": 1e308},
    }
    for name, value in seeds.items():
        write("msgpack_result", name, msgpack.packb(value, use_bin_type=True))
    # A "success" that is data, and texts that are not UTF-8 (bytes packed as strings).
    write("msgpack_result", "success_text", msgpack.packb({"success": "yes", "msg": "data"}))
    write("msgpack_result", "error_msg_bytes", msgpack.packb({"success": False, "msg": b"bad \xff"}, use_bin_type=False))
    write("msgpack_result", "error_msg_object", msgpack.packb({"success": False, "msg": {"k": [b"\xc3"]}},
                                                             use_bin_type=False))
    write("msgpack_result", "ext", msgpack.packb(msgpack.ExtType(5, b"abcd")))
    write("msgpack_result", "truncated", msgpack.packb(seeds["detection"])[:20])
    # Nesting at the depth limit, one past it, and deep enough to overflow a recursive reader's
    # stack: one-element arrays, one-member maps.
    for name, depth in (("depth_256", 256), ("depth_257", 257), ("deep_arrays", 200_000)):
        write("msgpack_result", name, b"\x91" * depth + b"\xc0")
    write("msgpack_result", "deep_maps", b"\x81\xa1k" * 100_000 + b"\xc0")


def tensor_data():
    def tensor(type_name, shape, data, **extra):
        value = {"id": 0, "name": "out", "shape": shape, "type": type_name, "data": data}
        value.update(extra)
        return value

    floats = struct.pack("<6f", *range(6))
    seeds = {
        "float_2x3": {"success": True, "result": [tensor("KX_FLT", [2, 3], floats)]},
        "each_type": [tensor(name, [2], bytes(2 * size)) for name, size in (
            ("KX_UINT8", 1), ("KX_INT8", 1), ("KX_UINT16", 2), ("KX_INT16", 2), ("KX_INT32", 4),
            ("KX_INT64", 8), ("KX_DBL", 8), ("KX_UINT32", 4), ("KX_UINT64", 8))],
        "scalar": tensor("KX_DBL", [], struct.pack("<d", 1.5)),
        "empty": tensor("KX_INT32", [0, 5], b""),
        "segmentation": {"bodyparts": tensor("KX_UINT8", [1, 2, 2], b"\0\1\2\3"),
                         "heatmaps": tensor("KX_FLT", [1, 1], b"\0\0\x80\x3f")},
        "short": tensor("KX_FLT", [2, 3], floats[:20]),
        "long": tensor("KX_FLT", [2, 3], floats + b"\0" * 4),
        "unknown_type": tensor("KX_UNDEFINED", [4], b"abcd"),
        "raw_2x3": tensor("KX_UNDEFINED", [2, 3], bytes(range(24))),
        "raw_stand_in": tensor("KX_UNDEFINED", [], b"", size=0, id=-1, name=""),
        "raw_uneven": tensor("KX_UNDEFINED", [3], b"abcd"),
        "raw_wide": tensor("KX_UNDEFINED", [0, 2 ** 62], b""),
        "numpy_type_name": tensor("float32", [1], b"abcd"),
        "overflow": tensor("KX_UINT8", [2 ** 62, 2 ** 62, 4], b"12345678"),
        "zero_beside_huge": tensor("KX_UINT8", [0, 2 ** 64 - 1], b""),
        "zero_beside_overflow": tensor("KX_UINT8", [0, 2 ** 62, 2 ** 62], b""),
        "dims_32": tensor("KX_UINT8", [1] * 32, b"a"),
        "dims_33": tensor("KX_UINT8", [1] * 33, b"a"),
        "type_with_nul": tensor("KX_UINT8\0x", [1], b"a"),
        "float_shape": tensor("KX_UINT8", [2.0, 3.5], b"123456"),
        "negative_shape": tensor("KX_UINT8", [-1, 2], b"ab"),
        "shape_of_text": tensor("KX_UINT8", ["2"], b"ab"),
        "type_number": tensor(5, [2], b"ab"),
        "binary_in_array": {"shape": [2], "type": "KX_UINT8", "data": [b"abc"]},
    }
    for name, value in seeds.items():
        write("tensor_data", name, msgpack.packb(value, use_bin_type=True))


if __name__ == "__main__":
    tcp_server()
    model_params()
    jpeg_preprocess()
    zip_extract()
    websocket_client()
    msgpack_result()
    tensor_data()
