"""The Ansible role deploy/ansible run by Debian's ansible-core: against hosts with
ansible_connection=local, and over SSH against a fleet of local accounts.

Each host has a carrier and a settings file of its own. Good hosts hold a carrier for the driver
of their settings file: the first run changes them, a second changes none, and a run with
--check --diff shows each one's change and writes no byte. A host whose settings file belongs to
another driver fails with the program's reason, its file untouched; so does a host whose disk is
full (the one put of Code and OPT fails whole: Code stays as it was). No host keeps its carrier
copy. No output of a run shows a carrier's option code: diffs hide the settings file's Code. A
run with bxupdate_state=show reports each host's OPT and writes nothing; one with
bxupdate_backup=true keeps each changed file's old bytes beside it (skipped while the program
does not know --backup).

The SSH fleet needs root: the test makes an account per host, keys for the run, and an sshd of
its own on a free port, in a mount namespace of its own that holds the full disk, and removes all
of it afterwards. Needs ansible-playbook, sshd (Debian's openssh-server), ssh-keygen, and the
build's bin folder in BX_BIN_DIR, holding bxupdate, its decoder host, the reference decoder
libVarnok.so beside it, and varnok-encode.
"""

import ctypes
import hashlib
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PLAYBOOK = ROOT / "deploy" / "ansible" / "site.yml"
OLD_SETTINGS = b"[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n[Ports]\r\nCom=1\r\n"
SSHD = Path("/usr/sbin/sshd")


def knows_backup(program: Path) -> bool:
    """Whether PROGRAM has the --backup option."""
    done = subprocess.run([program, "--backup"], capture_output=True, text=True, timeout=30)
    return "Unknown option '--backup'" not in done.stderr


def needs_backup():
    if not knows_backup(bin_dir() / "bxupdate"):
        pytest.skip("this build's bxupdate does not know --backup yet")


@dataclass(frozen=True)
class Host:
    name: str
    text: str  # the option text on its carrier
    settings_name: str  # its settings file's name
    reason: str = ""  # a piece of the reason it fails with; "" for a host that is updated
    full_disk: bool = False  # its settings file lies on a disk with no room left

    @property
    def good(self):
        return not self.reason


LOCAL_HOSTS = [
    Host("station-k7", "K7,ver=203,opt=duplex", "DrvK7.ini"),
    Host("station-q9", "Q9,ver=203,opt=duplex", "DrvK7.ini", reason="DrvQ9.ini"),
]
FLEET_HOSTS = [
    Host("k7", "K7,ver=203,opt=duplex", "DrvK7.ini"),
    Host("q9", "Q9,ver=110,opt=tray", "DrvQ9.ini"),
    Host("wrong", "Q9,ver=203,opt=duplex", "DrvK7.ini", reason="is not named DrvQ9.ini"),
    Host("full", "K7,ver=203,opt=duplex", "DrvK7.ini", reason="No space left on device",
         full_disk=True),
]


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


def state(path: Path):
    """A file's checksum and modification time, to tell that no byte was written."""
    return hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mtime_ns


class Run:
    """ansible-playbook's output and what it came to per host."""

    def __init__(self, done):
        self.returncode = done.returncode
        self.output = done.stdout + done.stderr
        self.counts = recap(self.output)

    def changed(self, host):
        return self.counts[host.name]["changed"]

    def failed(self, host):
        return self.counts[host.name]["failed"]

    def fatal(self, host):
        """The line of the host's failure, "" when it did not fail."""
        found = re.search(rf"^fatal: \[{re.escape(host.name)}\]: FAILED! => (.*)$", self.output,
                          re.MULTILINE)
        return found.group(1) if found else ""


