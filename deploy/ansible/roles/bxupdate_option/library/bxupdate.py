#!/usr/bin/python
# The role's module: one option update on the host through bxupdate's command line, with
# Ansible's check mode (bxupdate --check) and diff mode (bxupdate --diff); or, with state=show,
# the Code and OPT that the host's settings file holds (bxupdate --show), read without writing.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: bxupdate
short_description: Applies a Brelvix option update to one settings file, or shows what it holds
description:
  - With C(state=update), runs C(bxupdate --carrier CARRIER --settings SETTINGS --json) on the
    host, with C(--check) in check mode, so that nothing is written, and C(--diff) in diff mode.
  - C(changed) is the program's own word (its JSON's C(changed)) on whether the settings file
    was changed, or in check mode would be. A file that already holds the update is not written
    and is reported C(ok).
  - In diff mode the settings file's text before and after is returned as C(diff), with the
    value of the key C(Code) of the section C(Driver) hidden; the option code is what a carrier
    grants, and like the program's log of runs the module never shows it.
  - With C(state=show), runs C(bxupdate --show --settings SETTINGS --json) and returns the
    file's C(Code) and C(OPT) as it holds them; nothing is written and nothing is logged, in
    check mode too.
  - A settings or carrier file that is not a regular file (a FIFO, a device, a folder, or a
    link to one) fails the task before anything reads it, and so does a settings file larger
    than 16 MiB.
# No GitHub account speaks for the project: the form validate-modules takes for that.
author: BxUpdate developers (!UNKNOWN)
options:
  program:
    description: The bxupdate program on the host.
    type: path
    default: /usr/bin/bxupdate
  carrier:
    description:
      - The carrier file (CODE.INI) on the host.
      - Required with C(state=update); not used with C(state=show).
    type: path
  settings:
    description: The settings file, C(.../Drv<type>.ini) for the carrier's driver type.
    type: path
    required: true
  state:
    description:
      - C(update) applies the carrier's option update to the settings file.
      - C(show) only reads the settings file and returns its C(Code) and C(OPT).
    type: str
    choices: [update, show]
    default: update
  backup:
    description:
      - Have bxupdate keep the settings file's old bytes in a backup beside it, named with the
        time, before it changes the file (C(bxupdate --backup)); no backup is made when nothing
        changes, nor in check mode.
      - The backup's name is returned as C(backup_file).
      - A bxupdate that does not know C(--backup) fails the task, writing nothing.
      - Only with C(state=update).
    type: bool
    default: false
attributes:
  check_mode:
    description: Runs C(bxupdate --check), which writes nothing and ends as the update would.
    support: full
  diff_mode:
    description: Returns the settings file's text before and after, its Code hidden.
    support: full
notes:
  - The hosts need bxupdate with C(--json) and C(--show).
"""

EXAMPLES = r"""
- name: Apply the host's option update
  bxupdate:
    carrier: /tmp/bxupdate.x1/CODE.INI
    settings: /srv/brelvix/Programme/Brelvix/DrvK7.ini

- name: The same, keeping the old file in a backup beside it
  bxupdate:
    carrier: /tmp/bxupdate.x1/CODE.INI
    settings: /srv/brelvix/Programme/Brelvix/DrvK7.ini
    backup: true
  register: update

- name: Which option the host's settings file holds, without writing
  bxupdate:
    settings: /srv/brelvix/Programme/Brelvix/DrvK7.ini
    state: show
  register: held
  # The result holds the option code.
  no_log: true

- name: Its option text
  ansible.builtin.debug:
    msg: "{{ held.opt }}"
"""

RETURN = r"""
msg:
  description: What bxupdate said on standard error (the reason of a failure), or its outcome;
    on a failure it names the settings file, the outcome and the exit status too.
  type: str
  returned: always
  sample: /srv/brelvix/DrvK7.ini already holds this option update; nothing written
rc:
  description: bxupdate's exit status, 0 completed (in check mode, would complete), 1 failed,
    2 a usage error (such as an option it does not know); null when the module refused the
    settings or carrier file and did not run bxupdate.
  type: int
  returned: always
  sample: 0
outcome:
  description: C(completed) or C(failed), as bxupdate's JSON says (in check mode, as the update
    would end); empty when bxupdate did not run or gave no JSON.
  type: str
  returned: always
  sample: completed
reason:
  description: Why the update failed (or, for C(state=show), why the file could not be read),
    as bxupdate says it; null when it did not fail.
  type: str
  returned: when bxupdate ran
  sample: /srv/brelvix/DrvK7.ini is not named DrvQ9.ini
stderr:
  description: bxupdate's standard error as it wrote it.
  type: str
  returned: when bxupdate ran
  sample: "BxUpdate: /srv/brelvix/DrvK7.ini already holds this option update; nothing written\n"
diff:
  description: In diff mode, for a settings file that is changed (or in check mode would be),
    its text before and after, with the value of C(Code) in section C(Driver) hidden as
    C(<hidden>) (C(<hidden, changed>) where it differs from the value before).
  type: dict
  returned: in diff mode, when changed and C(state=update)
  contains:
    before:
      description: The file's text before.
      type: str
    after:
      description: The file's text after.
      type: str
    before_header:
      description: The settings file's name.
      type: str
    after_header:
      description: The settings file's name.
      type: str
