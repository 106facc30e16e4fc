"""Brellin.AIModelAsync benchmarks.

Delivery (the default): AIModelAsync with a Python callback that does nothing against
KX::AIModelAsync with an empty C++ callback (program ai_model_async_bench), each streaming 20,000
frames of 16 bytes at depth 8 through one AI server in a process of its own, over a simulated-device
model at "SimulateTime_ms" 0: frames per second, best of several runs, session set-up included. TCP,
then HTTP when this build has the HTTP client. Run from the repository:
PYTHONPATH=build/py-main/python python3.8 bench/ai_model_async_bench.py --cpp build/py-main/bench/ai_model_async_bench

Short runs (--builds): one AIModelAsync object makes `--runs` runs of 1 to 5 frames (cycling; a fixed
count with --run-frames) at depth 8, each a start_run ... stop_run ("stop") or a with-block ("with"), over
TCP and HTTP, against a Zentrik.Server in the same process ("same") or in a child process ("child"). Models: "echo", the
"DUMMY" simulated device at 0 ms; "post", the runtime test plug-in's echo agent behind a Python
post-processor whose construction sleeps 0.5 s (`--post-runs` runs; needs the plug-in
kx_runtime_test_plugin.kxp, built in <build>/tests/plugins beside <build>/python). Each figure: runs/s,
the p50/p99 of a run's end (stop_run, or the with-block's __exit__), and the process's voluntary context
switches and CPU time per run (the server's too in "same"), after one run of warm-up.
Each case runs in a process of its own with PYTHONPATH set to the build's folder, builds taking
turns in every round. Run from the repository, each build named by the folder that holds its
Zentrik and Brellin (the first is the baseline of the ratios):
python3.8 bench/ai_model_async_bench.py --builds /other/worktree/build/py-main/python build/py-main/python
Cases are picked by shell patterns over "<model>/<tcp|http>/<same|child>/<stop|with>", e.g.
--cases 'echo/*' 'post/tcp/*'. The simulated devices are host-wide: run it alone on the host, or
in a /dev/shm of its own (unshare -m, then mount a tmpfs on /dev/shm).
"""
import argparse
import fnmatch
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from bench_zoo import free_port, zoo

FRAME = b'{"k":1234567890}'
DEPTH = 8
CHILD_TIMEOUT_S = 600
SERVER_TIMEOUT_S = 60
SERVER = """
import sys
import Zentrik
server = Zentrik.Server(int(sys.argv[1]), sys.argv[2], sys.argv[3])
server.start()
print("started", flush=True)
sys.stdin.readline()
server.stop()
"""

MODELS = ("echo", "post")
PROTOCOLS = ("tcp", "http")
PLACES = ("same", "child")
STYLES = ("stop", "with")
CASES = ["%s/%s/%s/%s" % (m, p, s, e) for m in MODELS for p in PROTOCOLS for s in PLACES for e in STYLES]
PROTOCOL_NAMES = {"tcp": "asio", "http": "http"}
PLUGIN_AGENT = "T4Z"
POST_SLEEP_S = 0.5
POST_PROCESSOR = """
import json
import time


class PostProcessor:
    def __init__(self, params):
        time.sleep(%r)

    def forward(self, arrays, details):
        return json.dumps({"sum": int(arrays[0].sum())})
"""


@contextmanager
def server_child(port, folder, protocol, env=None):
    """An AI server in a child process, stopped with a bounded wait at the end."""
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), str(folder), protocol], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "started":
            raise RuntimeError("server did not start")
        yield
    finally:
        try:
            server.communicate("stop\n", timeout=SERVER_TIMEOUT_S)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait(timeout=SERVER_TIMEOUT_S)


@contextmanager
def server_same(port, folder, protocol):
    """An AI server in this process."""
    import Zentrik
    server = Zentrik.Server(port, str(folder), protocol)
    server.start()
    try:
        yield
    finally:
        server.stop()


def url_of(protocol, port):
    return ("http://" if protocol == "http" else "") + "127.0.0.1:%d" % port


def python_run(url, count):
    import Brellin

    def callback(result, info):
        pass

    start = time.perf_counter()
    m = Brellin.AIModelAsync(url, "bench", frame_queue_depth=DEPTH)
    m.observe_output_stream(callback)
    m.start_run()
    for _ in range(count):
        m.predict(FRAME)
    m.stop_run()
    return count / (time.perf_counter() - start)


def cpp_run(program, url, count):
    out = subprocess.run([program, "--benchmark_format=json"], check=True, stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, KX_BENCH_SERVER=url, KX_BENCH_FRAMES=str(count)))
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return max(b["frames_per_second"] for b in runs)