class Fleet:
    """Carriers on the control machine, a settings file per host, and ansible-playbook run with an
    inventory of HOSTS, each reached as CONNECTION(host) says."""

    def __init__(self, top: Path, hosts, app: Path):
        self.top = top
        self.hosts = hosts
        self.app = app
        self.carriers = top / "carriers"
        self.control = top / "control"  # ansible's home on the control machine
        self.control.mkdir(mode=0o700)
        for host in hosts:
            (self.carriers / host.name).mkdir(parents=True)
            subprocess.run([bin_dir() / "varnok-encode", "--ini",
                            self.carriers / host.name / "CODE.INI", "--", host.text],
                           check=True, stdout=subprocess.DEVNULL)

    def code(self, host) -> str:
        """The option code on the host's carrier."""
        text = (self.carriers / host.name / "CODE.INI").read_text()
        return re.search(r"^Code=(\S+)", text, re.MULTILINE).group(1)

    def expect_no_code(self, run: "Run"):
        """No carrier's option code anywhere in RUN's output."""
        for host in self.hosts:
            assert self.code(host) not in run.output, f"{host.name}'s option code was shown"

    def settings(self, host) -> Path:
        raise NotImplementedError

    def host_vars(self, host) -> str:
        raise NotImplementedError

    def inventory(self) -> Path:
        lines = ["[stations]"]
        for host in self.hosts:
            lines.append(f"{host.name} {self.host_vars(host)} "
                         f"bxupdate_settings_file={self.settings(host)}")
        lines += [
            "[all:vars]",
            f"bxupdate_program={self.app / 'bxupdate'}",
            f"bxupdate_carriers_dir={self.carriers}",
            "ansible_python_interpreter=/usr/bin/python3",
        ]
        path = self.top / "inventory.ini"
        path.write_text("\n".join(lines) + "\n")
        return path

    def env(self):
        return {
            "PATH": "/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME": str(self.control),
            "LANG": "C.UTF-8",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_LOCAL_TEMP": str(self.control / "local-tmp"),
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
        }

    def play(self, *flags) -> Run:
        done = subprocess.run(["ansible-playbook", "-i", self.inventory(), *flags, PLAYBOOK],
                              env=self.env(), capture_output=True, text=True, timeout=240)
        print(done.stdout + done.stderr)
        return Run(done)

    def expect_updated(self, host):
        text = self.settings(host).read_bytes()
        assert f"OPT={host.text}\r\n".encode() in text, f"{host.name}: {text!r}"
        assert b"Code=OLD" not in text

    def expect_refused(self, run: Run, host):
        assert run.failed(host) == 1 and run.changed(host) == 0, run.counts[host.name]
        assert host.reason in run.fatal(host), f"{host.name}: {run.fatal(host)!r}"
        assert self.settings(host).read_bytes() == OLD_SETTINGS, \
            f"{host.name}: the refused host's file must stay as it was"


class LocalFleet(Fleet):
    def __init__(self, top, hosts):
        super().__init__(top, hosts, bin_dir())
        self.remote_tmp = top / "remote-tmp"
        self.remote_tmp.mkdir()
        for host in hosts:
            self.settings(host).parent.mkdir(parents=True)
            self.settings(host).write_bytes(OLD_SETTINGS)

    def settings(self, host):
        return self.top / host.name / "Programme" / "Brelvix" / host.settings_name

    def host_vars(self, host):
        return "ansible_connection=local"

    def env(self):
        return dict(super().env(), XDG_STATE_HOME=str(self.control / "state"),
                    ANSIBLE_REMOTE_TMP=str(self.remote_tmp),
                    # The role's private folders land here, so that the test can see they go.
                    TMPDIR=str(self.remote_tmp))


def test_local_hosts(tmp_path: Path) -> None:
    fleet = LocalFleet(tmp_path, LOCAL_HOSTS)
    good, refused = LOCAL_HOSTS

    first = fleet.play()
    assert first.returncode != 0, "a failed host must fail the run"
    assert first.changed(good) == 1 and first.failed(good) == 0
    fleet.expect_updated(good)
    fleet.expect_refused(first, refused)

    again = fleet.play()
    assert again.changed(good) == 0 and again.failed(good) == 0, "nothing left to change"
    fleet.expect_refused(again, refused)

    leftovers = list(fleet.remote_tmp.rglob("CODE.INI"))
    assert leftovers == [], f"carrier copies left behind: {leftovers}"


# --- the SSH fleet

