#!/usr/bin/python3
"""Runs one libFuzzer target for a fixed time over its starting corpus; prints its executions.

Fails on any finding: a crash, a sanitizer report, a leak, a timeout or an out-of-memory, each of
which ends libFuzzer with an error and leaves the input in WORK/artifacts/. Inputs that reach new
code go to WORK/corpus/, never into the committed corpus.

    run_fuzzer.py --seconds 60 --max-len 1024 --work DIR TARGET CORPUS
"""

import argparse
import pathlib
import re
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, required=True)
    parser.add_argument("--max-len", type=int, required=True)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("target", type=pathlib.Path)
    parser.add_argument("corpus", type=pathlib.Path)
    args = parser.parse_args()

    if not any(args.corpus.iterdir()):
        print(f"{args.corpus}: the starting corpus is empty", file=sys.stderr)
        return 1
    found = args.work / "corpus"
    artifacts = args.work / "artifacts"
    found.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    for old in artifacts.iterdir():
        old.unlink()
    log = args.work / "fuzz.log"
    command = [
        str(args.target),
        f"-max_total_time={args.seconds}",
        f"-max_len={args.max_len}",
        "-timeout=10",
        "-rss_limit_mb=2048",
        "-print_final_stats=1",
        f"-artifact_prefix={artifacts}/",
        str(found),
        str(args.corpus),
    ]
    with log.open("wb") as out:
        status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, check=False)
    text = log.read_text(errors="replace")
    runs = re.search(r"stat::number_of_executed_units:\s*(\d+)", text)
    seconds = re.search(r"Done \d+ runs in (\d+) second", text)
    done = [line for line in text.splitlines() if re.search(r"\sDONE\s", line)]
    kept = sorted(artifacts.iterdir())

    name = args.target.name
    if status.returncode != 0 or kept or runs is None:
        print("\n".join(text.splitlines()[-80:]))
        print(f"{name}: FINDING (exit {status.returncode}); log {log}")
        for artifact in kept:
            print(f"  reproduce: {args.target} {artifact}")
        return 1
    executions = int(runs.group(1))
    elapsed = max(int(seconds.group(1)) if seconds else args.seconds, 1)
    coverage = re.search(r"cov: (\d+) ft: (\d+) corp: (\d+)", done[-1]) if done else None
    summary = f"{name}: {executions} executions in {elapsed} s ({executions // elapsed}/s)"
    if coverage:
        summary += f", coverage {coverage.group(1)} edges, corpus {coverage.group(3)} inputs"
    print(summary + ", no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
