#!/usr/bin/python3
"""Runs the profile probe over the corpus and compares its results with Kernel32's (as Wine
gives them). Needs Python 3.9 or later; the Wine runs need wine and wine32 (tests/lib/wine.py).

  conformance.py native PROBE CORPUS EXPECTED KNOWN
      Runs each case CORPUS/<case>.probe with the native probe and compares the output with
      EXPECTED/<case>.native where that exists, else with EXPECTED/<case>.out (Kernel32's output).
      Every line where a .native file differs from the .out file must be listed in KNOWN, and
      every line listed in KNOWN must still differ.
  conformance.py wine PROBE PROBE_EXE CORPUS KNOWN
      Runs each case with both probes (the .exe under Wine in a private prefix made for this run)
      and compares the outputs line by line: any difference fails unless KNOWN lists it. A PROBE
      that is an .exe too (the Windows build's own routines) runs under Wine in the same prefix.
  conformance.py record PROBE PROBE_EXE CORPUS EXPECTED [CASE...]
      Writes EXPECTED/<case>.out from the Wine run and EXPECTED/<case>.native where the native
      output differs (review both before committing them), for the cases named or all.
  conformance.py show PROBE CORPUS CASE...  /  conformance.py show-wine PROBE_EXE CORPUS CASE...
      Prints the cases' output.
  Option --jobs N: cases run at the same time (default: the processors we may use).

A case is CORPUS/<case>.probe plus its fixtures CORPUS/<case>.* (files or folders), which are
copied into a fresh folder that the probe runs in; the script itself lies one folder up.
A case named cross_* holds two scripts separated by a line "---". The wine mode runs the first
with the native probe and then the second with Kernel32's in the same folder, on the files that
the first left, and compares that with running both, one after the other, with Kernel32's: so
Kernel32 must read what we wrote as it reads what it wrote itself. Everywhere else such a case
runs as one script. Output lines keep the line numbers of the whole case file.
KNOWN is TAB-separated: CASE LINE KIND REASON, KIND being
  bytes   only the file bytes after a put (or a later dump) differ; put return values must agree
  result  the results differ (a Kernel32 fault that we do not copy, or a call we refuse)
"""

import argparse
import concurrent.futures
import difflib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "lib"))
from wine import WinePrefix  # noqa: E402

CROSS_PREFIX = "cross_"
SEPARATOR = "---"
KINDS = ("bytes", "result")
PROBE_TIMEOUT = 120  # seconds for one run of a probe


class CaseError(Exception):
    """A case that could not be run: a bad script or a probe that failed."""


class KnownError(Exception):
    """A malformed list of known differences."""


@dataclass(frozen=True)
class Known:
    case: str
    line: str
    kind: str
    reason: str


def read_known(path):
    """The known differences by (case, line). Raises KnownError for a malformed entry."""
    known = {}
    for number, raw in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        if not raw.strip() or raw.startswith("#"):
            continue
        fields = raw.split("\t", 3)
        where = f"{path}:{number}"
        if len(fields) < 4 or not fields[3].strip():
            raise KnownError(f"{where}: needs CASE, LINE, KIND and REASON, TAB-separated")
        entry = Known(*fields)
        if not entry.line.isdigit():
            raise KnownError(f"{where}: LINE must be a script line number, not {entry.line!r}")
        if entry.kind not in KINDS:
            raise KnownError(f"{where}: KIND must be one of {', '.join(KINDS)}, not {entry.kind!r}")
        if (entry.case, entry.line) in known:
            raise KnownError(f"{where}: {entry.case} line {entry.line} is listed twice")
        known[(entry.case, entry.line)] = entry
    return known


def cases_in(corpus):
    return sorted(p.name[: -len(".probe")] for p in Path(corpus).glob("*.probe"))


def is_cross(case):
    return case.startswith(CROSS_PREFIX)


def separator_of(case, lines):
    """The index of a cross case's separator line. Raises CaseError unless there is one."""
    marks = [n for n, line in enumerate(lines) if line == SEPARATOR]
    if len(marks) != 1:
        raise CaseError(f"{case}: a cross case needs exactly one line {SEPARATOR!r}")
    return marks[0]


