"""The write contract of the profile routines, as one table of cases: each row names a fault, the
write path and the file, and is run through the put probe against the Linux build and against the
Windows build under Wine (write_contract.py), unless the row says why one of them cannot meet it.

What must hold after every run, whatever the row's fault:
  - the settings file is byte for byte the old text or the new one (a put that returned 0 left the
    old one, a put that returned nonzero the new one; the only exception is a failed flush after
    the new file was renamed into place, which must leave the new text and return 0);
  - no key is lost and the file holds nothing that no put wrote;
  - at most one temporary file stays beside it after a kill, none after a put that ended, and the
    next put removes what a kill left (temporaries, lock files), so that kills cannot fill a disk;
  - a file that is no regular file (a FIFO, a device, a DOS device name) is refused at once and
    left as it is.

Fields of a row:
  name      the test's name: write_contract.<platform>.<name>
  fault     kill_spread      SIGKILL after delays spread over the put's length
            kill_each_call   SIGKILL before each disk call of the put in turn (the fault library)
            kills_fill_disk  puts killed once their temporary is written whole, one after another
                             on a small disk
            writers          N puts of different keys released at the same moment, round after
                             round
            full_disk        a small tmpfs (or ext2 image) left with 0..6 free pages
            failed_calls     each disk call of the put failed in turn with `error`
            special_files    the put aimed at files that are no regular files (`names`)
  path      replace (the file exists and is replaced), in_place (it has a second link, so it is
            rewritten where it is), new (no file before the put), in_place_folder (a folder the
            writer may not write: Linux only, root drops to nobody)
  size      the old file's size in bytes (sizes of the killed files avoid page boundaries: a kill
            can cut a write that crosses one)
  keys      "code" (the update's Code) or "code_and_opt" (Code and OPT as one put)
  medium    "" (the scratch disk), "ext2" (an ext2 image on a loop device), "no_keep_size"
            (fallocate as ext2 has it, through the fault library), "no_flock:ENOLCK" or
            "no_flock:EOPNOTSUPP" (a file system without flock, through the fault library)
  only      the one platform that can run the row, and why, as ("linux", "reason")
"""

from dataclasses import dataclass, field

PAGE = 4096
KILL_FILE = (1 << 20) - 100
KILL_FILE_SANITIZED = (64 << 10) - 100
SMALL_FILE = 64 << 10
DISK_FILE = 3 * PAGE - 10  # ends just short of a page: the longer Code takes it over
LARGE_FILE = 4 << 20
LARGE_FILE_SANITIZED = 256 << 10
PLATFORMS = ("linux", "windows")


@dataclass(frozen=True)
class Row:
    name: str
    fault: str
    path: str = "replace"
    size: int = SMALL_FILE
    keys: str = "code"
    medium: str = ""
    old_code: str = "K7-0001"
    new_code: str = "K7-0042-1234"
    writers: int = 0
    rounds: dict = field(default_factory=dict)  # writers: rounds by platform
    all_succeed: bool = True  # writers: every put must return nonzero
    prefixes: int = 1  # writers under Wine: from this many prefixes
    error: str = ""  # failed_calls: ENOSPC or EIO
    names: tuple = ()  # special_files: (what, how it is made or named)
    only: tuple = ()  # (platform, why the other cannot run it)

    def runs_on(self, platform):
        return not self.only or self.only[0] == platform


NO_FLOCK = ("linux", "the fault library fails flock in the writer's process; Wine's locks are "
            "its server's, which the library does not reach")
NO_KEEP_SIZE = ("linux", "only the POSIX file layer reserves room with FALLOC_FL_KEEP_SIZE")
EXT2 = ("linux", "an ext2 image is the POSIX file layer's case of a reservation that grows the "
        "file")
READ_ONLY_FOLDER = ("linux", "Wine grants a Unix user's folder rights as the Unix modes give "
                    "them to the server; the Windows build's in-place path is taken through a "
                    "second link")
