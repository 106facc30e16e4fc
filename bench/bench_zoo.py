"""Helpers of the Python benchmarks: a free loopback port and a zoo of one simulated-device echo
model."""
import json
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def zoo(folder, name, checksum):
    """Writes folder/name/name.json, a "DUMMY" device model of no simulated time; returns folder."""
    params = {"ConfigVersion": 8, "Checksum": checksum, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 0}],
              "MODEL_PARAMETERS": [{"ModelPath": name + ".bin", "ModelInputW": 1, "ModelInputH": 1, "ModelInputC": 1,
                                    "ModelInputN": 1}]}
    (folder / name).mkdir(parents=True)
    (folder / name / (name + ".json")).write_text(json.dumps(params))
    return folder