def measure(program, folder, protocol, frames, repeats):
    port = free_port()
    with server_child(port, folder, protocol):
        url = url_of(protocol, port)
        try:
            python_run(url, 100)  # warm-up: connections, devices
        except RuntimeError as e:
            if "HTTP client is not available" in str(e):
                print("%s: no HTTP client in this build" % protocol)
                return
            raise
        py_fps = max(python_run(url, frames) for _ in range(repeats))
        cpp_fps = cpp_run(program, url, frames)
        print("%-4s AIModelAsync, Python callback: %9.0f frames/s" % (protocol, py_fps))
        print("%-4s KX::AIModelAsync, C++ callback: %9.0f frames/s" % (protocol, cpp_fps))
        print("%-4s Python / C++: %.0f %%" % (protocol, 100.0 * py_fps / cpp_fps))


def delivery(args):
    with tempfile.TemporaryDirectory() as tmp:
        folder = zoo(Path(tmp), "bench", "b")
        print("frames %d, depth %d, frame %d bytes, best of %d" % (args.frames, DEPTH, len(FRAME), args.repeats))
        for protocol in ("asio", "http"):
            measure(args.cpp, folder, protocol, args.frames, args.repeats)


def short_runs(case, runs, folder, run_frames):
    """Runs one case in this process; prints its figures as a JSON line."""
    import Brellin
    model, protocol, place, style = case.split("/")
    got = [0]

    def frames(run):
        return run_frames or run % 5 + 1

    def callback(result, info):
        got[0] += 1

    def frame(i):
        return bytes([i % 256, 10]) if model == "post" else FRAME

    def one(m, run):
        """One run of 1 to 5 frames; the seconds its end took."""
        if style == "stop":
            m.start_run()
            for i in range(frames(run)):
                m.predict(frame(i))
            begin = time.perf_counter()
            m.stop_run()
        else:
            with m:
                for i in range(frames(run)):
                    m.predict(frame(i))
                begin = time.perf_counter()
        return time.perf_counter() - begin

    port = free_port()
    server = server_same if place == "same" else server_child
    with server(port, folder, PROTOCOL_NAMES[protocol]):
        m = Brellin.AIModelAsync(url_of(protocol, port), model, frame_queue_depth=DEPTH)
        m.observe_output_stream(callback)
        first = time.perf_counter()
        one(m, 0)  # warm-up: connection, devices, post-processors
        first = time.perf_counter() - first
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        ends = [one(m, run) for run in range(1, runs + 1)]
        seconds = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        del m
    expected = sum(frames(run) for run in range(runs + 1))
    cpu_s = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    print(json.dumps({"runs": runs, "seconds": seconds, "first_s": first, "ends_ms": [1000 * e for e in ends],
                      "results": got[0], "expected": expected,
                      "vcsw_per_run": (after.ru_nvcsw - before.ru_nvcsw) / runs,
                      "cpu_us_per_run": 1e6 * cpu_s / runs}), flush=True)


def post_modules(build, folder):
    """A folder holding the build's Zentrik beside the runtime test plug-in (the allocator loads the
    plug-ins beside the module); None when the plug-in is not built."""
    plugin = Path(build).resolve().parent / "tests" / "plugins" / "kx_runtime_test_plugin.kxp"
    zentrik = sorted(Path(build).glob("Zentrik*.so"))
    if not plugin.exists() or not zentrik:
        return None
    folder.mkdir(parents=True)
    shutil.copy(zentrik[0], folder)
    shutil.copy(plugin, folder)
    return folder


def post_zoo(folder, device_type):
    """Writes folder/post: two one-byte inputs on the plug-in's echo agent, the slow Python
    post-processor; returns folder."""
    package = folder / "post"
    package.mkdir(parents=True)
    (package / "post.py").write_text(POST_PROCESSOR % POST_SLEEP_S)
    (package / "post.json").write_text(json.dumps({
        "ConfigVersion": 8, "Checksum": "post",
        "MODEL_PARAMETERS": [{"ModelPath": "post.bin", "ModelInputN": 1, "ModelInputH": 1, "ModelInputW": 1,
                              "ModelInputC": 2}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "KX_UINT8", "InputQuantEn": True}],
        "POST_PROCESS": [{"PythonFile": "post.py"}],
        "DEVICE": [{"DeviceType": device_type, "RuntimeAgent": PLUGIN_AGENT}]}))
    return folder


def case_run(case, runs, folder, path, env, run_frames):
    """One case in a child process under PYTHONPATH `path`: its figures, or {"error": text}."""
    env = dict(env, PYTHONPATH=os.pathsep.join(str(p) for p in path))
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--case", case, "--runs", str(runs),
                             "--zoo", str(folder), "--run-frames", str(run_frames)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=CHILD_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=SERVER_TIMEOUT_S)
        return {"error": "no end within %d s" % CHILD_TIMEOUT_S}
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"error": "exit status %d: %s" % (proc.returncode, (err.strip().splitlines() or [""])[-1])}
    return json.loads(lines[-1])


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def figures_text(f):
    if "error" in f:
        return "failed: " + f["error"]
    text = "%8.1f runs/s  end p50 %7.2f  p99 %7.2f ms  %5.2f vcsw/run  %6.1f cpu us/run" % (
        f["runs"] / f["seconds"], percentile(f["ends_ms"], 0.5), percentile(f["ends_ms"], 0.99), f["vcsw_per_run"],
        f["cpu_us_per_run"])
    if f["results"] != f["expected"]:
        text += "  RESULTS %d OF %d" % (f["results"], f["expected"])
    return text


