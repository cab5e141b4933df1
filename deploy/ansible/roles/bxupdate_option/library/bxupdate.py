#!/usr/bin/python
# The role's module: one option update on the host through bxupdate's command line, with
# Ansible's check mode (bxupdate --check) and diff mode (bxupdate --diff).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: bxupdate
short_description: Applies a Brelvix option update to one settings file
description:
  - Runs C(bxupdate --carrier CARRIER --settings SETTINGS --diff) on the host, and with
    C(--check) in check mode, so that nothing is written.
  - C(changed) says whether the settings file's bytes changed (in check mode, would change). A
    file that already holds the update is not written and is reported C(ok).
  - In diff mode the settings file's text before and after is returned as C(diff).
  - A settings or carrier file that is not a regular file (a FIFO, a device, a folder, or a
    link to one) fails the task before anything reads it, and so does a settings file larger
    than 16 MiB.
options:
  program:
    description: The bxupdate program on the host.
    type: path
    default: /usr/bin/bxupdate
  carrier:
    description: The carrier file (CODE.INI) on the host.
    type: path
    required: true
  settings:
    description: The settings file to update, C(.../Drv<type>.ini) for the carrier's driver type.
    type: path
    required: true
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
"""

RETURN = r"""
msg:
  description: What bxupdate said on standard error (the reason of a failure), or its outcome line.
  type: str
  returned: always
rc:
  description: bxupdate's exit status, 0 completed (in check mode, would complete), 1 failed;
    none when the module refused the settings or carrier file and did not run bxupdate.
  type: int
  returned: always
outcome:
  description: bxupdate's outcome line, "Option Update completed!" or the failure line.
  type: str
  returned: always
"""

import os
import re
import stat

from ansible.module_utils.basic import AnsibleModule

PREFIX = "BxUpdate: "
HUNK = re.compile(rb"^@@ -(\d+)(?:,(\d+))? \+\d+(?:,\d+)? @@")


# The most of a settings file that the module reads, and so the largest it updates. A driver's
# settings file is a few KiB; the bound keeps a runaway file from filling the host's memory twice
# over (the module holds it before and after, and bxupdate's diff of it).
MAX_SETTINGS_BYTES = 16 * 1024 * 1024


class NotAFile(Exception):
    """A settings or carrier file that the module will not read or pass on: the reason."""


def regular_file(path, what):
    """The stat of PATH, which must be a regular file (a link counts as what it leads to); None
    when there is nothing at PATH. NotAFile for a FIFO, a device, a folder, a socket."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise NotAFile("the %s file %s cannot be looked at: %s" % (what, path, e.strerror))
    if not stat.S_ISREG(st.st_mode):
        kind = ("a FIFO" if stat.S_ISFIFO(st.st_mode) else
                "a folder" if stat.S_ISDIR(st.st_mode) else
                "a device" if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else
                "a socket" if stat.S_ISSOCK(st.st_mode) else "no regular file")
        leads = " (through a link)" if os.path.islink(path) else ""
        raise NotAFile("the %s file %s is %s%s, not a regular file; nothing read"
                       % (what, path, kind, leads))
    return st


def read_bytes(path, what="settings"):
    """The bytes of the regular file PATH, or None when there is none. NotAFile for anything else
    in its place (checked again on what was opened, without waiting for a FIFO's writer), and for
    a file larger than MAX_SETTINGS_BYTES."""
    if regular_file(path, what) is None:
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise NotAFile("the %s file %s cannot be read: %s" % (what, path, e.strerror))
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise NotAFile("the %s file %s is no longer a regular file; nothing read"
                           % (what, path))
        data = f.read(MAX_SETTINGS_BYTES + 1)
    if len(data) > MAX_SETTINGS_BYTES:
        raise NotAFile("the %s file %s is larger than %d MiB; nothing read"
                       % (what, path, MAX_SETTINGS_BYTES // (1024 * 1024)))
    return data


def apply_diff(before, diff):
    """The text that the unified diff DIFF (as bxupdate --diff prints it) makes of BEFORE; None
    when it does not fit, as when another program changed the file meanwhile."""
    old = before.splitlines(True)
    lines = diff.splitlines(True)[2:]  # after the "---" and "+++" lines
    out = []
    used = 0
    last_kind = b""
    for line in lines:
        hunk = HUNK.match(line)
        if hunk:
            first, count = int(hunk.group(1)), hunk.group(2)
            start = first if count == b"0" else first - 1
            if start < used or start > len(old):
                return None
            out.extend(old[used:start])
            used = start
        elif line.startswith(b"\\"):
            # "\ No newline at end of file": the line before ends without one.
            if out and out[-1].endswith(b"\n") and last_kind in (b" ", b"+"):
                out[-1] = out[-1][:-1]
        else:
            last_kind, text = line[:1], line[1:]
            if last_kind in (b" ", b"-"):
                if used >= len(old) or old[used].rstrip(b"\n") != text.rstrip(b"\n"):
                    return None
                used += 1
            if last_kind in (b" ", b"+"):
                out.append(text)
    out.extend(old[used:])
    return b"".join(out)


def as_text(data):
    """Settings files are in code page 1252 or UTF-8; shown as text either way."""
    if data is None:
        return ""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", "replace")


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type="path", default="/usr/bin/bxupdate"),
            carrier=dict(type="path", required=True),
            settings=dict(type="path", required=True),
        ),
        supports_check_mode=True,
    )
    program = module.params["program"]
    settings = module.params["settings"]
    args = [program, "--carrier", module.params["carrier"], "--settings", settings, "--diff"]
    if module.check_mode:
        args.append("--check")

    try:
        # The carrier is read by bxupdate alone, which a FIFO or device would hold or fill.
        regular_file(module.params["carrier"], "carrier")
        before = read_bytes(settings)
    except NotAFile as e:
        module.fail_json(changed=False, rc=None, outcome="", msg=str(e))
    # The outcome line's "ö" in UTF-8, whatever the host's locale.
    rc, stdout, stderr = module.run_command(args, encoding=None,
                                            environ_update={"LC_ALL": "C.UTF-8"})
    outcome, _, diff = stdout.partition(b"\n")
    outcome = outcome.decode("utf-8", "replace").rstrip("\r")
    notes = [line[len(PREFIX):] if line.startswith(PREFIX) else line
             for line in stderr.decode("utf-8", "replace").splitlines() if line.strip()]

    if not module.check_mode:
        try:
            after = read_bytes(settings)
        except NotAFile as e:
            # Swapped for something else during the run: the run's own result stands.
            after = None
            notes.append(str(e))
        changed = after != before
    elif diff:
        after = apply_diff(before or b"", diff)
        changed = True
    else:
        after = before
        # Where bxupdate cannot show the file's bytes it says so; it would write all the same.
        changed = rc == 0 and any(n.startswith("--check: ") for n in notes)

    result = dict(changed=changed, rc=rc, outcome=outcome,
                  msg="; ".join(notes) if notes else outcome,
                  stderr=stderr.decode("utf-8", "replace"))
    if module._diff and changed:
        result["diff"] = dict(before_header=settings, after_header=settings,
                              before=as_text(before),
                              after=as_text(after) if after is not None else
                              diff.decode("utf-8", "replace"))
    if rc != 0:
        result["msg"] = "%s: %s (%s; exit status %d)" % (settings, outcome, result["msg"], rc)
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