def parts_of(case, text):
    """A cross case's two scripts. Lines keep their numbers: the second has blank lines in place
    of the first's and of the separator."""
    lines = text.splitlines()
    mark = separator_of(case, lines)
    second = [""] * (mark + 1) + lines[mark + 1 :]
    return "\n".join(lines[:mark]) + "\n", "\n".join(second) + "\n"


def whole_of(case, text):
    """`case`'s script as one run: a cross case's separator becomes a blank line."""
    if not is_cross(case):
        return text
    lines = text.splitlines()
    lines[separator_of(case, lines)] = ""
    return "\n".join(lines) + "\n"


class NativeProbe:
    label = "native"

    def __init__(self, program):
        self.program = os.path.abspath(program)

    def run(self, script, cwd):
        return subprocess.run(
            [self.program, script],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=PROBE_TIMEOUT,
        )


class Kernel32Probe:
    label = "Kernel32"

    def __init__(self, prefix, exe, label=None):
        self.prefix = prefix
        self.exe = os.path.abspath(exe)
        self.label = label or self.label

    def run(self, script, cwd):
        done = self.prefix.run([self.exe, script], cwd=cwd, timeout=PROBE_TIMEOUT)
        # Now and then Wine does not start a program at all: status 1 and not a byte of output
        # (the probe's own failures are status 2, with a message). Such a run is made once more,
        # and said; a second one stands.
        if done.returncode == 1 and not done.stdout and not done.stderr:
            print(f"wine: the {self.label} probe did not start; run once more", flush=True)
            done = self.prefix.run([self.exe, script], cwd=cwd, timeout=PROBE_TIMEOUT)
        return done


class Corpus:
    def __init__(self, folder):
        self.folder = Path(folder).resolve()

    def script(self, case):
        return (self.folder / f"{case}.probe").read_text(encoding="latin-1")

    def fixtures(self, case):
        return sorted(
            p
            for p in self.folder.iterdir()
            if p.name.startswith(f"{case}.") and p.name != f"{case}.probe"
        )

    def run(self, case, steps):
        """Runs `steps`, pairs of (probe, script), one after the other in one fresh folder that
        holds `case`'s fixtures, and returns their output, joined. Raises CaseError."""
        with tempfile.TemporaryDirectory(prefix="profile_case.") as work:
            files = Path(work) / "files"
            files.mkdir()
            for fixture in self.fixtures(case):
                if fixture.is_dir() and not fixture.is_symlink():
                    shutil.copytree(fixture, files / fixture.name, symlinks=True,
                                    copy_function=shutil.copy)
                else:
                    shutil.copy(fixture, files / fixture.name, follow_symlinks=False)
            output = b""
            for number, (probe, script) in enumerate(steps, 1):
                name = f"script{number}.probe"
                (Path(work) / name).write_text(script, encoding="latin-1")
                try:
                    done = probe.run(f"../{name}", files)
                except subprocess.TimeoutExpired:
                    raise CaseError(f"{case}: the {probe.label} probe did not end in "
                                    f"{PROBE_TIMEOUT} s") from None
                if done.returncode != 0:
                    raise CaseError(f"{case}: the {probe.label} probe failed "
                                    f"({done.returncode}):\n"
                                    + done.stderr.decode("latin-1"))
                output += done.stdout
            return output

    def alone(self, case, probe):
        """`case` run as one script with `probe`."""
        return self.run(case, [(probe, whole_of(case, self.script(case)))])

    def crossed(self, case, first, second):
        """A cross case's first script run with `first`, then its second with `second`."""
        one, two = parts_of(case, self.script(case))
        return self.run(case, [(first, one), (second, two)])


def lines_of(output):
    lines = output.decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def field(fields, i):
    return fields[i] if i < len(fields) else ""


def compare(case, a, b, known, differed=None):
    """The lines where outputs `a` and `b` of `case` differ and KNOWN does not allow it. The
    (case, line) of every line that differs go into the set `differed`, when given."""
    problems = []
    la, lb = lines_of(a), lines_of(b)
    for x, y in zip(la, lb):
        if x == y:
            continue
        fx, fy = x.split("\t"), y.split("\t")
        if differed is not None:
            differed.add((case, fx[0]))
        entry = known.get((case, fx[0]))
        if entry is not None and entry.kind == "result":
            continue
        if (
            entry is not None
            and entry.kind == "bytes"
            and fx[0] == field(fy, 0)
            and field(fx, 1) == field(fy, 1)
            and (field(fx, 1) == "dump" or field(fx, 2) == field(fy, 2))
        ):
            continue
        problems.append(f"{case}: not a known difference:\n  < {x}\n  > {y}")
    if len(la) != len(lb):
        problems.append(f"{case}: outputs have different line counts ({len(la)}, {len(lb)})")
    return problems


