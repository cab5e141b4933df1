#!/usr/bin/python3
"""Every ELF file under the folders named (the build tree) carries only run path entries that
name a folder by itself: absolute, or from $ORIGIN. An empty entry, ".", or a relative name makes
ld.so search the current folder (or one below it) for the program's libraries and the decoder.
Prints each bad entry; exit status 1 when there is one, 2 when no ELF file was found."""
import os
import subprocess
import sys


def elf_files(top):
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "_CPack_Packages")]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def run_paths(path):
    """The RPATH and RUNPATH entries of PATH, as readelf -d shows them."""
    out = subprocess.run([os.environ.get("READELF", "readelf"), "-d", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    entries = []
    for line in out.splitlines():
        if "(RPATH)" in line or "(RUNPATH)" in line:
            value = line[line.index("[") + 1:line.rindex("]")]
            entries.extend(value.split(":"))
    return entries


def sound(entry):
    return entry.startswith("/") or entry == "$ORIGIN" or entry.startswith("$ORIGIN/")


def main():
    bad = 0
    seen = 0
    for top in sys.argv[1:]:
        for path in elf_files(top):
            seen += 1
            for entry in run_paths(path):
                if not sound(entry):
                    print(f"{path}: run path entry {entry!r}")
                    bad += 1
    print(f"{seen} ELF files, {bad} bad run path entries")
    return 1 if bad else (2 if seen == 0 else 0)


if __name__ == "__main__":
    sys.exit(main())
