#!/usr/bin/env python3
"""Checks the project's documentation against the tree it describes.

  check_docs.py links TOP      every relative link in README.md, docs/*.md and
                               coordinator/README.md names a file that exists,
                               and every #anchor a heading of its page
  check_docs.py settings TOP   every VEXO_ setting the client reads appears in
                               README.md's table, docs/configuration.md,
                               packaging/vexo-client.8
                               and packaging/default.example, and those two
                               packaged files name no setting the client lacks
  check_docs.py failures TOP   every failure line the client prints (a text
                               marked ❌ or ⚠️ in client-headless/) is in the
                               troubleshooting table of docs/operating.md
  check_docs.py selftest       the checks against small trees made to fail

Each failure is one line on stderr naming the file, the line and what is wrong;
the exit status is 1 when there is any.
"""
import os
import re
import sys
import tempfile

PAGES = ["README.md", "coordinator/README.md"]
PAGE_DIRS = ["docs"]

# The settings the client reads are the quoted "VEXO_..." texts in its sources,
# wherever in client-headless/ a unit lives. Two kinds of such names are no
# run-time setting of the shipped client: CMake's cache variables (build
# constants and options, which reach the code through a generated header) and
# the test build's timer hooks, which configuration.md alone documents.
QUOTED_SETTING = re.compile(r'"(VEXO_[A-Z0-9_]+)"')
TEST_HOOK_PREFIX = "VEXO_TEST_"
CMAKE_VARIABLE = re.compile(r'\b(?:option|set)\(\s*(VEXO_[A-Z0-9_]+)\b[^)]*?(?:CACHE|"|\bON\b|\bOFF\b)', re.S)
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
ANY_SETTING = re.compile(r"(?<![A-Za-z0-9_])(VEXO_[A-Z0-9_]*[A-Z0-9])(?![A-Za-z0-9_])")

# A console text is a string literal; what a line reports ends at its first
# value (%s, or the value println adds after the literal) or its newline.
STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
FAILURE_MARKS = ("❌", "⚠️")
TROUBLESHOOTING = re.compile(r"^## Troubleshooting\s*$(.*?)(?=^## |\Z)", re.M | re.S)

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def markdown_pages(top):
    pages = [p for p in PAGES if os.path.isfile(os.path.join(top, p))]
    for d in PAGE_DIRS:
        full = os.path.join(top, d)
        if os.path.isdir(full):
            pages += sorted(os.path.join(d, n) for n in os.listdir(full) if n.endswith(".md"))
    return pages


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for n, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if m:
            if fence is None:
                fence = m.group(1)
            elif line.strip().startswith(fence):
                fence = None
            continue
        if fence is None:
            yield n, line