def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_mounts():
    """Moves this process into a mount namespace of its own, so that a mount made here (and seen
    by the sshd started from here and its sessions) goes when the process ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        pytest.skip(f"no mount namespace of our own: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


class SshFleet(Fleet):
    """An account a host, reached over SSH at 127.0.0.1 on a port of its own."""

    def __init__(self, top, hosts, cleanups):
        # The accounts reach the program and their homes through this folder.
        top.chmod(0o755)
        app = top / "app"
        app.mkdir()
        # The decoder's host beside the program, where a program outside an installation finds it.
        for name in ("bxupdate", "bxupdate-decoder-host", "libVarnok.so"):
            shutil.copy2(bin_dir() / name, app / name)
        super().__init__(top, hosts, app)
        self.port = free_port()
        self.cleanups = cleanups
        tag = f"bx{os.getpid() % 100000}"
        self.users = {host.name: f"{tag}{host.name}"[:31] for host in hosts}
        self.keys = top / "keys"
        self.keys.mkdir(mode=0o755)
        self.ssh = top / "ssh"
        self.ssh.mkdir(mode=0o700)
        self._keygen(self.ssh / "client")
        self._keygen(self.ssh / "host")
        for host in hosts:
            self._add_account(host)
        self._start_sshd()

    @staticmethod
    def _keygen(path):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bxupdate-fleet",
                        "-f", path], check=True)

    def _add_account(self, host):
        user = self.users[host.name]
        home = self.top / "home" / user
        home.parent.mkdir(exist_ok=True, mode=0o755)
        subprocess.run(["useradd", "--create-home", "--home-dir", home, "--shell", "/bin/sh",
                        "--user-group", user], check=True)
        self.cleanups.append(lambda: self._remove_account(user))
        # No password, but not locked: sshd lets locked accounts in by no key.
        subprocess.run(["usermod", "-p", "*", user], check=True)
        (self.keys / user).write_bytes((self.ssh / "client.pub").read_bytes())
        (self.keys / user).chmod(0o644)
        folder = self.settings(host).parent
        folder.mkdir(parents=True)
        if host.full_disk:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", folder],
                           check=True)
            self.cleanups.append(lambda: subprocess.run(["umount", folder], check=True))
        self.settings(host).write_bytes(OLD_SETTINGS)
        if host.full_disk:
            filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while os.write(filler, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass  # full
            finally:
                os.close(filler)
        entry = pwd.getpwnam(user)
        for path in [*folder.relative_to(home).parents, folder.relative_to(home)]:
            os.chown(home / path, entry.pw_uid, entry.pw_gid)
        os.chown(self.settings(host), entry.pw_uid, entry.pw_gid)

    @staticmethod
    def _remove_account(user):
        for _ in range(50):
            if subprocess.run(["userdel", "--remove", user], capture_output=True).returncode in (
                    0, 6):  # 6: no such user
                return
            time.sleep(0.2)  # its last sessions are still ending
        subprocess.run(["userdel", "--force", "--remove", user], check=False)

    def _start_sshd(self):
        run_dir = Path("/run/sshd")  # sshd's privilege separation folder
        if not run_dir.exists():
            run_dir.mkdir(mode=0o755)
            self.cleanups.append(lambda: run_dir.rmdir())
        config = self.ssh / "sshd_config"
        config.write_text("\n".join([
            f"Port {self.port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {self.ssh / 'host'}",
            f"PidFile {self.ssh / 'sshd.pid'}",
            f"AuthorizedKeysFile {self.keys}/%u",
            # Our folders lie under /tmp, which every user may write.
            "StrictModes no",
            "UsePAM no",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin no",
            "AllowUsers " + " ".join(self.users.values()),
            "Subsystem sftp /usr/lib/openssh/sftp-server",
            "",
        ]))
        self.sshd_log = self.ssh / "sshd.log"
        sshd = subprocess.Popen([SSHD, "-D", "-f", config, "-E", self.sshd_log])
        self.cleanups.append(lambda: (sshd.terminate(), sshd.wait(timeout=10)))
        known = self.ssh / "known_hosts"
        host_key = (self.ssh / "host.pub").read_text().split()
        known.write_text(f"[127.0.0.1]:{self.port} {host_key[0]} {host_key[1]}\n")
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if sshd.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"sshd did not start: {self.sshd_log.read_text()}")
                time.sleep(0.1)

    def home(self, host):
        return self.top / "home" / self.users[host.name]

    def settings(self, host):
        return self.home(host) / "brelvix" / "Programme" / "Brelvix" / host.settings_name

    def log_outcomes(self, host):
        """The outcome field of each line in the host's log of runs."""
        log = self.home(host) / ".local" / "state" / "bxupdate" / "bxupdate.log"
        return [line.split("\t")[2] for line in log.read_text().splitlines()] \
            if log.exists() else []

    def host_vars(self, host):
        return (f"ansible_host=127.0.0.1 ansible_port={self.port} "
                f"ansible_user={self.users[host.name]}")

    def env(self):
        return dict(
            super().env(),
            ANSIBLE_PRIVATE_KEY_FILE=str(self.ssh / "client"),
            # Keys made for the run, the host's key known; no connection outlives the run.
            ANSIBLE_SSH_ARGS=f"-o UserKnownHostsFile={self.ssh / 'known_hosts'} "
                             "-o StrictHostKeyChecking=yes -o ControlMaster=no",
            ANSIBLE_PIPELINING="1",
            ANSIBLE_TIMEOUT="30")

    def carrier_copies(self):
        """The role's private folders on the hosts that are still there."""
        uids = {pwd.getpwnam(user).pw_uid for user in self.users.values()}
        return [p for p in Path(tempfile.gettempdir()).glob("bxupdate.*")
                if p.stat().st_uid in uids]


