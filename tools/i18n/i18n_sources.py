#!/usr/bin/env python3
"""The page's source texts: every Chinese text the page or the native side shows.

Sources (only texts with a Han character are source texts; the rest are not translated):
  - index.html: text nodes, and the attributes title, aria-label and placeholder;
  - page scripts: the literals of tr('...'), tc('...') and T('...'), and data-t attributes;
  - native code (app/): the literals of SendToast("..."), the kToast... constants and the texts of
    the front-end problem table (kProblemToasts), all sent to the page as toasts;
  - "status." keys in page scripts.
Usage as a module: sources(repo_root) -> {text: [places]}.
"""
import html.parser
import pathlib
import re

HAN = re.compile(r"[\u3400-\u9fff\uf900-\ufaff]")
JS_CALL = re.compile(r"""\b(?:tr|tc|T)\(\s*(['"])((?:\\.|(?!\1).)*)\1\s*\)""")
DATA_T = re.compile(r"""data-t=(['"])(.*?)\1""")
STATUS_KEY = re.compile(r"""(['"])(status\.[A-Za-z0-9_.]+)\1""")
NATIVE_TOAST = re.compile(r"""SendToast\([^;"]*"((?:\\.|[^"\\])*)"\s*\)""")
# Toast texts the native side keeps in constants: "kToast...[] = "..."", and the third field of
# each row of the front-end problem table ({"rtlsdr", "nodll", "..."}).
NATIVE_TOAST_CONST = re.compile(r'\bkToast\w*\[\]\s*=\s*"((?:\\.|[^"\\])*)"')
PROBLEM_TABLE = re.compile(r"""kProblemToasts\[\]\s*=\s*\{(.*?)\n\};""", re.S)
PROBLEM_ROW = re.compile(r"""\{\s*"[a-z0-9]+"\s*,\s*"[a-z0-9]+"\s*,\s*"((?:\\.|[^"\\])*)"\s*\}""")


class _Html(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []
        self._skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self._skip += 1
        for k, v in attrs:
            if k in ("title", "aria-label", "placeholder", "data-t") and v:
                self.found.append(v.strip())

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self._skip:
            self._skip -= 1

    def handle_data(self, data):
        if not self._skip and data.strip():
            self.found.append(data.strip())


def _unescape_js(s):
    return s.replace("\\'", "'").replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")


def _unescape_cpp(s):
    return s.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")


def sources(root):
    root = pathlib.Path(root)
    out = {}

    def add(text, place):
        if HAN.search(text) or text.startswith("status."):
            out.setdefault(text, []).append(place)

    site = root / "web" / "site"
    index = site / "index.html"
    if index.exists():
        p = _Html()
        p.feed(index.read_text(encoding="utf-8"))
        for t in p.found:
            add(t, "index.html")
    for js in sorted(site.rglob("*.js")):
        if js.name == "i18n.js" or "/fonts/" in js.as_posix():
            continue
        text = js.read_text(encoding="utf-8")
        rel = js.relative_to(root).as_posix()
        for m in JS_CALL.finditer(text):
            add(_unescape_js(m.group(2)), rel)
        for m in DATA_T.finditer(text):
            add(m.group(2), rel)
        for m in STATUS_KEY.finditer(text):
            add(m.group(2), rel)
    app = root / "app"
    if app.exists():
        for f in sorted(app.rglob("*.cpp")):
            text = f.read_text(encoding="utf-8", errors="replace")
            rel = f.relative_to(root).as_posix()
            for m in NATIVE_TOAST.finditer(text):
                add(_unescape_cpp(m.group(1)), rel)
            for m in NATIVE_TOAST_CONST.finditer(text):
                add(_unescape_cpp(m.group(1)), rel)
            for table in PROBLEM_TABLE.finditer(text):
                for m in PROBLEM_ROW.finditer(table.group(1)):
                    add(_unescape_cpp(m.group(1)), rel)
    return out


if __name__ == "__main__":
    import sys
    for k in sorted(sources(sys.argv[1] if len(sys.argv) > 1 else ".")):
        print(k)
