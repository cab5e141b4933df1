"""The Ansible role deploy/ansible run against two local hosts, each with folders of its own.

station-k7 holds a carrier for driver K7 and the settings file DrvK7.ini: its update completes
(changed). station-q9 holds a carrier for driver Q9 but its settings file is DrvK7.ini: the
program refuses to write one driver's option into another driver's file, the host fails with
that reason, and its file stays as it was. Neither host keeps its carrier copy.

Needs ansible-playbook (Debian's ansible-core) and the build's bin folder in BX_BIN_DIR, holding
bxupdate, the reference decoder libVarnok.so beside it, and varnok-encode.
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PLAYBOOK = ROOT / "deploy" / "ansible" / "site.yml"
OLD_SETTINGS = b"[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n[Ports]\r\nCom=1\r\n"

HOSTS = {
    # host: (option text on its carrier, settings file name, update completes)
    "station-k7": ("K7,ver=203,opt=duplex", "DrvK7.ini", True),
    "station-q9": ("Q9,ver=203,opt=duplex", "DrvK7.ini", False),
}


def bin_dir() -> Path:
    value = os.environ.get("BX_BIN_DIR")
    if not value:
        pytest.fail("BX_BIN_DIR is not set: the build's bin folder")
    return Path(value)


def recap(output: str) -> dict:
    """The PLAY RECAP's counters per host."""
    counts = {}
    for host, fields in re.findall(r"^(\S+)\s+:\s+(ok=.*)$", output, re.MULTILINE):
        counts[host] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", fields)}
    return counts


def test_one_host_updated_the_other_refused(tmp_path: Path) -> None:
    bins = bin_dir()
    carriers = tmp_path / "carriers"
    inventory = ["[stations]"]
    for host, (text, settings_name, _) in HOSTS.items():
        (carriers / host).mkdir(parents=True)
        subprocess.run(
            [bins / "varnok-encode", "--ini", carriers / host / "CODE.INI", "--", text],
            check=True, stdout=subprocess.DEVNULL)
        brelvix = tmp_path / host / "Programme" / "Brelvix"
        brelvix.mkdir(parents=True)
        (brelvix / settings_name).write_bytes(OLD_SETTINGS)
        inventory.append(f"{host} ansible_connection=local "
                         f"bxupdate_settings_file={brelvix / settings_name}")
    inventory += [
        "[all:vars]",
        f"bxupdate_program={bins / 'bxupdate'}",
        f"bxupdate_carriers_dir={carriers}",
        "ansible_python_interpreter=/usr/bin/python3",
    ]
    (tmp_path / "inventory.ini").write_text("\n".join(inventory) + "\n")

    home = tmp_path / "home"
    remote_tmp = tmp_path / "remote-tmp"
    home.mkdir()
    remote_tmp.mkdir()
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),
        "XDG_STATE_HOME": str(home / "state"),
        "LANG": "C.UTF-8",
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_FORCE_COLOR": "0",
        "ANSIBLE_HOST_KEY_CHECKING": "0",
        "ANSIBLE_LOCAL_TEMP": str(tmp_path / "local-tmp"),
        "ANSIBLE_REMOTE_TMP": str(remote_tmp),
        # The role's private folders land here, so that the test can see they are gone.
        "TMPDIR": str(remote_tmp),
    }
    run = subprocess.run(
        ["ansible-playbook", "-i", tmp_path / "inventory.ini", PLAYBOOK],
        env=env, capture_output=True, text=True, timeout=300)
    output = run.stdout + run.stderr
    print(output)

    assert run.returncode != 0, "a failed host must fail the run"
    counts = recap(output)
    assert counts["station-k7"]["changed"] == 1 and counts["station-k7"]["failed"] == 0
    assert counts["station-q9"]["failed"] == 1 and counts["station-q9"]["changed"] == 0

    k7 = (tmp_path / "station-k7" / "Programme" / "Brelvix" / "DrvK7.ini").read_bytes()
    assert b"OPT=K7,ver=203,opt=duplex\r\n" in k7
    assert b"Code=OLD" not in k7
    q9 = (tmp_path / "station-q9" / "Programme" / "Brelvix" / "DrvK7.ini").read_bytes()
    assert q9 == OLD_SETTINGS, "the refused host's file must stay as it was"
    # The reason reaches the technician: the name the file would need.
    assert "DrvQ9.ini" in output

    leftovers = [p for p in remote_tmp.rglob("CODE.INI")]
    assert leftovers == [], f"carrier copies left behind: {leftovers}"