def first_line(path, line):
    """The first line of `path` that reports on script line `line`; None if there is none."""
    if not path.is_file():
        return None
    for text in lines_of(path.read_bytes()):
        if text.split("\t", 1)[0] == line:
            return text
    return None


def stale(known, expected):
    """Known differences that are no longer differences between the recorded outputs."""
    problems = []
    for entry in known.values():
        out = first_line(expected / f"{entry.case}.out", entry.line)
        native = first_line(expected / f"{entry.case}.native", entry.line)
        if native is None or out == native:
            problems.append(f"{entry.case}:{entry.line}: listed as a known difference "
                            f"({entry.kind}) but the outputs agree")
    return problems


def each_case(jobs, cases, work):
    """work(case) for every case, `jobs` at a time; yields (case, result, error) in case order,
    error being the message of a CaseError (and result None) where the case could not be run."""
    def guarded(case):
        try:
            return work(case), None
        except CaseError as e:
            return None, str(e)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        for case, (result, error) in zip(cases, pool.map(guarded, cases)):
            yield case, result, error
    finally:
        # Stopped early (SIGTERM): cases not yet begun are dropped.
        pool.shutdown(wait=True, cancel_futures=True)


def report(problems):
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def checked(jobs, cases, work):
    """Runs work(case), which gives a list of problems, for every case; reports them. Returns
    1 if there were any, else 0."""
    failed = 0
    for _, problems, error in each_case(jobs, cases, work):
        failed |= report([error] if error else problems)
    return failed


def counted(cases):
    cross = sum(1 for c in cases if is_cross(c))
    return f"{len(cases)} cases ({cross} cross)"


def run_native(args):
    corpus, expected = Corpus(args.corpus), Path(args.expected).resolve()
    known = read_known(args.known)
    probe = NativeProbe(args.probe)
    started = time.monotonic()
    cases = cases_in(corpus.folder)

    def check(case):
        got = corpus.alone(case, probe)
        native, out = expected / f"{case}.native", expected / f"{case}.out"
        ref = native if native.is_file() else out
        if not ref.is_file():
            return [f"{case}: no recorded output {ref}"]
        problems = []
        if got != ref.read_bytes():
            diff = difflib.unified_diff(lines_of(ref.read_bytes()), lines_of(got),
                                        str(ref), "native probe", lineterm="")
            problems.append(f"{case}: differs from {ref}:\n" + "\n".join(diff))
        if native.is_file() and not out.is_file():
            problems.append(f"{case}: {native} has no {out} to differ from")
        elif native.is_file():
            problems += compare(case, native.read_bytes(), out.read_bytes(), known)
        return problems

    failed = checked(args.jobs, cases, check)
    failed |= report(stale(known, expected))
    print(f"native: {counted(cases)}, {len(known)} known differences, "
          f"{time.monotonic() - started:.1f} s")
    return failed


def with_prefix(work, arch, quiet=False):
    """work(prefix, started) with a fresh Wine prefix of word size `arch`, removed afterwards."""
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="profile_conformance.") as tmp:
        with WinePrefix.make(Path(tmp) / "prefix", arch) as prefix:
            prefix.serve()
            if not quiet:
                print(f"wine: prefix ready in {time.monotonic() - started:.1f} s", flush=True)
            return work(prefix, started)