def summary(cases, builds, figures):
    """A table of each case: per build, runs/s (median of the rounds, then each round), end p50/p99
    over all rounds' runs, the medians of the rounds' voluntary context switches and CPU time per run,
    s/run and the warm-up run's seconds for "post"; and the ratio of the last build's median runs/s to the first's."""
    head = ["case"]
    for i, b in enumerate(builds):
        print("build %d: %s" % (i + 1, b))
        head += ["%d: runs/s" % (i + 1), "end p50 / p99 ms", "vcsw/run", "cpu us/run", "s/run, first run s"]
    print("\n| " + " | ".join(head) + " | ratio |")
    print("|" + "---|" * (len(head) + 1))
    for case in cases:
        row, medians = [case], []
        for b in builds:
            done = [f for f in figures[b][case] if "error" not in f]
            failed = len(figures[b][case]) - len(done)
            if not done:
                row += ["failed", "", "", "", ""]
                medians.append(None)
                continue
            rates = [f["runs"] / f["seconds"] for f in done]
            ends = [e for f in done for e in f["ends_ms"]]
            medians.append(statistics.median(rates))
            row.append("%.1f (%s)%s" % (medians[-1], ", ".join("%.1f" % r for r in rates),
                                        " %d failed" % failed if failed else ""))
            row.append("%.2f / %.2f" % (percentile(ends, 0.5), percentile(ends, 0.99)))
            row.append("%.2f" % statistics.median(f["vcsw_per_run"] for f in done))
            row.append("%.1f" % statistics.median(f["cpu_us_per_run"] for f in done))
            row.append("%.4g, %.2f" % (statistics.median(1 / r for r in rates),
                                       statistics.median(f["first_s"] for f in done)) if case.startswith("post/") else "")
        ratio = "%.3g" % (medians[-1] / medians[0]) if len(builds) > 1 and None not in medians else ""
        print("| " + " | ".join(row) + " | " + ratio + " |")


def turns(args):
    cases = [c for c in CASES if any(fnmatch.fnmatchcase(c, p) for p in args.cases)]
    if not cases:
        raise SystemExit("no case matches %s; cases: %s" % (" ".join(args.cases), " ".join(CASES)))
    builds = [os.path.abspath(b) for b in args.builds]
    figures = {b: {c: [] for c in cases} for b in builds}
    device_type = "KXBENCHPOST%d" % os.getpid()
    print("load average at the start: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        echo_zoo = zoo(Path(tmp) / "echo", "echo", "e")
        posts = post_zoo(Path(tmp) / "post", device_type)
        modules = {b: post_modules(b, Path(tmp) / ("modules%d" % i)) for i, b in enumerate(builds)}
        post_env = dict(os.environ, KX_TEST_PLUGIN_TYPES="%s/%s/1" % (PLUGIN_AGENT, device_type))
        try:
            for r in range(args.rounds):
                for b in builds:
                    for case in cases:
                        if not case.startswith("post/"):
                            f = case_run(case, args.runs, echo_zoo, [b], os.environ, args.run_frames)
                        elif modules[b] is None:
                            f = {"error": "the runtime test plug-in is not built beside " + b}
                        else:
                            f = case_run(case, args.post_runs, posts, [modules[b], b], post_env, args.run_frames)
                        figures[b][case].append(f)
                        print("round %d  %s  %-22s %s" % (r + 1, b, case, figures_text(f)), flush=True)
        finally:
            for entry in Path("/dev/shm").glob("kx_mutex_%s_*" % device_type):
                entry.unlink()
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    summary(cases, builds, figures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", default="build/py-main/bench/ai_model_async_bench")
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--builds", nargs="+", help="short runs: folders holding Zentrik and Brellin")
    parser.add_argument("--cases", nargs="+", default=["*"], help="shell patterns of the short-run cases")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=200, help="runs of an echo case")
    parser.add_argument("--post-runs", type=int, default=10, help="runs of a post case")
    parser.add_argument("--run-frames", type=int, default=0, help="frames of each short run (0: 1 to 5, cycling)")
    parser.add_argument("--case", help=argparse.SUPPRESS)  # one case in this process
    parser.add_argument("--zoo", help=argparse.SUPPRESS)
    args = parser.parse_args()
    assert len(FRAME) == 16
    if args.case:
        short_runs(args.case, args.runs, args.zoo, args.run_frames)
    elif args.builds:
        turns(args)
    else:
        delivery(args)


if __name__ == "__main__":
    main()
