#!/usr/bin/env python3
"""The memory tracker end to end: LORV_MEMPROF on whole program runs.

Usage: tracker_test.py LORVRUN SITES_BYTE REAL_BYTE UNCAUGHT_BYTE EXAMPLE_BYTE [FLAMEGRAPH]

SITES_BYTE is tests/memtrack/sites.s, whose allocation sites have known
sizes: at rate 1 every word is a sample, so each folded line's count is the
number of words its site allocated. REAL_BYTE is a benchmark program,
UNCAUGHT_BYTE a program that dies of an uncaught exception, EXAMPLE_BYTE
the example of docs/memprof.md (examples/memprof/requests.s). With FLAMEGRAPH
(a flame-graph tool's command) only the check that the tool opens the output
runs; it exits 77 (skipped) when no tool is found.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

LINE = re.compile(r"^([^;\n]+(?:;[^;\n]+)*) (\d+)$")
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
    return cond


def run(lorvrun, program, setting, extra_env=None, preexec_fn=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LORV")}
    if setting is not None:
        env["LORV_MEMPROF"] = setting
    env.update(extra_env or {})
    return subprocess.run([lorvrun, program], env=env, capture_output=True, text=True, timeout=600,
                          preexec_fn=preexec_fn)


def small_file_size_limit():
    """In the child: files may not grow past 64 bytes, and a write past that
    fails with EFBIG instead of killing the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def read_folded(path, label):
    """The lines of a folded file as {stack: count}, checking their form."""
    counts = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            m = LINE.match(line.rstrip("\n"))
            if not check(m is not None and line.endswith("\n"), f"{label}: line {n} is not 'frames count': {line!r}"):
                continue
            check(m.group(1) not in counts, f"{label}: stack {m.group(1)!r} has two lines")
            check(int(m.group(2)) > 0, f"{label}: line {n} has a zero count")
            counts[m.group(1)] = int(m.group(2))
    return counts


def outputs(prefix, label):
    return (read_folded(prefix + ".alloc.folded", label + " alloc"),
            read_folded(prefix + ".live.folded", label + " live"))


def exact_counts(lorvrun, sites, tmp):
    """At rate 1 the named sites count their words exactly, through every way out."""
    keep, churn = "Sites.main;Sites.keep", "Sites.main;Sites.churn"
    cases = [
        # label, extra setting, environment, scale of a count
        ("samples", "unit=samples", {}, 1),
        ("bytes", "unit=bytes", {}, 4),
        ("shutdown at exit", "unit=samples", {"LORVRUNPARAM": "c=1"}, 1),
        ("checked heap", "unit=samples", {"LORV_GC_CHECK": "1"}, 1),
        ("collection at every allocation", "unit=samples", {"LORV_GC_CHECK": "2"}, 1),
    ]
    for label, extra, env, scale in cases:
        prefix = os.path.join(tmp, "sites-" + label.replace(" ", "-"))
        r = run(lorvrun, sites, f"rate=1,out={prefix},{extra}", env)
        if not check(r.returncode == 0 and r.stderr == "", f"{label}: status {r.returncode}, stderr {r.stderr!r}"):
            continue
        alloc, live = outputs(prefix, label)
        check(alloc.get(keep) == 3000 * scale, f"{label}: keep allocated {alloc.get(keep)}, not {3000 * scale}")
        check(alloc.get(churn) == 20000 * scale, f"{label}: churn allocated {alloc.get(churn)}, not {20000 * scale}")
        check(live.get(keep) == 3000 * scale, f"{label}: keep has {live.get(keep)} live, not {3000 * scale}")
        check(churn not in live, f"{label}: churn's blocks are all dead, yet live has {live.get(churn)}")
        for stack, count in live.items():
            check(count <= alloc.get(stack, 0), f"{label}: {stack} has more live than allocated")


def stack_limits(lorvrun, sites, tmp):
    """A stack cut to stack= frames keeps its innermost ones under a
    [truncated] root; with stack=0 everything is one line."""
    prefix = os.path.join(tmp, "stack1")
    r = run(lorvrun, sites, f"rate=1,unit=samples,stack=1,out={prefix}")
    if check(r.returncode == 0, f"stack=1: status {r.returncode}, stderr {r.stderr!r}"):
        alloc, _ = outputs(prefix, "stack=1")
        check(alloc.get("[truncated];Sites.keep") == 3000, f"stack=1: keep {alloc.get('[truncated];Sites.keep')}")
        check(alloc.get("[truncated];Sites.churn") == 20000, f"stack=1: churn {alloc.get('[truncated];Sites.churn')}")
        check(all(k.count(";") <= 2 for k in alloc), "stack=1: a line has more than one frame and a source")
    prefix = os.path.join(tmp, "stack0")
    r = run(lorvrun, sites, f"rate=1,unit=samples,stack=0,out={prefix}")
    if check(r.returncode == 0, f"stack=0: status {r.returncode}, stderr {r.stderr!r}"):
        alloc, _ = outputs(prefix, "stack=0")
        check(set(alloc) <= {"[no call stack]", "[custom]"}, f"stack=0: lines {sorted(alloc)[:4]}")
        check(alloc.get("[no call stack]", 0) >= 23000, f"stack=0: {alloc.get('[no call stack]')} samples in all")