def slug(heading):
    """The anchor GitHub gives a heading: its text as rendered, lower-case,
    punctuation dropped (letters, digits, '_', '-' and spaces stay), spaces
    to '-'."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = INLINE_LINK.sub(lambda m: m.group(1), text)
    text = re.sub(r"\*+", "", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in "_- ")
    return text.replace(" ", "-")


def anchors(path, cache):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        seen = {}
        found = set()
        for _, line in prose_lines(text):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def link_targets(text):
    for n, line in prose_lines(text):
        # A link's text may hold code; a code span holds no link.
        spans = []
        plain = CODE_SPAN.sub(lambda m: spans.append(m.group(0)) or "\0" * len(m.group(0)), line)
        for m in INLINE_LINK.finditer(plain):
            yield n, m.group(2)
        m = REFERENCE_DEF.match(plain)
        if m:
            yield n, m.group(1)


def check_links(top):
    problems = []
    cache = {}
    for page in markdown_pages(top):
        full = os.path.join(top, page)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        for n, target in link_targets(text):
            where = f"{page}:{n}"
            if not target:
                problems.append(f"{where}: empty link target")
                continue
            if SCHEME.match(target) or target.startswith("//"):
                continue
            path, _, anchor = target.partition("#")
            dest = full if not path else os.path.normpath(os.path.join(os.path.dirname(full), path))
            if path.startswith("/"):
                problems.append(f"{where}: {target}: an absolute path does not work on every host of the pages")
                continue
            if not os.path.exists(dest):
                problems.append(f"{where}: {target}: no file {os.path.relpath(dest, top)}")
                continue
            if not anchor:
                continue
            if not dest.endswith(".md") or not os.path.isfile(dest):
                problems.append(f"{where}: {target}: an anchor into a file that is no Markdown page")
                continue
            if anchor not in anchors(dest, cache):
                problems.append(f"{where}: {target}: no heading with the anchor #{anchor} in {os.path.relpath(dest, top)}")
    return problems


def client_settings(top):
    names = set()
    for root, dirs, files in os.walk(os.path.join(top, "client-headless")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    names.update(QUOTED_SETTING.findall(f.read()))
    cmake = set()
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            if name == "CMakeLists.txt":
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    cmake.update(CMAKE_VARIABLE.findall(f.read()))
    hooks = {n for n in names if n.startswith(TEST_HOOK_PREFIX)}
    return names - cmake - hooks, hooks


def check_settings(top):
    settings, hooks = client_settings(top)
    if not settings:
        return ["client-headless/: no \"VEXO_...\" setting found in the sources: the check would prove nothing"]
    problems = []
    docs = {
        # The README's table of settings names every one, one line each.
        "README.md": None,
        "docs/configuration.md": None,
        "packaging/vexo-client.8": None,
        "packaging/default.example": None,
    }
    for doc in docs:
        path = os.path.join(top, doc)
        if not os.path.isfile(path):
            problems.append(f"{doc}: missing")
            continue
        with open(path, encoding="utf-8") as f:
            docs[doc] = set(ANY_SETTING.findall(f.read()))
    for doc, named in docs.items():
        if named is None:
            continue
        for s in sorted(settings - named):
            problems.append(f"{doc}: does not document {s}, which the client reads")
    if docs["docs/configuration.md"] is not None:
        for s in sorted(hooks - docs["docs/configuration.md"]):
            problems.append(f"docs/configuration.md: does not document {s}, which the test build reads")
    # The packaged files describe the shipped client only: a name there that it
    # does not read is a setting that was renamed or removed.
    for doc in ("packaging/vexo-client.8", "packaging/default.example"):
        if docs[doc] is None:
            continue
        for s in sorted(docs[doc] - settings):
            problems.append(f"{doc}: names {s}, which the client does not read")
    return problems


def failure_lines(top):
    found = {}
    for root, dirs, files in os.walk(os.path.join(top, "client-headless")):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in STRING_LITERAL.finditer(text):
                literal = m.group(1)
                if not any(mark in literal for mark in FAILURE_MARKS):
                    continue
                shown = re.split(r"%|\\n", literal)[0]
                shown = " ".join(shown.split()).rstrip(":").rstrip()
                line = text.count("\n", 0, m.start()) + 1
                found.setdefault(shown, f"{os.path.relpath(path, top)}:{line}")
    return found


def check_failures(top):
    page = os.path.join(top, "docs/operating.md")
    if not os.path.isfile(page):
        return ["docs/operating.md: missing"]
    with open(page, encoding="utf-8") as f:
        m = TROUBLESHOOTING.search(f.read())
    if not m:
        return ["docs/operating.md: no section \"## Troubleshooting\""]
    table = " ".join(m.group(1).split())
    return [f"{where}: the failure line \"{shown}\" is not in docs/operating.md's troubleshooting"
            for shown, where in sorted(failure_lines(top).items(), key=lambda i: i[1]) if shown not in table]


def selftest():
    """Each check must fail on a tree made to break it, or it guards nothing."""
    failures = []

    def tree(files):
        top = tempfile.mkdtemp(prefix="check_docs.")
        for rel, text in files.items():
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return top

    good_pages = {
        "README.md": "# Top\nSee [the page](docs/a.md#step-2-the-ip-and-wg-tools), "
                     "[`VEXO_X`](docs/a.md#vexo_x), [here](#top) and [web](https://example.com/x).\n"
                     "```\n[not a link](nowhere.md)\n```\n`[code](nowhere.md)`\n",
        "docs/a.md": "# A\n## Step 2: the `ip` and `wg` tools\n### VEXO_X\n## Twice\n## Twice\n"
                     "[second](#twice-1) [dir](../docs/)\n",
    }
    link_cases = [
        ("good links", {}, 0),
        ("missing file", {"docs/b.md": "[x](gone.md)\n"}, 1),
        ("missing anchor", {"docs/b.md": "[x](a.md#step-3)\n"}, 1),
        ("anchor in the same page", {"docs/b.md": "# B\n[x](#c)\n"}, 1),
        ("anchor into a non-page", {"docs/b.md": "[x](../README.md#top) [y](a.md#a) [z](../docs#a)\n"}, 1),
        ("coordinator page", {"coordinator/README.md": "[x](../docs/none.md)\n"}, 1),
    ]
    for name, extra, want in link_cases:
        got = len(check_links(tree({**good_pages, **extra})))
        if got != want:
            failures.append(f"links, {name}: {got} problem(s), expected {want}")

    src = ('const char* a = ::getenv("VEXO_ALPHA");\n'
           'get("VEXO_BETA"); ms("VEXO_TEST_FAST_MS", x);\n')
    cmake = 'set(VEXO_BUILT "x" CACHE STRING "doc")\noption(VEXO_OPT "doc" OFF)\n'
    documented = "VEXO_ALPHA VEXO_BETA\n"
    base = {
        "client-headless/sub/dir/unit.cpp": src,
        "client-headless/other.h": 'inline const char* k = "VEXO_BUILT"; // "VEXO_OPT"\n',
        "CMakeLists.txt": cmake,
        "README.md": "| `VEXO_ALPHA` | a |\n| `VEXO_BETA` | b |\n",
        "docs/configuration.md": documented + "VEXO_TEST_FAST_MS\n",
        "packaging/vexo-client.8": ".B " + documented,
        "packaging/default.example": "#" + documented.replace(" ", "=1\n#"),
    }
    settings_cases = [
        ("all agree", {}, 0),
        ("missing from the man page", {"packaging/vexo-client.8": ".B VEXO_ALPHA\n"}, 1),
        ("missing from default.example", {"packaging/default.example": "#VEXO_BETA=1\n"}, 1),
        ("missing from configuration.md", {"docs/configuration.md": "VEXO_ALPHAS VEXO_BETA VEXO_TEST_FAST_MS\n"}, 1),
        ("test hook undocumented", {"docs/configuration.md": documented}, 1),
        ("stale name in the man page", {"packaging/vexo-client.8": ".B " + documented + ".B VEXO_GONE\n"}, 1),
        ("missing from the README's table", {"README.md": "| `VEXO_ALPHA` | a |\n"}, 1),
        ("a new setting in a subfolder", {"client-headless/a/b/new.cpp": 'getenv("VEXO_GAMMA");\n'}, 4),
        ("no settings at all", {"client-headless/sub/dir/unit.cpp": "", "client-headless/other.h": ""}, 1),
    ]
    for name, extra, want in settings_cases:
        got = len(check_settings(tree({**base, **extra})))
        if got != want:
            failures.append(f"settings, {name}: {got} problem(s), expected {want}")

    trouble = "# Operating\n## Troubleshooting\n| `❌ 坏了: X` | cause | remedy |\n| `   ⚠️  慢了` | c | r |\n## Next\n"
    failure_base = {
        "client-headless/a/unit.cpp": 'println("❌ 坏了:", why);\nprintfmt("   ⚠️  慢了 %s\\n", x);\nprintln("✅ 好了");\n',
        "docs/operating.md": trouble,
    }
    failure_cases = [
        ("every line documented", {}, 0),
        ("a new failure line", {"client-headless/b.cpp": 'println("⚠️  新的失败:", x);\n'}, 1),
        ("documented outside the section only", {"docs/operating.md": trouble.replace("坏了", "好了") + "`❌ 坏了`\n"}, 1),
        ("no section", {"docs/operating.md": "# Operating\n"}, 1),
    ]
    for name, extra, want in failure_cases:
        got = len(check_failures(tree({**failure_base, **extra})))
        if got != want:
            failures.append(f"failures, {name}: {got} problem(s), expected {want}")

    slug_cases = [
        ("The network's DNS", "the-networks-dns"),
        ("1. Build for your coordinator", "1-build-for-your-coordinator"),
        ("Start-up with the real `wg`, `ip` and `wireguard-go`", "start-up-with-the-real-wg-ip-and-wireguard-go"),
        ("VEXO_MTU", "vexo_mtu"),
        ("Targets, a pair in use", "targets-a-pair-in-use"),
        ("[Linked](x.md) **bold**", "linked-bold"),
    ]
    for heading, want in slug_cases:
        if slug(heading) != want:
            failures.append(f"slug({heading!r}) = {slug(heading)!r}, expected {want!r}")
    return failures


CHECKS = {"links": check_links, "settings": check_settings, "failures": check_failures}


def main(argv):
    if len(argv) == 2 and argv[1] == "selftest":
        problems = selftest()
    elif len(argv) == 3 and argv[1] in CHECKS:
        problems = CHECKS[argv[1]](os.path.abspath(argv[2]))
    else:
        sys.stderr.write(__doc__)
        return 2
    for p in problems:
        sys.stderr.write(p + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
