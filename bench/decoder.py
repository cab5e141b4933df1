"""The decoder's call now that it runs in a process of its own: the first call (the host, the
small program beside bxupdate, started; the library loaded; one call) and a later one (a round trip to
the host), each beside the same call to the library loaded in the calling process."""

import os
import statistics

from common import OPTION_TEXT, human_time, log, parse_figures, run
from command_line import code_of


def call(settings, programs, table, sandbox):
    code = code_of(programs, OPTION_TEXT)
    # The host as the program starts it: beside bxupdate and its decoder in the sandbox.
    host = os.path.join(sandbox, "app", "bxupdate-decoder-host")
    log("decoder: one code in its own process and in the caller's, %d fresh runs" %
        settings.decoder_runs)
    samples = []
    for _ in range(settings.decoder_runs):
        status, out, err = run([programs.bin("decoder_bench"), code,
                                str(settings.decoder_calls), host])
        figures = parse_figures(out)
        if status != 0 or figures is None:
            raise RuntimeError("decoder_bench failed (exit %d): %s" % (status, err))
        samples.append(figures)

    def median(key):
        return statistics.median(f[key] for f in samples)

    runs = settings.decoder_runs
    table.row("decoder in its own process, first call (its host started, library "
              "loaded, one call), median of %d" % runs, human_time(median("process_first_ns")),
              "in the caller's process (library loaded, one call) %s" %
              human_time(median("library_first_ns")),
              median("process_first_ns") / median("library_first_ns"))
    table.row("decoder in its own process, a later call (one round trip), median of %d runs' "
              "means of %d calls" % (runs, settings.decoder_calls),
              human_time(median("process_next_ns")),
              "in the caller's process %s" % human_time(median("library_next_ns")),
              median("process_next_ns") / median("library_next_ns"))
