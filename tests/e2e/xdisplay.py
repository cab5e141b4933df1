"""A private X server with a window manager, and what a person sees and does on it.

Needs Xvfb, openbox, xdotool, xprop, xwininfo, xdpyinfo, ImageMagick and tesseract. Windows are
found by their exact title; texts are read by OCR of a screenshot.
"""

import os
import re
import subprocess
import unicodedata
from pathlib import Path

from xserver import XServer

from .timing import WAIT_SECONDS, poll


class Failure(AssertionError):
    """What the person at the screen would have noticed."""


def _run(argv, env, timeout=20, stdin=subprocess.DEVNULL):
    return subprocess.run(argv, env=env, stdin=stdin, capture_output=True, timeout=timeout)


class Display(XServer):
    """A private X server with openbox managing its windows (xserver.XServer), and what a person
    sees and does on it."""

    def _x(self, *argv, timeout=20):
        return _run(list(argv), self.env(), timeout=timeout)

    # --- windows by title

    def windows_titled(self, title, visible_only=True):
        """The ids of the windows whose title is exactly TITLE."""
        # xdotool matches names as a regular expression without regard to case: the exact
        # title is checked here.
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else [])
        out = self._x(*argv, "--name", "^" + re.escape(title) + "$").stdout.decode()
        return [w for w in out.split() if self.title_of(w) == title]

    def title_of(self, window):
        return self._x("xdotool", "getwindowname", window).stdout.decode(
            "utf-8", "replace").rstrip("\n")

    def find_window(self, title, process=None):
        """The visible window titled TITLE once it is there. Fails when PROCESS ends first or the
        wait runs out."""
        found = []

        def shown():
            found[:] = self.windows_titled(title)
            if not found and process is not None and process.poll() is not None:
                raise Failure(f'the program ended (exit code {process.returncode}) before a '
                              f'window "{title}" showed')
            return bool(found)

        if not poll(shown, WAIT_SECONDS):
            raise Failure(f'no window "{title}" within {WAIT_SECONDS}s')
        return found[0]

    def wait_window(self, title, process=None, activate=True):
        """The window titled TITLE once it is there, drawn and (ACTIVATE) holding the keyboard."""
        window = self.find_window(title, process)
        if activate:
            self.activate(window)
        self.wait_painted(window)
        return window

    def activate(self, window):
        if self._x("xdotool", "windowactivate", "--sync", window).returncode != 0:
            self._x("xdotool", "windowfocus", "--sync", window)

    def wait_painted(self, window):
        """Until two screenshots of WINDOW in a row are the same, and not of one colour: a window
        that its program has not drawn yet shows as black, and stays so for a while on a busy
        machine."""
        last = [None]

        def settled():
            picture = self._x("import", "-window", window, "rgb:-").stdout
            same = picture and picture == last[0]
            last[0] = picture
            return same and picture.count(picture[:3]) * 3 != len(picture)

        if not poll(settled, WAIT_SECONDS):
            raise Failure(f"window {window} ({self.title_of(window)}) is not drawn, or still "
                          f"changes, after {WAIT_SECONDS}s")

    # --- what is drawn

    # Enlargements that the window's picture is read at, in turn, while a text is not found:
    # tesseract misreads the small print of a dialog now and then at any one of them.
    READING_SCALES = ("300%", "400%", "250%")

    def read_window(self, window, bottom=None, scale=READING_SCALES[0], picture=None):
        """What tesseract reads in WINDOW (or in its PICTURE; only its BOTTOM pixels, when
        given), enlarged by SCALE in grey."""
        if picture is None:
            picture = self.picture_of(window)
        strip = ["-gravity", "South", "-crop", f"x{bottom}+0+0", "+repage"] if bottom else []
        return self._ocr(picture, scale, psm=6, extra=strip)

    def picture_of(self, window):
        picture = self._x("import", "-window", window, "png:-").stdout
        if not picture:
            raise Failure(f"no picture of window {window}")
        return picture

    def read_screen_rect(self, x, y, width, height, psm=7):
        """What tesseract reads in a rectangle of the screen, enlarged six times in grey."""
        picture = self._x("import", "-window", "root", "png:-").stdout
        return self._ocr(picture, "600%", psm=psm, crop=f"{width}x{height}+{x}+{y}")

    def _ocr(self, picture, scale, psm, crop=None, extra=()):
        argv = ["convert", "png:-"] + (["-crop", crop, "+repage"] if crop else []) + [
            *extra, "-colorspace", "Gray", "-resize", scale, "png:-"]
        grey = subprocess.run(argv, input=picture, capture_output=True, timeout=20).stdout
        # One thread: tesseract's OpenMP threads spin, and with several tests at once on few
        # cores they take minutes instead of a second.
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        out = subprocess.run(["tesseract", "stdin", "stdout", "--psm", str(psm)], input=grey,
                             env=env, capture_output=True, timeout=60).stdout
        return out.decode("utf-8", "replace")

    def expect_text(self, window, present=(), absent=(), bottom=None):
        """Each text of PRESENT is read in WINDOW (or its BOTTOM pixels), none of ABSENT.

        One picture is read at each of READING_SCALES in turn until every text of PRESENT has
        been read in one of the readings; a text of ABSENT must be in none of them.
        """
        picture = self.picture_of(window)
        readings = []
        for scale in self.READING_SCALES:
            readings.append(self.read_window(window, bottom, scale, picture))
            seen = [ocr_form(r) for r in readings]
            missing = [t for t in present if not any(ocr_form(t) in x for x in seen)]
            if not missing:
                break
        extra = [t for t in absent if any(ocr_form(t) in x for x in seen)]
        if missing or extra:
            raise Failure(f"read in {self.title_of(window)!r}: {readings!r}; "
                          f"not read: {missing}; read though it must not be: {extra}")

    def screenshot(self, window, path: Path):
        """A picture of WINDOW with the window manager's frame, as PATH."""
        path.parent.mkdir(parents=True, exist_ok=True)
        if self._x("import", "-frame", "-window", window, str(path)).returncode != 0:
            raise Failure(f"no screenshot of window {window}")

    def icon_sizes(self, window):
        """The sizes ("32 x 32") of the icons that WINDOW gives the desktop."""
        out = self._x("xprop", "-id", window, "_NET_WM_ICON").stdout.decode()
        return re.findall(r"Icon \((\d+ x \d+)\)", out)

    # --- input

    def key(self, window, key):
        self.activate(window)
        self._x("xdotool", "key", key)

    def type(self, text):
        if text.isascii():
            self._x("xdotool", "type", "--delay", "30", text, timeout=60)
            return
        # A letter that the server's keyboard lacks makes xdotool map it to a spare key for the
        # moment, and a program that has not seen the new map yet reads the old key or none:
        # type it with a keyboard that has it.
        self._x("setxkbmap", "de(nodeadkeys)")
        try:
            self._x("xdotool", "type", "--delay", "30", text, timeout=60)
        finally:
            self._x("setxkbmap", "us")

    def click(self, x, y, window=None):
        """A click at X, Y: on the screen, or inside WINDOW when given."""
        where = ["--window", window] if window else []
        self._x("xdotool", "mousemove", "--sync", *where, str(x), str(y), "click", "1")

    def click_close_box(self, window):
        """A click on the close button at the right end of WINDOW's title bar."""
        root = self._info("Window id", "-root")
        frame = window
        # The window manager's frame is the top-level ancestor below the root.
        while (parent := self._info("Parent window id", "-children", "-id", frame)) != root:
            frame = parent
        x = int(self._info("Absolute upper-left X", "-id", frame))
        y = int(self._info("Absolute upper-left Y", "-id", frame))
        width = int(self._info("Width", "-id", frame))
        bar = int(self._info("Absolute upper-left Y", "-id", window)) - y
        self.click(x + width - bar // 2 - 2, y + bar // 2)

    def _info(self, field, *argv):
        """One FIELD of what xwininfo ARGV prints (its first word)."""
        out = self._x("xwininfo", *argv).stdout.decode()
        found = re.search(r"\b" + re.escape(field) + r":\s*(\S+)", out)
        if not found:
            raise Failure(f"xwininfo {' '.join(argv)} gives no {field}: {out}")
        return found.group(1)


def ocr_form(text):
    """TEXT as compared with what OCR read: lower case, no blanks, letters without their accents
    (OCR reads an "ä" as "a"), and the letters and signs that OCR takes for one another (I l 1 | !)
    as one."""
    bare = "".join(c for c in unicodedata.normalize("NFD", text) if not unicodedata.combining(c))
    return re.sub(r"\s", "", bare.lower()).translate(str.maketrans("l1|!", "iiii"))

