#!/usr/bin/python3
"""The page's faces are what launcher.css says they are: each @font-face's weight
range and style is the one its served file holds (a variable file's weight
axis, else the file's one weight), and the display face has every character
of the page's own headings.

  check_faces.py PAGE_DIR
"""
import html.parser
import re
import sys

from fontTools.ttLib import TTFont


def served_files(page):
    files = {}
    with open(f"{page}/serving.txt", encoding="utf-8") as serving:
        for line in serving:
            words = line.split()
            if len(words) >= 2 and words[0] == "file":
                files[words[1]] = words[2] if len(words) > 2 else words[1]
    return files


def declared_faces(page):
    with open(f"{page}/launcher.css", encoding="utf-8") as css:
        text = re.sub(r"/\*.*?\*/", "", css.read(), flags=re.S)
    faces = []
    for body in re.findall(r"@font-face\s*{([^}]*)}", text):
        rules = dict(
            (k.strip(), v.strip()) for k, v in (r.split(":", 1) for r in body.split(";") if ":" in r)
        )
        weights = [int(w) for w in rules.get("font-weight", "400").split()]
        faces.append(
            {
                "family": rules["font-family"].strip("\"'"),
                "url": re.search(r'url\("?([^")]+)"?\)', rules["src"]).group(1),
                "weights": (weights[0], weights[-1]),
                "italic": rules.get("font-style", "normal") == "italic",
            }
        )
    return faces


def held_weights(font):
    if "fvar" in font:
        for axis in font["fvar"].axes:
            if axis.axisTag == "wght":
                return (round(axis.minValue), round(axis.maxValue))
    weight = font["OS/2"].usWeightClass
    return (weight, weight)


class HeadingText(html.parser.HTMLParser):
    """The text inside the page's headings and legends, which use the display face."""

    tags = {"h1", "h2", "h3", "legend"}

    def __init__(self):
        super().__init__()
        self.depth = 0
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.depth += tag in self.tags

    def handle_endtag(self, tag):
        self.depth -= tag in self.tags

    def handle_data(self, data):
        if self.depth:
            self.text += data


def main(page):
    files = served_files(page)
    problems = []
    display = None
    for face in declared_faces(page):
        name = f"{face['family']} {'italic' if face['italic'] else 'normal'} ({face['url']})"
        if face["url"] not in files:
            problems.append(f"{name}: not served")
            continue
        font = TTFont(f"{page}/{files[face['url']]}")
        held = held_weights(font)
        if held != face["weights"]:
            problems.append(f"{name}: declared weights {face['weights']}, the file holds {held}")
        italic = bool(font["OS/2"].fsSelection & 1)
        if italic != face["italic"]:
            problems.append(f"{name}: the file is {'' if italic else 'not '}italic")
        if face["family"] == "Cormorant" and not face["italic"]:
            display = font
    if display is None:
        problems.append("no upright display face")
    else:
        headings = HeadingText()
        with open(f"{page}/index.html", encoding="utf-8") as index:
            headings.feed(index.read())
        cmap = display.getBestCmap()
        missing = sorted({c for c in headings.text if not c.isspace() and ord(c) not in cmap})
        if not headings.text.strip():
            problems.append("no heading text found in index.html")
        if missing:
            problems.append(f"the display face lacks {''.join(missing)!r} of the headings")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
