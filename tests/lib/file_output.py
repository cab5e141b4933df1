"""Programs run with their output in temporary files rather than pipes: Wine's own processes,
which the first program of a Wine server starts and which live on, inherit that program's
handles and would hold a pipe open until they end.

    process = start(argv, env=env, cwd=folder)    # several at once
    done = finish(process, timeout=60)            # subprocess.CompletedProcess, output as bytes
    done = run(argv, timeout=60, env=env)         # the two in one

Standard input is /dev/null unless the caller gives another.
"""

import subprocess
import tempfile


def start(argv, **options):
    """subprocess.Popen of ARGV, standard output and error each in a temporary file (unless
    OPTIONS send them elsewhere); `process.outputs` holds the two files."""
    outputs = (tempfile.TemporaryFile(), tempfile.TemporaryFile())
    options.setdefault("stdin", subprocess.DEVNULL)
    options.setdefault("stdout", outputs[0])
    options.setdefault("stderr", outputs[1])
    try:
        process = subprocess.Popen(argv, **options)
    except BaseException:
        _close(outputs)
        raise
    process.outputs = outputs
    return process


def output_so_far(process, which=0):
    """What PROCESS (from `start`) has written to standard output (WHICH 0) or error (1) yet."""
    out = process.outputs[which]
    out.seek(0)
    return out.read()


def finish(process, timeout=None):
    """Waits up to TIMEOUT seconds for PROCESS (from `start`) to end; its CompletedProcess with
    both outputs. When the time runs out the process is killed, and subprocess.TimeoutExpired
    raised once it has ended."""
    try:
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        return subprocess.CompletedProcess(process.args, process.returncode,
                                           output_so_far(process, 0), output_so_far(process, 1))
    finally:
        _close(process.outputs)


def run(argv, timeout=None, **options):
    """`start`, then `finish`."""
    return finish(start(argv, **options), timeout)


def _close(files):
    for f in files:
        f.close()