@pytest.fixture
def ssh_fleet(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("the SSH fleet makes accounts and starts sshd: it needs root")
    if not SSHD.exists():
        pytest.fail(f"no {SSHD}: install openssh-server (scripts/bootstrap)")
    private_mounts()
    cleanups = []
    top = Path(tempfile.mkdtemp(prefix="bxupdate-fleet."))
    try:
        yield SshFleet(top, FLEET_HOSTS, cleanups)
    finally:
        for cleanup in reversed(cleanups):
            cleanup()
        shutil.rmtree(top)


def test_ssh_fleet(ssh_fleet: SshFleet) -> None:
    fleet = ssh_fleet
    good = [h for h in fleet.hosts if h.good]
    refused = [h for h in fleet.hosts if not h.good]
    assert len(good) >= 2

    # A preview: each good host's change shown, and no byte written anywhere.
    before = {h.name: state(fleet.settings(h)) for h in fleet.hosts}
    preview = fleet.play("--check", "--diff")
    for host in good:
        assert preview.changed(host) == 1 and preview.failed(host) == 0, preview.counts
        settings = fleet.settings(host)
        assert f"--- before: {settings}\n+++ after: {settings}\n" in preview.output
        shown = preview.output.split(f"+++ after: {settings}\n", 1)[1]
        # The option code is hidden on both sides, its change still seen.
        assert re.match(rf"@@ .*\n [^\n]*\n-Code=<hidden>\r?\n-OPT=K7,ver=100\r?\n"
                        rf"\+Code=<hidden, changed>\r?\n\+OPT={re.escape(host.text)}\r?\n",
                        shown), shown[:400]
    fleet.expect_no_code(preview)
    wrong = next(h for h in refused if not h.full_disk)
    assert preview.failed(wrong) == 1 and wrong.reason in preview.fatal(wrong)
    assert {h.name: state(fleet.settings(h)) for h in fleet.hosts} == before, \
        "--check wrote to a settings file"
    assert all(fleet.log_outcomes(h) == [] for h in fleet.hosts), "a check is not logged"

    # The rollout: every good host changed, each refused one failed with its reason. Its diffs
    # and its results (-v) show no option code.
    first = fleet.play("--diff", "-v")
    fleet.expect_no_code(first)
    for host in good:
        shown = first.output.split(f"+++ after: {fleet.settings(host)}\n", 1)[1]
        assert "\n+Code=<hidden, changed>" in shown[:400], shown[:400]
    assert first.returncode != 0, "a failed host must fail the run"
    for host in good:
        assert first.changed(host) == 1 and first.failed(host) == 0, first.counts
        fleet.expect_updated(host)
        assert fleet.log_outcomes(host) == ["completed"]
    for host in refused:
        fleet.expect_refused(first, host)
        assert fleet.log_outcomes(host) == ["failed"]

    # Once more: nothing left to change, nothing written.
    updated = {h.name: state(fleet.settings(h)) for h in good}
    again = fleet.play()
    for host in good:
        assert again.changed(host) == 0 and again.failed(host) == 0, again.counts
        assert fleet.log_outcomes(host) == ["completed", "unchanged"]
    assert {h.name: state(fleet.settings(h)) for h in good} == updated
    for host in refused:
        fleet.expect_refused(again, host)

    # What each host holds, read without writing or logging; the code is not printed.
    everything = {h.name: state(fleet.settings(h)) for h in fleet.hosts}
    shown = fleet.play("-e", "bxupdate_state=show")
    assert shown.returncode == 0, shown.output[-2000:]
    for host in fleet.hosts:
        assert shown.changed(host) == 0 and shown.failed(host) == 0, shown.counts
        opt = host.text if host.good else "K7,ver=100"
        assert f"{fleet.settings(host)}: OPT {opt}, Code present" in shown.output
    fleet.expect_no_code(shown)
    assert {h.name: state(fleet.settings(h)) for h in fleet.hosts} == everything
    assert fleet.log_outcomes(good[0]) == ["completed", "unchanged"], "a show is not logged"

    assert fleet.carrier_copies() == [], "carrier copies left behind"


def test_ssh_fleet_backup(ssh_fleet: SshFleet) -> None:
    needs_backup()
    fleet = ssh_fleet
    folders = {h.name: set(fleet.settings(h).parent.iterdir()) for h in fleet.hosts}

    first = fleet.play("-e", "bxupdate_backup=true")
    fleet.expect_no_code(first)
    for host in fleet.hosts:
        added = set(fleet.settings(host).parent.iterdir()) - folders[host.name]
        if not host.good:
            fleet.expect_refused(first, host)
            assert added == set(), f"{host.name}: a refused update makes no backup"
            continue
        assert first.changed(host) == 1, first.counts
        fleet.expect_updated(host)
        assert len(added) == 1, f"{host.name}: {added}"
        backup = added.pop()
        assert backup.read_bytes() == OLD_SETTINGS, "the backup holds the old bytes"
        assert f"old file kept as {backup}" in first.output
        folders[host.name].add(backup)

    again = fleet.play("-e", "bxupdate_backup=true")
    for host in fleet.hosts:
        assert set(fleet.settings(host).parent.iterdir()) == folders[host.name], \
            f"{host.name}: nothing changed, so no backup"
    assert "old file kept as" not in again.output


# --- the module alone, on files that are no settings or carrier file

MODULE = PLAYBOOK.parent / "roles" / "bxupdate_option" / "library" / "bxupdate.py"


def module_result(tmp_path: Path, **params):
    """What the role's module returns, run as Ansible runs it with PARAMS."""
    args = tmp_path / "args.json"
    args.write_text(json.dumps({"ANSIBLE_MODULE_ARGS": {k: str(v) if isinstance(v, Path) else v
                                                        for k, v in params.items()}}))
    done = subprocess.run(["/usr/bin/python3", MODULE, args], capture_output=True, text=True,
                          timeout=30, env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                                           "XDG_STATE_HOME": str(tmp_path / "state")})
    return json.loads(done.stdout)


