"""The read-me files of the Windows packages, README.txt and LIESMICH.txt, as the build makes them
(packaging/windows/readme_txt.py): plain Windows text, the English and the German in step, and
true to the manual page and the installer about the options, the writing and the files."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
WINDOWS = SOURCE_DIR / "packaging" / "windows"
sys.path.insert(0, str(WINDOWS))
import readme_txt  # noqa: E402

TITLE = "BxUpdate 1.00 (1.0.0.0)"
LANGUAGES = {
    # what each must say of the writing, and what it must never say
    "README": ("Every other byte of the settings file stays as it was: other sections and keys, "
               "comments, blank lines, spacing, line ends and the file's encoding.",
               r"rewrit|whole file|blank lines[^.]*lost"),
    "LIESMICH": ("Jedes andere Byte der Einstellungsdatei bleibt, wie es war: andere Abschnitte "
                 "und Schlüssel, Kommentare, Leerzeilen, Leerzeichen, Zeilenenden und die "
                 "Kodierung der Datei.",
                 r"neu geschrieben|ganze Datei|gesamte Datei|Leerzeilen[^.]*(verloren|entfernt)"),
}


def source(name):
    """The Markdown that the read-me NAME is made from."""
    if name == "README":
        return readme_txt.marked((SOURCE_DIR / "README.md").read_text(encoding="utf-8"))
    return (WINDOWS / "LIESMICH.md").read_text(encoding="utf-8")


def made(name):
    """The read-me NAME's bytes: the Windows build's own file where the run names its folder
    (BX_README_DIR), else made here as the build makes it."""
    built = os.environ.get("BX_README_DIR")
    if built:
        return (Path(built) / f"{name}.txt").read_bytes()
    return readme_txt.encoded(readme_txt.plain(source(name), TITLE))


def text(name):
    return made(name).decode("cp1252").replace("\r\n", "\n")


def sentences(plain):
    return re.split(r"(?<=[.:;])\s+", " ".join(plain.split()))


@pytest.mark.parametrize("name", LANGUAGES)
def test_plain_windows_text(name):
    data = made(name)
    assert re.search(rb"(?<!\r)\n", data) is None, "a line ends without CR"
    data.decode("cp1252")  # strict: every byte a Windows-1252 character
    lines = data.decode("cp1252").split("\r\n")
    assert lines[:2] == [TITLE, "=" * len(TITLE)]
    for line in lines:
        if line.startswith("    "):
            continue  # a command, as it stands
        assert "`" not in line and "<!--" not in line, f"Markdown left in {line!r}"
        assert len(line) <= readme_txt.WIDTH, f"too long: {line!r}"
    # The program's own texts, byte-exact, each on one line.
    for _, _, quoted in sections(source(name)):
        for said in quoted:
            assert any(f'"{said}"' in line for line in lines), f'"{said}" is broken'


def sections(markdown):
    """MARKDOWN's parts under each heading: (heading level, code blocks, code spans, texts in
    double quotes outside code)."""
    found = []
    for kind, lines in readme_txt.blocks(markdown):
        if kind == "heading" or not found:
            found.append(([], set(), set()))
        codes, spans, quoted = found[-1]
        if kind == "code":
            codes.append(lines)
        else:
            joined = " ".join(lines)
            spans.update(re.findall(r"`([^`]+)`", joined))
            quoted.update(re.findall(r'"([^"`]+)"', re.sub(r"`[^`]+`", "", joined)))
    return found


def test_english_and_german_in_step():
    """Each heading's part has the same commands (code blocks, byte for byte), the same names and
    options (code spans) and the same program texts (in double quotes) in both."""
    english, german = sections(source("README")), sections(source("LIESMICH"))
    assert len(english) == len(german), "not the same number of headings"
    for number, (en, de) in enumerate(zip(english, german)):
        for what, en_part, de_part in zip(("code blocks", "code spans", "quoted texts"), en, de):
            assert en_part == de_part, f"part {number}: the {what} differ"


def manual_options():
    """The long options that the manual page's OPTIONS section describes."""
    manual = (SOURCE_DIR / "packaging" / "bxupdate.1.in").read_text(encoding="utf-8")
    options = manual.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    headed = re.findall(r"^\.TP\n(.*)$", options, flags=re.MULTILINE)
    return {m for line in headed for m in re.findall(r"\\-\\-([a-z]+)", line)}


@pytest.mark.parametrize("name", LANGUAGES)
def test_options_as_in_manual(name):
    named = set(re.findall(r"(?<![\w-])--([a-z]+)", text(name)))
    assert manual_options() >= {"settings", "check", "json", "show"}
    assert named == manual_options()


def manual_writing():
    manual = (SOURCE_DIR / "packaging" / "bxupdate.1.in").read_text(encoding="utf-8")
    return " ".join(manual.split("\n.SS Writing\n", 1)[1].split("\n.P", 1)[0].split())


@pytest.mark.parametrize("name", LANGUAGES)
def test_writing_as_in_manual(name):
    """Every byte but the two values is kept, as the manual says; nothing says otherwise."""
    kept, never = LANGUAGES[name]
    if name == "README":
        assert kept in manual_writing(), "the manual says no more what README.txt says"
    plain = " ".join(text(name).split())
    assert kept in plain
    assert re.search(never, plain, flags=re.IGNORECASE) is None


def installer_folders():
    """The folders that the installer puts files into, by name, below the program's."""
    wxs = ElementTree.parse(WINDOWS / "bxupdate.wxs.in")
    ns = {"wix": "http://schemas.microsoft.com/wix/2006/wi"}
    install_dir = wxs.find(".//wix:Directory[@Id='INSTALLDIR']", ns)
    return {d.get("Name").lower() for d in install_dir.iterfind(".//wix:Directory", ns)}


@pytest.mark.parametrize("name", LANGUAGES)
def test_files_as_the_packages_hold_them(name):
    """A file in a folder below the program's is said to be the zip's unless the installer
    makes that folder too, since both packages install the same read-me."""
    folders = installer_folders()
    for sentence in sentences(text(name)):
        for folder in re.findall(r"(?<![\w:\\])(\w+)\\\w+\.(?:dll|exe)\b", sentence):
            if folder.lower() not in folders:
                assert re.search(r"\bzip\b", sentence, flags=re.IGNORECASE), sentence