backup_file:
  description: The backup that bxupdate made of the settings file before changing it; null
    when it made none (nothing changed, a check, or the update failed before it).
  type: str
  returned: when C(backup=true) and C(state=update)
  sample: /srv/brelvix/DrvK7.ini.1734.2025-03-14@09:26:53~
opened:
  description: The file that bxupdate opened for the settings file (a drive path through its
    link).
  type: str
  returned: when bxupdate gave its JSON
  sample: /srv/brelvix/DrvK7.ini
opt:
  description: With C(state=update) the OPT written, or that would be, or that the file already
    held (null for a failure); with C(state=show) the OPT the file holds, null when it has none.
    The option code itself is returned only by C(state=show).
  type: str
  returned: when bxupdate gave its JSON
  sample: K7,ver=203,opt=duplex
driver_type:
  description: The driver type of the carrier's option; null before the carrier was read.
  type: str
  returned: with C(state=update), when bxupdate gave its JSON
  sample: K7
version_tag:
  description: The version tag of the carrier's option; null before the carrier was read.
  type: str
  returned: with C(state=update), when bxupdate gave its JSON
  sample: "203"
partial:
  description: The update failed and left the file with the new Code and the old OPT.
  type: bool
  returned: with C(state=update), when bxupdate gave its JSON
  sample: false
code:
  description: The Code that the settings file holds, null when it has none. This is the
    option code that a carrier grants; register the result with C(no_log) to keep it out of
    the output.
  type: str
  returned: with C(state=show), when bxupdate gave its JSON
decoder:
  description: The decoder library that bxupdate would load, null when there is none.
  type: str
  returned: with C(state=show), when bxupdate gave its JSON
  sample: /usr/local/lib/bxupdate/libVarnok.so
"""

import json
import os
import re
import stat

from ansible.module_utils.basic import AnsibleModule

PREFIX = "BxUpdate: "
HUNK = re.compile(rb"^@@ -(\d+)(?:,(\d+))? \+\d+(?:,\d+)? @@")
# The settings file's Code line: the key in any case, blanks around it, its value, its line end.
CODE_LINE = re.compile(r"^(\s*code\s*=)([^\r\n]*)", re.IGNORECASE)
SECTION_LINE = re.compile(r"^\s*\[([^\]\r\n]*)\]")
HIDDEN = "<hidden>"
HIDDEN_CHANGED = "<hidden, changed>"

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


def program_bytes(text):
    """The bytes that bxupdate's JSON text TEXT stands for: its texts are Windows-1252 bytes made
    UTF-8, the five bytes that code page leaves undefined kept as their C1 code points."""
    out = bytearray()
    for char in text:
        try:
            out += char.encode("cp1252")
        except UnicodeEncodeError:
            if ord(char) > 0xFF:
                return None
            out.append(ord(char))
    return bytes(out)


def driver_codes(text):
    """The values of Code in the section Driver of the settings file's TEXT (names in any case,
    as the profile routines take them)."""
    values = []
    section = None
    for line in text.splitlines():
        header = SECTION_LINE.match(line)
        if header:
            section = header.group(1).strip().lower()
            continue
        code = CODE_LINE.match(line)
        if code and section == "driver":
            values.append(code.group(2))
    return values


def hide_codes(text, known=None):
    """TEXT with the value of each Code in the section Driver replaced: <hidden>, or where KNOWN
    (the values before) is given and holds no such value, <hidden, changed>. Line ends stay."""
    out = []
    section = None
    for line in text.splitlines(True):
        header = SECTION_LINE.match(line)
        if header:
            section = header.group(1).strip().lower()
        else:
            code = CODE_LINE.match(line)
            if code and section == "driver":
                mask = HIDDEN if known is None or code.group(2) in known else HIDDEN_CHANGED
                line = code.group(1) + mask + line[code.end():]
        out.append(line)
    return "".join(out)


def hide_codes_in_diff(diff):
    """A unified diff with the value of every Code line hidden (it shows no sections, so every
    such line counts)."""
    out = []
    for line in diff.splitlines(True):
        if line[:1] in (" ", "-", "+") and not line.startswith(("---", "+++")):
            code = CODE_LINE.match(line[1:])
            if code:
                line = line[:1] + code.group(1) + HIDDEN + line[1 + code.end():]
        out.append(line)
    return "".join(out)


def notes_of(stderr):
    """bxupdate's lines on standard error, without its name in front."""
    return [line[len(PREFIX):] if line.startswith(PREFIX) else line
            for line in stderr.splitlines() if line.strip()]


def run(module, args):
    """bxupdate run with ARGS: its exit status, its JSON object (None when it printed none, as on
    a usage error) and its standard error."""
    # Texts in UTF-8, whatever the host's locale.
    rc, stdout, stderr = module.run_command(args, encoding=None,
                                            environ_update={"LC_ALL": "C.UTF-8"})
    stderr = stderr.decode("utf-8", "replace")
    try:
        report = json.loads(stdout.decode("utf-8").splitlines()[0])
    except (UnicodeDecodeError, ValueError, IndexError):
        report = None
    if not isinstance(report, dict):
        report = None
    return rc, report, stderr