def fake_program(tmp_path: Path, script: str) -> Path:
    program = tmp_path / "bxupdate"
    program.write_text("#!/bin/sh\n" + script)
    program.chmod(0o755)
    return program


def run_module(tmp_path: Path, carrier: Path, settings: Path):
    """The role's module run with a program that only notes that it ran; what it returned, and
    whether the program ran."""
    ran = tmp_path / "program-ran"
    program = fake_program(tmp_path, f"touch {ran}\nexit 1\n")
    result = module_result(tmp_path, program=program, carrier=carrier, settings=settings)
    return result, ran.exists()


@pytest.mark.parametrize("which", ["settings", "carrier"])
@pytest.mark.parametrize("kind,reason", [
    ("fifo", "is a FIFO"),
    ("dev_zero_link", "is a device (through a link)"),
    ("folder", "is a folder"),
])
def test_module_refuses_what_is_no_regular_file(tmp_path: Path, which, kind, reason) -> None:
    carrier = tmp_path / "CODE.INI"
    carrier.write_bytes(b"[Driver]\r\nCode=K7,ver=203,opt=1\r\n")
    settings = tmp_path / "DrvK7.ini"
    settings.write_bytes(OLD_SETTINGS)
    odd = carrier if which == "carrier" else settings
    odd.unlink()
    if kind == "fifo":
        os.mkfifo(odd)  # nobody writes to it: a read would wait for ever
    elif kind == "dev_zero_link":
        odd.symlink_to("/dev/zero")  # a read would fill the memory
    else:
        odd.mkdir()
    # A read of it would not end (a FIFO) or not fit (/dev/zero): the run ending at all shows
    # that it was refused unread.
    result, ran = run_module(tmp_path, carrier, settings)
    assert result.get("failed") is True and result.get("changed") is False, result
    assert f"the {which} file {odd} {reason}, not a regular file" in result["msg"], result
    assert not ran, "bxupdate ran on it"


