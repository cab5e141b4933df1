"""The conformance runner's own rules, against fake probes: what passes, what fails and why."""

import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import conformance  # noqa: E402

# A probe that answers each script line with "N<TAB>LINE", except
#   write NAME TEXT  ->  writes TEXT to NAME, answers "N<TAB>write<TAB>LABEL"
#   read NAME        ->  answers "N<TAB>read<TAB>TEXT" (or MISSING)
FAKE_PROBE = """\
#!/usr/bin/python3
import os, sys
for n, line in enumerate(open(sys.argv[1]).read().split("\\n"), 1):
    if not line or line.startswith("#"):
        continue
    f = line.split("\\t")
    if f[0] == "write":
        open(f[1], "w").write(f[2])
        line = "write\\t{label}"
    elif f[0] == "read":
        line = "read\\t" + (open(f[1]).read() if os.path.exists(f[1]) else "MISSING")
    print(f"{{n}}\\t{{line}}")
"""


def fake_probe(folder, label):
    path = folder / f"probe_{label}"
    path.write_text(FAKE_PROBE.format(label=label))
    path.chmod(0o755)
    return conformance.NativeProbe(path)


@pytest.mark.parametrize(
    "a, b, kind, problems",
    [
        ("1\tget\tret=1\tbuf=a", "1\tget\tret=1\tbuf=a", None, 0),
        ("1\tget\tret=1\tbuf=a", "1\tget\tret=1\tbuf=b", None, 1),
        ("1\tget\tret=1\tbuf=a", "1\tget\tret=2\tbuf=ab", "result", 0),
        ("1\tput\tret=1\tfile=a", "1\tput\tret=1\tfile=b", "bytes", 0),
        ("1\tput\tret=0\tfile=a", "1\tput\tret=1\tfile=b", "bytes", 1),  # returns must agree
        ("1\tdump\tsize=1\tdata=a", "1\tdump\tsize=2\tdata=ab", "bytes", 0),
        ("1\tget\tret=1\tbuf=a", "1\tput\tret=1\tfile=a", "bytes", 1),  # another operation
        ("1\tget\tret=1\tbuf=a\n", "1\tget\tret=1\tbuf=a\n2\tget\tret=0\tbuf=", None, 1),
    ],
)
def test_compare_allows_only_listed_kinds(a, b, kind, problems):
    known = {}
    if kind:
        known[("c", "1")] = conformance.Known("c", "1", kind, "why")
    assert len(conformance.compare("c", a.encode(), b.encode(), known)) == problems


@pytest.mark.parametrize(
    "entry, message",
    [
        ("c\t1\tbyte\twhy", "KIND must be"),
        ("c\t1\tbytes", "needs CASE, LINE, KIND and REASON"),
        ("c\tone\tbytes\twhy", "LINE must be"),
        ("c\t1\tbytes\twhy\nc\t1\tresult\twhy", "listed twice"),
    ],
)
def test_malformed_known_differences_are_refused(tmp_path, entry, message):
    known = tmp_path / "known.tsv"
    known.write_text("# CASE\tLINE\tKIND\tREASON\n" + entry + "\n")
    with pytest.raises(conformance.KnownError, match=message):
        conformance.read_known(known)


def test_cross_scripts_keep_their_line_numbers():
    text = "# two parts\nput\ta\n---\nget\tb\n"
    first, second = conformance.parts_of("cross_x", text)
    assert first == "# two parts\nput\ta\n"
    assert second == "\n\n\nget\tb\n"
    assert conformance.whole_of("cross_x", text) == "# two parts\nput\ta\n\nget\tb\n"
    with pytest.raises(conformance.CaseError, match="exactly one line"):
        conformance.parts_of("cross_x", "put\ta\n")


# Each row: the corpus (case -> script), the recordings (file -> text), the known differences,
# whether the native run passes, and what its messages must say.
NATIVE_RUNS = [
    ("agrees", {"a": "get\tx\n"}, {"a.out": "1\tget\tx\n"}, "", True, ""),
    (
        "listed difference that still differs",
        {"a": "put\tret=1\tfile=ours\n"},
        {"a.out": "1\tput\tret=1\tfile=theirs\n", "a.native": "1\tput\tret=1\tfile=ours\n"},
        "a\t1\tbytes\tline endings",
        True,
        "",
    ),
    (
        "listed difference that no longer differs",
        {"a": "get\tx\n"},
        {"a.out": "1\tget\tx\n"},
        "a\t1\tresult\tonce cut short",
        False,
        "listed as a known difference (result) but the outputs agree",
    ),
    (
        "listed line that agrees while another differs",
        {"a": "get\tsame\nget\tours\n"},
        {"a.out": "1\tget\tsame\n2\tget\ttheirs\n", "a.native": "1\tget\tsame\n2\tget\tours\n"},
        "a\t1\tresult\tonce cut short\na\t2\tresult\tcut short",
        False,
        "a:1: listed as a known difference (result) but the outputs agree",
    ),
    (
        "unlisted difference from Kernel32",
        {"a": "get\tours\n"},
        {"a.out": "1\tget\ttheirs\n", "a.native": "1\tget\tours\n"},
        "",
        False,
        "not a known difference",
    ),
    (
        "output no longer as recorded",
        {"a": "get\tnew\n"},
        {"a.out": "1\tget\told\n"},
        "",
        False,
        "differs from",
    ),
    (
        "cross case run as one script",
        {"cross_a": "write\tf\tx\n---\nread\tf\n"},
        {"cross_a.out": "1\twrite\tnative\n3\tread\tx\n"},
        "",
        True,
        "",
    ),
]


@pytest.mark.parametrize(
    "scripts, recorded, known, passes, message",
    [row[1:] for row in NATIVE_RUNS],
    ids=[row[0] for row in NATIVE_RUNS],
)
def test_native_run(tmp_path, capsys, scripts, recorded, known, passes, message):
    corpus, expected = tmp_path / "corpus", tmp_path / "expected"
    corpus.mkdir()
    expected.mkdir()
    for case, script in scripts.items():
        (corpus / f"{case}.probe").write_text(script)
    for name, text in recorded.items():
        (expected / name).write_text(text)
    (tmp_path / "known.tsv").write_text(known + "\n")
    probe = fake_probe(tmp_path, "native").program
    status = conformance.main(
        ["--jobs", "2", "native", probe, str(corpus), str(expected), str(tmp_path / "known.tsv")]
    )
    out = capsys.readouterr()
    assert (status == 0) == passes, out.err
    assert message in out.err
    assert f"native: {len(scripts)} cases" in out.out


def test_cross_case_second_script_reads_what_the_first_left(tmp_path):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "cross_a.probe").write_text(
        textwrap.dedent("""\
            read\tmade.txt
            read\tcross_a.ini
            write\tmade.txt\tours
            ---
            read\tmade.txt
            write\tlater.txt\ttheirs
            """)
    )
    (corpus / "cross_a.ini").write_text("given")
    runs = conformance.Corpus(corpus)
    ours, theirs = fake_probe(tmp_path, "native"), fake_probe(tmp_path, "kernel32")
    want = "1\tread\tMISSING\n2\tread\tgiven\n3\twrite\tnative\n5\tread\tours\n6\twrite\tkernel32\n"
    # Twice: each run starts in a fresh folder with only the fixtures.
    assert runs.crossed("cross_a", ours, theirs).decode() == want
    assert runs.crossed("cross_a", ours, theirs).decode() == want
