"""AsyncRuntime with a Python callback that does nothing against KX::CoreRuntimeAsync with an empty
C++ callback (through kxprobe), over the simulated device at 0 ms a frame, 16-byte JSON frames,
frame queue depth 8: frames per second of each, best of several runs, creation and destruction of
the runtime included.

Run from the repository: PYTHONPATH=build/py-main/python python3.8 bench/async_runtime_bench.py
"""
import argparse
import json
import time

import kxprobe
import Zentrik

PARAMS = json.dumps({"ConfigVersion": 8, "DEVICE": [{"DeviceType": "DUMMY", "SimulateTime_ms": 0}],
                     "MODEL_PARAMETERS": [{"ModelPath": "bench.bin"}]})
FRAME = b'{"k":1234567890}'
DEPTH = 8


def python_run(count):
    def callback(result, frame_info, context):
        pass

    start = time.perf_counter()
    with Zentrik.AsyncRuntime(PARAMS, callback, frame_queue_depth=DEPTH) as rt:
        for _ in range(count):
            rt.predict(FRAME, "")
    return time.perf_counter() - start


def cpp_run(count):
    return kxprobe.core_runtime_async_run(PARAMS, FRAME, count, DEPTH)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    assert len(FRAME) == 16
    python_run(100), cpp_run(100)  # warm-up: imports, allocator, devices
    py_s = min(python_run(args.frames) for _ in range(args.repeats))
    cpp_s = min(cpp_run(args.frames) for _ in range(args.repeats))
    py_fps, cpp_fps = args.frames / py_s, args.frames / cpp_s
    print("frames %d, depth %d, frame %d bytes, best of %d" % (args.frames, DEPTH, len(FRAME), args.repeats))
    print("AsyncRuntime (Python callback): %10.0f frames/s" % py_fps)
    print("CoreRuntimeAsync (C++ callback): %10.0f frames/s" % cpp_fps)
    print("Python / C++: %.0f %%" % (100.0 * py_fps / cpp_fps))


if __name__ == "__main__":
    main()