def run_wine(args):
    corpus, known = Corpus(args.corpus), read_known(args.known)
    cases = cases_in(corpus.folder)
    differed = set()

    def work(prefix, started):
        kernel32 = Kernel32Probe(prefix, args.probe_exe)
        # The Windows build's own routines run in the same prefix as Kernel32's.
        native = (Kernel32Probe(prefix, args.probe, "Windows build's")
                  if args.probe.lower().endswith(".exe") else NativeProbe(args.probe))

        def check(case):
            if is_cross(case):
                ours = corpus.crossed(case, native, kernel32)
                theirs = corpus.crossed(case, kernel32, kernel32)
            else:
                ours = corpus.alone(case, native)
                theirs = corpus.alone(case, kernel32)
            return compare(case, ours, theirs, known, differed)

        failed = checked(args.jobs, cases, check)
        # Every listed difference is still one here, with this build's routines too.
        failed |= report([f"{case}:{line}: listed as a known difference ({entry.kind}) but the "
                          f"outputs agree under Wine" for (case, line), entry in known.items()
                          if (case, line) not in differed and case in cases])
        print(f"wine: {counted(cases)}, {len(known)} known differences, "
              f"{time.monotonic() - started:.1f} s in all")
        return failed

    return with_prefix(work, args.arch)


def kernel32_run(corpus, case, kernel32):
    """Kernel32's output of `case`; for a cross case, of its two scripts run one after the
    other."""
    if is_cross(case):
        return corpus.crossed(case, kernel32, kernel32)
    return corpus.alone(case, kernel32)


def run_record(args):
    corpus, expected = Corpus(args.corpus), Path(args.expected).resolve()
    native = NativeProbe(args.probe)
    expected.mkdir(parents=True, exist_ok=True)
    cases = args.cases or cases_in(corpus.folder)

    def work(prefix, started):
        kernel32 = Kernel32Probe(prefix, args.probe_exe)

        def record(case):
            out = kernel32_run(corpus, case, kernel32)
            ours = corpus.alone(case, native)
            (expected / f"{case}.out").write_bytes(out)
            if ours == out:
                (expected / f"{case}.native").unlink(missing_ok=True)
                return False
            (expected / f"{case}.native").write_bytes(ours)
            return True

        failed = 0
        for case, differs, error in each_case(args.jobs, cases, record):
            if error:
                failed |= report([error])
            elif differs:
                print(f"{case}: native output differs")
        print(f"record: {counted(cases)}, {time.monotonic() - started:.1f} s")
        return failed

    return with_prefix(work, args.arch)


def run_show(args):
    corpus, probe = Corpus(args.corpus), NativeProbe(args.probe)
    for case in args.cases:
        if len(args.cases) > 1:
            print(f"== {case}", flush=True)
        sys.stdout.buffer.write(corpus.alone(case, probe))
        sys.stdout.flush()
    return 0


def run_show_wine(args):
    corpus = Corpus(args.corpus)

    def work(prefix, started):
        kernel32 = Kernel32Probe(prefix, args.probe_exe)
        for case in args.cases:
            print(f"== {case}", flush=True)
            sys.stdout.buffer.write(kernel32_run(corpus, case, kernel32))
            sys.stdout.flush()
        return 0

    return with_prefix(work, args.arch, quiet=True)


def parser():
    usage = __doc__.split("\n\n")[1]
    p = argparse.ArgumentParser(description="Profile probe conformance runs.", usage=usage,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--arch", default="win32",
                   help="the Wine prefix's word size, as the .exe probes were built (win32, win64)")
    modes = p.add_subparsers(dest="mode", required=True)
    m = modes.add_parser("native")
    for name in ("probe", "corpus", "expected", "known"):
        m.add_argument(name)
    m.set_defaults(run=run_native)
    m = modes.add_parser("wine")
    for name in ("probe", "probe_exe", "corpus", "known"):
        m.add_argument(name)
    m.set_defaults(run=run_wine)
    m = modes.add_parser("record")
    for name in ("probe", "probe_exe", "corpus", "expected"):
        m.add_argument(name)
    m.add_argument("cases", nargs="*")
    m.set_defaults(run=run_record)
    m = modes.add_parser("show")
    m.add_argument("probe")
    m.add_argument("corpus")
    m.add_argument("cases", nargs="+")
    m.set_defaults(run=run_show)
    m = modes.add_parser("show-wine")
    m.add_argument("probe_exe")
    m.add_argument("corpus")
    m.add_argument("cases", nargs="+")
    m.set_defaults(run=run_show_wine)
    return p


def main(argv=None):
    # A run that is stopped still removes its Wine prefix and folders.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args = parser().parse_args(argv)
    if args.jobs < 1:
        parser().error("--jobs must be 1 or more")
    try:
        return args.run(args)
    except (KnownError, CaseError) as e:
        print(e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