def real_program(lorvrun, real, tmp):
    """A benchmark: both files well formed, live within allocated; in bytes,
    each count is its samples times word size / rate. (Two runs need not
    sample the same words: the collector's schedule, and so where the
    sampling points are renewed, follows the order of its chunks' addresses.)
    The rate is a power of two, so that samples / rate is exact."""
    rate = 2.0 ** -10
    for unit in ("samples", "bytes"):
        prefix = os.path.join(tmp, "real-" + unit)
        r = run(lorvrun, real, f"out={prefix},unit={unit},rate={rate!r}")
        if not check(r.returncode == 0, f"real program, {unit}: status {r.returncode}, stderr {r.stderr!r}"):
            return
        alloc, live = outputs(prefix, "real program " + unit)
        scale = 1 if unit == "samples" else int(4 / rate)
        check(sum(alloc.values()) > 1000 * scale, f"real program, {unit}: only {sum(alloc.values())} in all")
        check(0 < sum(live.values()) < sum(alloc.values()), f"real program, {unit}: live is empty or everything")
        for stack, count in live.items():
            check(count <= alloc.get(stack, 0), f"real program, {unit}: {stack} has more live than allocated")
        for which, counts in (("alloc", alloc), ("live", live)):
            odd = [c for c in counts.values() if c % scale != 0]
            check(not odd, f"real program, {unit} {which}: counts {odd[:3]} are not samples x {scale}")


def uncaught_exception(lorvrun, program, tmp):
    """An exception that ends the program still leaves both files."""
    prefix = os.path.join(tmp, "uncaught")
    r = run(lorvrun, program, f"rate=1,out={prefix},unit=samples")
    check(r.returncode == 2, f"uncaught exception: status {r.returncode}")
    alloc, live = outputs(prefix, "uncaught exception")
    check(len(alloc) > 0, "uncaught exception: nothing written")
    for stack, count in live.items():
        check(count <= alloc.get(stack, 0), f"uncaught exception: {stack} has more live than allocated")


def errors(lorvrun, sites, tmp):
    """A bad setting or an output that cannot be made stops the run before the
    program starts, with a message that names the problem; a write that fails
    at exit is reported."""
    missing = os.path.join(tmp, "no-such-dir", "p")
    cases = [
        ("rate=0", "rate=0 is not within (0, 1]"),
        ("rate=1.5", "rate=1.5 is not within (0, 1]"),
        ("rate=nan", "rate=nan is not within (0, 1]"),
        ("rate=-1e-3", "rate=-1e-3 is not within (0, 1]"),
        ("rate=abc", "rate=abc is not a number"),
        ("rate=1e-3x", "rate=1e-3x is not a number"),
        ("rate=", "rate= is not a number"),
        ("stack=-1", "stack=-1 is not a number of frames"),
        ("stack=99999999", "stack=99999999 is above 1048576 frames"),
        ("unit=words", "unit=words is neither bytes nor samples"),
        ("colour=red", "unknown item 'colour=red' (expected rate=, stack=, unit= or out=)"),
        ("out=", "out= needs a file name prefix"),
        (f"out={missing}", f"cannot create '{missing}.alloc.folded': No such file or directory"),
    ]
    for setting, message in cases:
        r = run(lorvrun, sites, setting)
        check(r.returncode == 127, f"{setting!r}: status {r.returncode}, not 127")
        check(r.stderr == f"LORV_MEMPROF: {message}\n", f"{setting!r}: stderr {r.stderr!r}")
        check(r.stdout == "", f"{setting!r}: the program ran")

    # The second file cannot be made: the first is not left behind.
    prefix = os.path.join(tmp, "half")
    os.mkdir(prefix + ".live.folded")
    r = run(lorvrun, sites, f"out={prefix}")
    check(r.returncode == 127 and r.stdout == "", f"live file a directory: status {r.returncode}")
    check(r.stderr == f"LORV_MEMPROF: cannot create '{prefix}.live.folded': Is a directory\n",
          f"live file a directory: stderr {r.stderr!r}")
    check(not os.path.exists(prefix + ".alloc.folded"), "live file a directory: the alloc file is left behind")

    # The names are predictable and the directory may be shared: an output
    # that is a symbolic link or has another link is refused, and what it
    # points at is left as it was.
    victim = os.path.join(tmp, "victim")
    with open(victim, "w") as f:
        f.write("keep\n")
    for kind, make, message in (
        ("symbolic link", os.symlink, "Too many levels of symbolic links"),
        ("hard link", os.link, "Operation not permitted"),
    ):
        prefix = os.path.join(tmp, kind.replace(" ", "-"))
        make(victim, prefix + ".alloc.folded")
        r = run(lorvrun, sites, f"out={prefix}")
        check(r.returncode == 127 and r.stdout == "", f"{kind}: status {r.returncode}")
        check(r.stderr == f"LORV_MEMPROF: cannot create '{prefix}.alloc.folded': {message}\n",
              f"{kind}: stderr {r.stderr!r}")
        with open(victim) as f:
            check(f.read() == "keep\n", f"{kind}: the file it points at was written")

    # A write that fails at exit is reported for each file.
    prefix = os.path.join(tmp, "full")
    r = run(lorvrun, sites, f"rate=1,out={prefix}", preexec_fn=small_file_size_limit)
    check(r.returncode == 0, f"file size limit: status {r.returncode}")
    for suffix in (".alloc.folded", ".live.folded"):
        want = f"LORV_MEMPROF: error writing '{prefix}{suffix}': File too large"
        check(want in r.stderr.splitlines(), f"file size limit: no message {want!r} in {r.stderr!r}")