TWO_PREFIXES = ("windows", "two Wine servers that know nothing of each other's locks but the "
                "system's")
DOS_DEVICES = ("windows", "DOS device names exist only for Windows programs")
OPT = "K7,ver=203,opt=ABCDEFGH"
LONG_CODE = "K7-0042-1234-5678-9012-3456-7"

ROWS = [
    # Kills at moments spread over the put, of a file of about 1 MiB.
    Row("kill_spread.replace", "kill_spread", size=KILL_FILE),
    Row("kill_spread.in_place", "kill_spread", path="in_place", size=KILL_FILE),

    # A kill before each disk call of the put.
    Row("kill_each_call.replace_grows", "kill_each_call"),
    Row("kill_each_call.replace_shrinks", "kill_each_call", old_code="K7-0042-1234",
        new_code="K7-0001"),
    Row("kill_each_call.new_file", "kill_each_call", path="new"),
    Row("kill_each_call.replace_code_and_opt", "kill_each_call", keys="code_and_opt"),
    Row("kill_each_call.new_file_code_and_opt", "kill_each_call", path="new",
        keys="code_and_opt"),
    Row("kill_each_call.in_place_same_length", "kill_each_call", path="in_place",
        new_code="K7-0002"),
    Row("kill_each_call.in_place_grows", "kill_each_call", path="in_place"),
    Row("kill_each_call.in_place_code_and_opt", "kill_each_call", path="in_place",
        keys="code_and_opt"),
    Row("kill_each_call.in_place_folder_grows", "kill_each_call", path="in_place_folder",
        only=READ_ONLY_FOLDER),
    Row("kill_each_call.in_place_grows_ext2", "kill_each_call", path="in_place", medium="ext2",
        only=EXT2),
    Row("kill_each_call.replace_grows_ext2", "kill_each_call", medium="ext2", only=EXT2),
    Row("kill_each_call.in_place_grows_no_keep_size", "kill_each_call", path="in_place",
        medium="no_keep_size", only=NO_KEEP_SIZE),
    Row("kill_each_call.replace_no_flock", "kill_each_call", medium="no_flock:ENOLCK",
        only=NO_FLOCK),
    Row("kill_each_call.new_file_no_flock", "kill_each_call", path="new",
        medium="no_flock:ENOLCK", only=NO_FLOCK),

    # Killed puts one after another on an 8 MiB disk must not fill it with temporaries.
    Row("kills_fill_disk.replace", "kills_fill_disk", size=(1 << 20) - 100),

    # Writers at the same moment.
    Row("writers.two_make_the_file", "writers", path="new", writers=2,
        rounds={"linux": 100, "windows": 40}),
    Row("writers.eight_make_the_file", "writers", path="new", writers=8,
        rounds={"linux": 30, "windows": 15}),
    Row("writers.two_replace_small", "writers", size=1024, writers=2,
        rounds={"linux": 100, "windows": 40}),
    Row("writers.eight_replace_small", "writers", size=1024, writers=8,
        rounds={"linux": 30, "windows": 15}),
    Row("writers.two_in_place_small", "writers", path="in_place", size=1024, writers=2,
        rounds={"linux": 100, "windows": 40}),
    Row("writers.eight_in_place_small", "writers", path="in_place", size=1024, writers=8,
        rounds={"linux": 30, "windows": 15}),
    Row("writers.two_in_place_folder_small", "writers", path="in_place_folder", size=1024,
        writers=2, rounds={"linux": 100}, only=READ_ONLY_FOLDER),
    # On large files eight puts in a row on a busy machine may outlast a put's wait: a put may
    # give up (0), but no key may be lost.
    Row("writers.two_replace_large", "writers", size=LARGE_FILE, writers=2,
        rounds={"linux": 6, "windows": 4}, all_succeed=False),
    Row("writers.eight_replace_large", "writers", size=LARGE_FILE, writers=8,
        rounds={"linux": 3, "windows": 2}, all_succeed=False),
    Row("writers.two_in_place_large", "writers", path="in_place", size=LARGE_FILE, writers=2,
        rounds={"linux": 6, "windows": 4}, all_succeed=False),
    Row("writers.eight_in_place_large", "writers", path="in_place", size=LARGE_FILE, writers=8,
        rounds={"linux": 3, "windows": 2}, all_succeed=False),
    Row("writers.two_replace_small_two_prefixes", "writers", size=1024, writers=2,
        rounds={"windows": 40}, prefixes=2, only=TWO_PREFIXES),
    Row("writers.two_in_place_small_two_prefixes", "writers", path="in_place", size=1024,
        writers=2, rounds={"windows": 40}, prefixes=2, only=TWO_PREFIXES),
    Row("writers.two_make_the_file_no_flock", "writers", path="new", writers=2,
        rounds={"linux": 100}, medium="no_flock:ENOLCK", only=NO_FLOCK),
    Row("writers.eight_make_the_file_no_flock", "writers", path="new", writers=8,
        rounds={"linux": 30}, medium="no_flock:EOPNOTSUPP", only=NO_FLOCK),
    Row("writers.two_replace_small_no_flock", "writers", size=1024, writers=2,
        rounds={"linux": 100}, medium="no_flock:EOPNOTSUPP", only=NO_FLOCK),
    Row("writers.eight_replace_small_no_flock", "writers", size=1024, writers=8,
        rounds={"linux": 30}, medium="no_flock:ENOLCK", only=NO_FLOCK),

    # A real full disk.
    Row("full_disk.replace", "full_disk", size=DISK_FILE, new_code=LONG_CODE),
    Row("full_disk.in_place", "full_disk", path="in_place", size=DISK_FILE, new_code=LONG_CODE),
    Row("full_disk.new_file", "full_disk", path="new", new_code=LONG_CODE),
    Row("full_disk.replace_code_and_opt", "full_disk", size=DISK_FILE, new_code=LONG_CODE,
        keys="code_and_opt"),
    Row("full_disk.in_place_code_and_opt", "full_disk", path="in_place", size=DISK_FILE,
        new_code=LONG_CODE, keys="code_and_opt"),
    Row("full_disk.new_file_code_and_opt", "full_disk", path="new", new_code=LONG_CODE,
        keys="code_and_opt"),
    Row("full_disk.in_place_ext2", "full_disk", path="in_place", size=DISK_FILE,
        new_code=LONG_CODE, medium="ext2", only=EXT2),
    Row("full_disk.replace_ext2", "full_disk", size=DISK_FILE, new_code=LONG_CODE,
        medium="ext2", only=EXT2),

    # Each disk call failed in turn.
    *[Row(f"failed_calls.{what}_{error.lower()}", "failed_calls", path=path, size=DISK_FILE,
          new_code=LONG_CODE, keys=keys, error=error)
      for what, path, keys in (("replace", "replace", "code"), ("in_place", "in_place", "code"),
                               ("replace_code_and_opt", "replace", "code_and_opt"),
                               ("in_place_code_and_opt", "in_place", "code_and_opt"))
      for error in ("ENOSPC", "EIO")],
    Row("failed_calls.new_file_enospc", "failed_calls", path="new", new_code=LONG_CODE,
        error="ENOSPC"),

    # Files that are no regular files.
    Row("special_files.fifo_and_device", "special_files",
        names=(("a FIFO", "fifo"), ("a link to /dev/null", "null_link"))),
    Row("special_files.dos_devices", "special_files",
        names=(("NUL", r"NUL"), (r"\\.\NUL", r"\\.\NUL"), ("NUL.ini in a folder", "NUL.ini"),
               ("COM1", "COM1")), only=DOS_DEVICES),
]

BY_NAME = {row.name: row for row in ROWS}
assert len(BY_NAME) == len(ROWS), "two rows of one name"
