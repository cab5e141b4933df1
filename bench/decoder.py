"""The decoder's call now that it runs in a process of its own: the first call (the host, the
small program beside bxupdate, started; the library loaded; one call) and a later one (a round trip to
the host), each beside the same call to the library loaded in the calling process; on Linux and,
with the Windows build (its host BxUpdateHost.exe), under Wine."""

import os
import statistics

from common import OPTION_TEXT, human_time, log, parse_figures, run, windows_path, wine_command
from command_line import code_of


# The first call's targets, whatever the yardstick: a host that is up before the user notices.
FIRST_CALL_LIMIT_NS = {"linux": 1_000_000, "wine": 50_000_000}


def call(settings, programs, table, sandbox):
    code = code_of(programs, OPTION_TEXT)
    # The host as the program starts it: beside bxupdate and its decoder in the sandbox.
    host = os.path.join(sandbox, "app", "bxupdate-decoder-host")
    measured(settings, table, "", "linux",
             lambda: [programs.bin("decoder_bench"), code, str(settings.decoder_calls), host])
    if programs.win32 and os.path.exists(programs.exe("decoder_bench.exe")):
        # The host beside the program and the decoder, as the installed program has them.
        measured(settings, table, "under Wine, ", "wine",
                 lambda: wine_command() + [
                     programs.exe("decoder_bench.exe"), code, str(settings.decoder_calls),
                     windows_path(programs.exe("BxUpdateHost.exe"))])


def measured(settings, table, where, limits, argv):
    log("decoder%s: one code in its own process and in the caller's, %d fresh runs" %
        (" " + where.rstrip(", ") if where else "", settings.decoder_runs))
    samples = []
    for _ in range(settings.decoder_runs):
        status, out, err = run(argv())
        figures = parse_figures(out)
        if status != 0 or figures is None:
            raise RuntimeError("decoder_bench failed (exit %d): %s" % (status, err))
        samples.append(figures)

    def median(key):
        return statistics.median(f[key] for f in samples)

    runs = settings.decoder_runs
    limit = FIRST_CALL_LIMIT_NS[limits]
    table.row("decoder %sin its own process, first call (its host started, library "
              "loaded, one call), median of %d" % (where, runs),
              human_time(median("process_first_ns")),
              "in the caller's process (library loaded, one call) %s" %
              human_time(median("library_first_ns")),
              median("process_first_ns") / median("library_first_ns"),
              "≤ %s" % human_time(limit).replace(".00 ", " ").replace(".0 ", " "), limit,
              value=median("process_first_ns"))
    table.row("decoder %sin its own process, a later call (one round trip), median of %d runs' "
              "means of %d calls" % (where, runs, settings.decoder_calls),
              human_time(median("process_next_ns")),
              "in the caller's process %s" % human_time(median("library_next_ns")),
              median("process_next_ns") / max(1, median("library_next_ns")))