def flame_graph(tool, lorvrun, sites, real, example, tmp):
    """The tool opens both files of a run and draws the named sites."""
    keep, churn = ["Sites.keep"], ["Sites.churn"]
    answer, held = ["Requests.answer"], ["Requests.serve", "Requests.parse"]
    cases = [
        # label, program, setting, names drawn and not drawn in alloc, in live
        ("sites", sites, "rate=1", (keep + churn, []), (keep, churn)),
        ("real program", real, "rate=1e-3", ([], []), ([], [])),
        ("example", example, "rate=0.01", (answer + held, []), (held, answer)),
    ]
    for label, program, setting, *drawn in cases:
        prefix = os.path.join(tmp, "fg-" + label.replace(" ", "-"))
        r = run(lorvrun, program, f"{setting},out={prefix}")
        if not check(r.returncode == 0, f"{label}: status {r.returncode}"):
            continue
        for kind, (present, absent) in zip(("alloc", "live"), drawn):
            svg = subprocess.run(tool + ["--countname", "bytes", prefix + f".{kind}.folded"],
                                 capture_output=True, text=True, timeout=300)
            check(svg.returncode == 0, f"{label} {kind}: the tool failed: {svg.stderr!r}")
            check(svg.stdout.lstrip().startswith("<?xml") and "</svg>" in svg.stdout, f"{label} {kind}: no SVG")
            check("ERROR" not in svg.stderr, f"{label} {kind}: the tool complained: {svg.stderr!r}")
            for name in present:
                check(f"<title>{name} (" in svg.stdout, f"{label} {kind}: {name} is not drawn")
            for name in absent:
                check(f"<title>{name} (" not in svg.stdout, f"{label} {kind}: {name} is drawn")


def find_flame_graph_tool(name):
    for candidate in (name, "flamegraph.pl", "/usr/share/perl5/Devel/NYTProf/flamegraph.pl"):
        path = shutil.which(candidate) or (candidate if os.path.isfile(candidate) else None)
        if path:
            return ["perl", path] if path.endswith(".pl") else [path]
    return None


def main():
    lorvrun, sites, real, uncaught, example = sys.argv[1:6]
    with tempfile.TemporaryDirectory() as tmp:
        if len(sys.argv) > 6:
            tool = find_flame_graph_tool(sys.argv[6])
            if tool is None:
                print("SKIP: no flame-graph tool (flamegraph.pl, Debian's libdevel-nytprof-perl)")
                return 77
            flame_graph(tool, lorvrun, sites, real, example, tmp)
        else:
            exact_counts(lorvrun, sites, tmp)
            stack_limits(lorvrun, sites, tmp)
            real_program(lorvrun, real, tmp)
            uncaught_exception(lorvrun, uncaught, tmp)
            errors(lorvrun, sites, tmp)
    for f in FAILURES:
        print("FAIL:", f)
    print(f"{'ok' if not FAILURES else 'failed'}: {len(FAILURES)} failures")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