def no_json(module, program, rc, stderr, result):
    """Fails the task for a bxupdate that gave no JSON object."""
    notes = notes_of(stderr)
    if rc == 2 and any(n.startswith("Unknown option") and "'--json'" in n for n in notes):
        why = "%s does not know --json: the hosts need a newer bxupdate" % program
    else:
        why = "%s gave no JSON (exit status %s): %s" % (program, rc, "; ".join(notes) or
                                                        "nothing on standard error")
    module.fail_json(msg=why, **result)


def show(module):
    program = module.params["program"]
    settings = module.params["settings"]
    result = dict(changed=False, rc=None, outcome="")
    try:
        # bxupdate reads the file with the profile routines, which a FIFO or device would hold.
        regular_file(settings, "settings")
    except NotAFile as e:
        module.fail_json(msg=str(e), **result)
    rc, report, stderr = run(module, [program, "--show", "--settings", settings, "--json"])
    result.update(rc=rc, stderr=stderr)
    if report is None:
        no_json(module, program, rc, stderr, result)
    result.update(opened=(report.get("settings") or {}).get("opened"), code=report.get("code"),
                  opt=report.get("opt"), decoder=report.get("decoder"),
                  reason=report.get("reason"))
    if rc != 0:
        result["msg"] = "%s: %s (exit status %d)" % (settings, result["reason"] or
                                                     "; ".join(notes_of(stderr)), rc)
        module.fail_json(**result)
    result["msg"] = "Code %s, OPT %s" % ("present" if result["code"] is not None else "(none)",
                                         result["opt"] if result["opt"] is not None else "(none)")
    module.exit_json(**result)


def update(module):
    program = module.params["program"]
    settings = module.params["settings"]
    carrier = module.params["carrier"]
    backup = module.params["backup"] and not module.check_mode
    args = [program, "--carrier", carrier, "--settings", settings, "--json"]
    if module._diff:
        args.append("--diff")
    if module.check_mode:
        args.append("--check")
    if backup:
        args.append("--backup")

    result = dict(changed=False, rc=None, outcome="")
    if module.params["backup"]:
        result["backup_file"] = None
    try:
        # The carrier is read by bxupdate alone, which a FIFO or device would hold or fill.
        regular_file(carrier, "carrier")
        before = read_bytes(settings)
    except NotAFile as e:
        module.fail_json(msg=str(e), **result)
    rc, report, stderr = run(module, args)
    result.update(rc=rc, stderr=stderr)
    notes = notes_of(stderr)
    if report is None:
        if backup and rc == 2 and any(n.startswith("Unknown option") and "'--backup'" in n
                                      for n in notes):
            module.fail_json(msg="%s does not know --backup, so it cannot keep a backup of %s; "
                             "nothing was written (install a bxupdate that makes backups, or "
                             "leave backup off)" % (program, settings), **result)
        no_json(module, program, rc, stderr, result)

    changed = report.get("changed") is True
    diff = report.get("diff") or ""
    result.update(changed=changed, outcome=report.get("outcome") or "",
                  reason=report.get("reason"),
                  opened=(report.get("settings") or {}).get("opened"), opt=report.get("opt"),
                  driver_type=report.get("driver_type"),
                  version_tag=report.get("version_tag"), partial=report.get("partial") is True)
    if backup:
        result["backup_file"] = report.get("backup")

    if module._diff and changed:
        if not module.check_mode:
            try:
                after = read_bytes(settings)
            except NotAFile as e:
                # Swapped for something else during the run: the run's own result stands.
                after = None
                notes.append(str(e))
        else:
            shown = program_bytes(diff)
            after = apply_diff(before or b"", shown) if shown is not None else None
        before_text = as_text(before)
        result["diff"] = dict(
            before_header=settings, after_header=settings,
            before=hide_codes(before_text),
            after=hide_codes(as_text(after), driver_codes(before_text)) if after is not None
            else hide_codes_in_diff(diff))
    result["msg"] = "; ".join(notes) if notes else result["outcome"]
    if rc != 0:
        result["msg"] = "%s: %s (%s; exit status %d)" % (settings, result["outcome"],
                                                         "; ".join(notes) or result["outcome"],
                                                         rc)
        module.fail_json(**result)
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type="path", default="/usr/bin/bxupdate"),
            carrier=dict(type="path"),
            settings=dict(type="path", required=True),
            state=dict(type="str", choices=["update", "show"], default="update"),
            backup=dict(type="bool", default=False),
        ),
        required_if=[("state", "update", ["carrier"])],
        supports_check_mode=True,
    )
    if module.params["state"] == "show":
        if module.params["backup"]:
            module.fail_json(msg="backup is for state=update: state=show writes nothing")
        show(module)
    else:
        update(module)


if __name__ == "__main__":
    main()