def test_module_refuses_a_settings_file_past_its_bound(tmp_path: Path) -> None:
    carrier = tmp_path / "CODE.INI"
    carrier.write_bytes(b"[Driver]\r\nCode=K7,ver=203,opt=1\r\n")
    settings = tmp_path / "DrvK7.ini"
    with open(settings, "wb") as f:
        f.write(OLD_SETTINGS)
        f.truncate(16 * 1024 * 1024 + 1)  # a hole: no disk and no time
    result, ran = run_module(tmp_path, carrier, settings)
    assert result.get("failed") is True and "is larger than 16 MiB" in result["msg"], result
    assert not ran


def test_module_without_backup_says_so(tmp_path: Path) -> None:
    """A bxupdate that does not know --backup: the task fails saying so, the file untouched."""
    carrier = tmp_path / "CODE.INI"
    carrier.write_bytes(b"[Driver]\r\nCode=K7,ver=203,opt=1\r\n")
    settings = tmp_path / "DrvK7.ini"
    settings.write_bytes(OLD_SETTINGS)
    program = fake_program(tmp_path, "echo \"BxUpdate: Unknown option '--backup'. Usage: ...\""
                                     " >&2\nexit 2\n")
    result = module_result(tmp_path, program=program, carrier=carrier, settings=settings,
                           backup=True)
    assert result.get("failed") is True and result["changed"] is False, result
    assert f"{program} does not know --backup" in result["msg"], result
    assert result["backup_file"] is None and result["rc"] == 2
    assert settings.read_bytes() == OLD_SETTINGS


@pytest.mark.parametrize("content,code,opt", [
    (OLD_SETTINGS, "OLD", "K7,ver=100"),
    (b"[Ports]\r\nCom=1\r\n", None, None),
])
def test_module_shows_what_the_file_holds(tmp_path: Path, content, code, opt) -> None:
    settings = tmp_path / "DrvK7.ini"
    settings.write_bytes(content)
    result = module_result(tmp_path, program=bin_dir() / "bxupdate", settings=settings,
                           state="show")
    assert result.get("failed") is not True and result["changed"] is False, result
    assert (result["code"], result["opt"], result["opened"]) == (code, opt, str(settings))
    assert settings.read_bytes() == content
    assert not (tmp_path / "state").exists(), "a show is not logged"


def test_module_show_of_a_missing_file_fails(tmp_path: Path) -> None:
    settings = tmp_path / "DrvK7.ini"
    result = module_result(tmp_path, program=bin_dir() / "bxupdate", settings=settings,
                           state="show")
    assert result.get("failed") is True and "does not exist" in result["msg"], result
    assert not settings.exists()


def load_module():
    module = types.ModuleType("bxupdate_module")
    module.__file__ = str(MODULE)
    exec(compile(MODULE.read_text(), MODULE, "exec"), module.__dict__)
    return module


@pytest.mark.parametrize("before,after,shown", [
    # The code in [Driver] hidden; a new value marked as changed, an unchanged one not.
    ("[Driver]\r\nCode=OLD\r\n", "[Driver]\r\nCode=NEW\r\n",
     "[Driver]\r\nCode=<hidden, changed>\r\n"),
    ("[Driver]\r\nCode=SAME\r\nOPT=a\r\n", "[Driver]\r\nCode=SAME\r\nOPT=b\r\n",
     "[Driver]\r\nCode=<hidden>\r\nOPT=b\r\n"),
    # Names in any case and blanks around the key, as the profile routines read them.
    ("", " [driver] \n  code = NEW\n", " [driver] \n  code =<hidden, changed>\n"),
    # Another section's Code, and a key that only starts with Code, are no option code.
    ("", "[Ports]\nCode=7\n[Driver]\nCodes=1\n", "[Ports]\nCode=7\n[Driver]\nCodes=1\n"),
])
def test_diff_hides_the_option_code(before, after, shown) -> None:
    module = load_module()
    assert module.hide_codes(after, module.driver_codes(before)) == shown
    assert "OLD" not in module.hide_codes(before)
