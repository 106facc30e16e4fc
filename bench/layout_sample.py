#!/usr/bin/env python3
"""Runs the image pre-processing benchmark over several process layouts, and the trace benchmark.

Each case of preprocess_image_bench runs in a process of its own under each of several texts of
HOME that all name one folder ("<dir>", "<dir>/", "<dir>/.", ...). The text changes the sizes of
the heap blocks the program allocates at start-up from it, and so where every later block lands;
a case whose speed depends on placement shows it as spread. Per case the script prints the
minimum, median and maximum CPU time over the layouts, the spread (maximum / minimum) and the
ratios of all three to the fastest layout of the bare decode of the same image size. Then it runs
trace_bench and prints the cost of a trace record against vsnprintf of the same text.

    python3 bench/layout_sample.py [--bench-dir build/py-main/bench] [--cpu 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

BARE = "BM_JpegDecodeBare"
# Goals: median and spread of each pre-processing case, trace record against vsnprintf, and
# eight threads against one.
GOAL_MEDIAN = 1.3
GOAL_SPREAD = 1.3
GOAL_TRACE = 1.3
GOAL_THREADS = 2.0


def home_texts(folder):
    """Texts that all name `folder`."""
    return [folder + suffix for suffix in ("", "/", "//", "/.", "/./", "/./.", "/././", "/./././")]


def run_bench(program, args, env, cpu, timeout):
    """Runs a benchmark program; returns its benchmarks from the JSON report."""
    cmd = ([ "taskset", "-c", str(cpu) ] if cpu is not None else []) + [ program, "--benchmark_format=json" ] + args
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=True)
    return json.loads(done.stdout.decode())["benchmarks"]


def case_names(program, env):
    done = subprocess.run([ program, "--benchmark_list_tests" ], env=env, stdout=subprocess.PIPE, check=True,
                          timeout=60)
    return [ line for line in done.stdout.decode().split("\n") if line ]


def sample_layouts(program, folder, cpu, repetitions, min_time):
    """{case: [best CPU time in microseconds of each layout]}."""
    times = {}
    base_env = dict(os.environ)
    for name in case_names(program, base_env):
        for home in home_texts(folder):
            env = dict(base_env, HOME=home)
            runs = run_bench(program, [ "--benchmark_filter=^%s$" % name,
                                        "--benchmark_repetitions=%d" % repetitions,
                                        "--benchmark_min_time=%s" % min_time ], env, cpu, 600)
            # The fastest repetition: noise from a busy machine only ever adds time.
            cpu_times = [ r["cpu_time"] for r in runs if r.get("run_type") == "iteration" ]
            times.setdefault(name, []).append(min(cpu_times))
    return times


def size_of(case):
    return case.split("/")[ 1 ]


def report_layouts(times):
    """Prints the table; returns whether every pre-processing case met its goals."""
    fastest_bare = { size_of(c): min(t) for c, t in times.items() if c.startswith(BARE + "/") }
    met = True
    print("%-42s %9s %9s %9s %7s   %s" % ("case (us of CPU)", "min", "median", "max", "spread",
                                        "ratio to the fastest bare decode: min / median / max"))
    for case, t in times.items():
        lo, med, hi = min(t), statistics.median(t), max(t)
        ref = fastest_bare[ size_of(case) ]
        mark = ""
        if not case.startswith(BARE + "/"):
            ok = med / ref <= GOAL_MEDIAN and hi / lo <= GOAL_SPREAD
            met = met and ok
            mark = "" if ok else "  over goal"
        print("%-42s %9.1f %9.1f %9.1f %6.2fx   %.2fx / %.2fx / %.2fx%s" % (case, lo, med, hi, hi / lo, lo / ref,
                                                                          med / ref, hi / ref, mark))
        print("%-42s %s" % ("", " ".join("%.1f" % v for v in t)))
    return met


def report_trace(program, min_time):
    """Runs trace_bench in a process of its own, not pinned (it runs eight threads); prints and
    returns whether it met its goals."""
    runs = run_bench(program, [ "--benchmark_min_time=%s" % min_time ], dict(os.environ), None, 600)
    ns = { r["name"]: r["cpu_ns_per_record"] for r in runs if "cpu_ns_per_record" in r }
    one = ns[ "BM_TraceRecord/manual_time/threads:1" ]
    eight = ns[ "BM_TraceRecord/manual_time/threads:8" ]
    plain = ns[ "BM_Vsnprintf/manual_time/threads:1" ]
    print("trace record, CPU ns: 1 thread %.1f, 8 threads %.1f; vsnprintf %.1f" % (one, eight, plain))
    print("trace record / vsnprintf: %.2fx (goal %.1fx); 8 threads / 1 thread: %.2fx (goal %.1fx)" %
          (one / plain, GOAL_TRACE, eight / one, GOAL_THREADS))
    return one / plain <= GOAL_TRACE and eight / one <= GOAL_THREADS


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[ 0 ])
    parser.add_argument("--bench-dir", default=os.path.join(here, "..", "build", "py-main", "bench"),
                        help="folder of the built benchmark programs")
    parser.add_argument("--cpu", type=int, default=None, help="run the image benchmark pinned to this CPU")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions per process (the fastest counts)")
    parser.add_argument("--min-time", default="0.2", help="Google Benchmark minimum time per repetition, seconds")
    parser.add_argument("--skip-trace", action="store_true", help="do not run trace_bench")
    args = parser.parse_args()

    image = os.path.join(args.bench_dir, "preprocess_image_bench")
    trace = os.path.join(args.bench_dir, "trace_bench")
    folder = tempfile.mkdtemp(prefix="kxlayout-")
    try:
        with open("/proc/loadavg") as f:
            print("load average at start: " + " ".join(f.read().split()[ :3 ]))
        print("HOME texts: " + ", ".join('"%s"' % h for h in home_texts(folder)))
        met = report_layouts(sample_layouts(image, folder, args.cpu, args.repetitions, args.min_time))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if not args.skip_trace:
        met = report_trace(trace, args.min_time) and met
    with open("/proc/loadavg") as f:
        print("load average at end: " + " ".join(f.read().split()[ :3 ]))
    print("all goals met" if met else "some goals NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
