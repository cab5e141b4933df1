"""Makes a read-me of the Windows packages (README.txt, LIESMICH.txt) from its Markdown source:
plain text for Notepad, CR LF line ends, Windows-1252.

    readme_txt.py --title TITLE SOURCE OUTPUT            the whole of SOURCE
    readme_txt.py --title TITLE --marked SOURCE OUTPUT   only what README.md marks for it

The Markdown is the little that the sources use: paragraphs, `### ` headings, `- ` and `1. `
items, fenced code blocks and `code` spans; HTML comments are left out. Paragraphs and items are
wrapped anew (a text in double quotes stays on one line), code blocks are indented and kept as
they are. A character that Windows-1252 cannot
hold fails the run (exit status 1), naming its line.
"""

import argparse
import re
import sys
import textwrap
from pathlib import Path

BEGIN = "<!-- windows-readme:begin -->"
END = "<!-- windows-readme:end -->"
WIDTH = 76
ITEM = re.compile(r"(- |\d+\. )")


class SourceError(ValueError):
    """The source cannot be made into a read-me."""


def marked(text):
    """The part of TEXT between the marks; fails unless there is exactly one."""
    if text.count(BEGIN) != 1 or text.count(END) != 1 or text.index(BEGIN) > text.index(END):
        raise SourceError(f"not one part between {BEGIN} and {END}")
    return text[text.index(BEGIN) + len(BEGIN):text.index(END)]


def blocks(markdown):
    """MARKDOWN's blocks in order, each (kind, lines): "heading", "paragraph", "item" or
    "code" (the fence's lines without the fences)."""
    markdown = re.sub(r"<!--.*?-->\n?", "", markdown, flags=re.DOTALL)
    found, lines = [], markdown.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("```"):
            end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
            if end is None:
                raise SourceError(f"line {i + 1}: a code block without its end")
            found.append(("code", lines[i + 1:end]))
            i = end + 1
        elif line.startswith("#"):
            found.append(("heading", [line.lstrip("#").strip()]))
            i += 1
        else:
            kind = "item" if ITEM.match(line) else "paragraph"
            body = [line]
            i += 1
            while (i < len(lines) and lines[i].strip() and not lines[i].startswith(("```", "#"))
                   and not (ITEM.match(lines[i]))):
                body.append(lines[i].strip())
                i += 1
            found.append((kind, body))
    return found


def _wrapped(text, **options):
    """TEXT wrapped to WIDTH, never inside double quotes: the program's own texts stay whole."""
    kept = re.sub(r'"[^"]*"', lambda m: m[0].replace(" ", "\0"), text)
    return [line.replace("\0", " ") for line in
            textwrap.wrap(kept, WIDTH, break_long_words=False, break_on_hyphens=False,
                          **options)]


def plain(markdown, title):
    """MARKDOWN as the read-me's text, under TITLE, with LF line ends."""
    out = [title, "=" * len(title)]
    for kind, lines in blocks(markdown):
        out.append("")
        if kind == "code":
            out += [f"    {line}".rstrip() for line in lines]
            continue
        text = " ".join(lines).replace("`", "")
        if kind == "heading":
            out += [text, "-" * len(text)]
        elif kind == "item":
            marker = ITEM.match(text)[0]
            out += _wrapped(text, subsequent_indent=" " * len(marker))
        else:
            out += _wrapped(text)
    # Items of one list stand together.
    text = "\n".join(out) + "\n"
    return re.sub(r"\n\n(?=(?:- |\d+\. ))", _item_break, text)


def _item_break(match):
    return "\n" if _after_item(match.string, match.start()) else "\n\n"


def _after_item(text, at):
    """Whether the block that ends at AT is a list item."""
    start = text.rfind("\n\n", 0, at)
    return bool(ITEM.match(text[start + 2 if start >= 0 else 0:]))


def encoded(text):
    """TEXT with CR LF line ends, in Windows-1252."""
    for number, line in enumerate(text.split("\n"), 1):
        try:
            line.encode("cp1252")
        except UnicodeEncodeError as error:
            raise SourceError(f"line {number} of the read-me holds {line[error.start]!r}, which "
                              "Windows-1252 cannot hold") from None
    return text.replace("\n", "\r\n").encode("cp1252")


def make(source, title, only_marked=False):
    """The read-me's bytes made from the Markdown file SOURCE."""
    text = Path(source).read_text(encoding="utf-8")
    return encoded(plain(marked(text) if only_marked else text, title))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--title", required=True)
    parser.add_argument("--marked", action="store_true")
    parser.add_argument("source")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    try:
        data = make(args.source, args.title, args.marked)
    except SourceError as error:
        print(f"readme_txt.py: {args.source}: {error}", file=sys.stderr)
        return 1
    Path(args.output).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
