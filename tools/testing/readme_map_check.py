#!/usr/bin/python3
"""Keeps the README's map true to the tree.

    readme_map_check.py REPO_ROOT

The map is the README section "## What it is made of": tables whose first
cell names a folder in backticks. A name starting with lab_console or
track_worker is a path from the repository root; any other name is a module
folder under v2/local/ (analysers as analyzers/<name>). Every module folder,
every component folder of the two programs and the programs themselves need
a row, and every row a folder. A module row's second cell must equal the
module's own docstring: m.doc() in its binding.cpp, or the text an analyser
hands bind_analyzer(); for v2/local/common, which has no module, the first
sentence of the leading comment of its CMakeLists.txt.

The road is the README section "## The road of a tracking job": a table
whose rows are the hops (numbered 1, 2, ... in order; a row numbered "-" is a
side road from the hop above it). Each hop's second cell names its file in
backticks, its third the name by which the road reaches it: the file must
exist and hold that name, and the file before it (the hop above; the file a
"named in `path`" gives; none for "(the user)") must name it too. A name is
a function (its "Class::" and "()" left off), a command or a module.

Prints one line per fault (which row or folder, what differs) and exits 1.
--self-test first runs the check on small trees made for the purpose.
"""
import os
import re
import sys
import tempfile

MAP_HEADING = "## What it is made of"
ROAD_HEADING = "## The road of a tracking job"
PROGRAMS = ("lab_console", "track_worker")
# Modules that carry no description of their own (their --help shows the
# parser's): their row says what they are for, and their binding sets none.
WITHOUT_OWN_DESCRIPTION = ("pipeline_shell",)
# Component folders of each program.
COMPONENT_ROOTS = ("lab_console/src", "track_worker/src")

_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "?": "?"}


def _literal_groups(text, start):
    """Adjacent C++ string literals from start on, as one text each group.

    Stops at the first character that is neither a literal, white space, a
    comment nor a comma; gives the groups and where it stopped."""
    groups, current, i = [], None, start
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif c == '"':
            i += 1
            out = []
            while i < len(text) and text[i] != '"':
                if text[i] == "\\" and i + 1 < len(text):
                    out.append(_ESCAPES.get(text[i + 1], text[i + 1]))
                    i += 2
                else:
                    out.append(text[i])
                    i += 1
            i += 1
            current = ("" if current is None else current) + "".join(out)
        elif c == ",":
            if current is not None:
                groups.append(current)
            current = None
            i += 1
        else:
            break
    if current is not None:
        groups.append(current)
    return groups, i


def binding_docstring(binding_text):
    """The module docstring a binding.cpp sets, or None."""
    m = re.search(r"\bm\.doc\(\)\s*=", binding_text)
    if m:
        groups, _ = _literal_groups(binding_text, m.end())
        return groups[0] if groups else None
    # Analysers: bind_analyzer<...>(m, "module", "Class", "doc").
    m = re.search(r"bind_analyzer\s*<[^>]*>\s*\(\s*m\s*,", binding_text)
    if m:
        groups, _ = _literal_groups(binding_text, m.end())
        return groups[2] if len(groups) >= 3 else None
    return None


def leading_comment_sentence(cmake_text):
    """The first sentence of a CMakeLists.txt's leading comment, or None."""
    words = []
    for line in cmake_text.splitlines():
        if not line.startswith("#"):
            break
        words.append(line.lstrip("#").strip())
    text = " ".join(w for w in words if w)
    end = text.find(". ")
    if end >= 0:
        return text[: end + 1]
    return text or None


def module_folders(root):
    """Module folders, relative to v2/local, that need a row."""
    base = os.path.join(root, "v2", "local")
    out = []
    for name in sorted(os.listdir(base)):
        if not os.path.isdir(os.path.join(base, name)):
            continue
        if name == "analyzers":
            for sub in sorted(os.listdir(os.path.join(base, name))):
                if os.path.isfile(os.path.join(base, name, sub, "CMakeLists.txt")):
                    out.append("analyzers/" + sub)
        elif os.path.isfile(os.path.join(base, name, "CMakeLists.txt")):
            out.append(name)
    return out


def component_folders(root):
    """The programs and their component folders, relative to the root."""
    out = [p for p in PROGRAMS if os.path.isdir(os.path.join(root, p))]
    for parent in COMPONENT_ROOTS:
        full = os.path.join(root, parent)
        if os.path.isdir(full):
            out += [parent + "/" + n for n in sorted(os.listdir(full)) if os.path.isdir(os.path.join(full, n))]
    return out


def map_rows(readme_text):
    """(name, text, used-by, line number) of every table row of the map section."""
    lines = readme_text.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == MAP_HEADING)
    except StopIteration:
        return None
    rows = []
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        m = re.fullmatch(r"`([^`]+)`", cells[0]) if cells else None
        if m:
            rows.append((m.group(1), cells[1] if len(cells) > 1 else "", cells[2] if len(cells) > 2 else "", i + 1))
    return rows


def is_component(name):
    return name.split("/")[0] in PROGRAMS


def module_docstring(root, name):
    """(docstring or None, the file it comes from)."""
    folder = os.path.join(root, "v2", "local", name)
    binding = os.path.join(folder, "binding.cpp")
    if os.path.isfile(binding):
        with open(binding, encoding="utf-8") as f:
            return binding_docstring(f.read()), os.path.relpath(binding, root)
    cmake = os.path.join(folder, "CMakeLists.txt")
    with open(cmake, encoding="utf-8") as f:
        return leading_comment_sentence(f.read()), os.path.relpath(cmake, root) + " (leading comment)"


def has_main(root, name):
    """Whether the module's binding gives it a main() for the launch line."""
    binding = os.path.join(root, "v2", "local", name, "binding.cpp")
    if not os.path.isfile(binding):
        return False
    with open(binding, encoding="utf-8") as f:
        text = f.read()
    return re.search(r'\.def\(\s*"main"|add_main(_exiting)?\(', text) is not None


def section_lines(readme_text, heading):
    """(line number, line) of the section under heading, or None."""
    lines = readme_text.splitlines()
    try:
        start = next(i for i, l in enumerate(lines) if l.strip() == heading)
    except StopIteration:
        return None
    out = []
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("## "):
            break
        out.append((i + 1, lines[i]))
    return out


def road_rows(readme_text):
    """(line, number or "-", hop cell, reached-as cell) of every hop row, or None."""
    section = section_lines(readme_text, ROAD_HEADING)
    if section is None:
        return None
    rows = []
    for line, text in section:
        if not text.startswith("|"):
            continue
        cells = [c.strip() for c in text.strip().strip("|").split("|")]
        if len(cells) >= 3 and (cells[0].isdigit() or cells[0] == "-"):
            rows.append((line, cells[0], cells[1], cells[2]))
    return rows


def _ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def entry_name(text):
    """The identifier a hop is reached by: "A::f()" is looked for as "f"."""
    name = text[:-2] if text.endswith("()") else text
    return name.split("::")[-1]


def file_names(path, name):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return re.search(r"(?<![\w])" + re.escape(name) + r"(?![\w])", text) is not None


def check_road(root, readme_text):
    """The faults of the road's hop table."""
    rows = road_rows(readme_text)
    if rows is None:
        return ['README.md has no section "%s"' % ROAD_HEADING]
    if not rows:
        return ["README.md: the road of a tracking job has no hop rows"]
    faults = []
    expected = 1
    previous = None  # the file of the last numbered hop
    for line, number, hop_cell, reached_cell in rows:
        label = "hop %s" % number if number != "-" else "the side road at line %d" % line
        if number != "-":
            if int(number) != expected:
                faults.append("README.md:%d: hop %s should be hop %d" % (line, number, expected))
            expected += 1
        hops, reached = _ticked(hop_cell), _ticked(reached_cell)
        if not hops or not reached:
            faults.append("README.md:%d: %s names no file or no name it is reached by" % (line, label))
            continue
        path = hops[0]
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            faults.append("README.md:%d: %s: %s is no file" % (line, label, path))
            continue
        name = entry_name(reached[0])
        if not file_names(full, name):
            faults.append("README.md:%d: %s: %s does not hold `%s`" % (line, label, path, name))
        if "(the user)" in reached_cell:
            caller = None
        elif len(reached) > 1:
            caller = reached[1]
        elif previous is None:
            caller = None
            faults.append("README.md:%d: %s: no hop before it names `%s`" % (line, label, name))
        else:
            caller = previous
        if caller is not None:
            caller_full = os.path.join(root, caller)
            if not os.path.isfile(caller_full):
                faults.append("README.md:%d: %s: %s is no file" % (line, label, caller))
            elif not file_names(caller_full, name):
                faults.append("README.md:%d: %s: %s does not name `%s`, by which the road reaches %s"
                              % (line, label, caller, name, path))
        if number != "-":
            previous = path
    return faults


def check(root):
    """The faults found, one text each."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    rows = map_rows(readme)
    if rows is None:
        return ['README.md has no section "%s"' % MAP_HEADING]
    faults = check_road(root, readme)
    seen = {}
    for name, text, used_by, line in rows:
        if name in seen:
            faults.append("README.md:%d: `%s` has a second row (first at line %d)" % (line, name, seen[name]))
            continue
        seen[name] = line
        folder = os.path.join(root, name) if is_component(name) else os.path.join(root, "v2", "local", name)
        if not os.path.isdir(folder):
            faults.append("README.md:%d: row `%s` names no folder (looked for %s)" % (line, name, os.path.relpath(folder, root)))
            continue
        if is_component(name):
            if not text:
                faults.append("README.md:%d: row `%s` says nothing of what it is for" % (line, name))
            continue
        doc, source = module_docstring(root, name)
        if used_by.startswith("launch line") and not has_main(root, name):
            faults.append("README.md:%d: module `%s` is said to run through its launch line, but it has no main()"
                          % (line, name))
        if name in WITHOUT_OWN_DESCRIPTION:
            if doc:
                faults.append("module `%s` is to carry no description of its own, but %s sets one" % (name, source))
            elif not text:
                faults.append("README.md:%d: row `%s` says nothing of what it is for" % (line, name))
        elif not doc:
            faults.append("module `%s` has no docstring in %s" % (name, source))
        elif text != doc:
            faults.append("README.md:%d: module `%s`: the row's text differs from its docstring in %s\n"
                          "    row:       %s\n    docstring: %s" % (line, name, source, text, doc))
    for name in module_folders(root):
        if name not in seen:
            faults.append("module folder v2/local/%s has no row in the README map" % name)
    for name in component_folders(root):
        if name not in seen:
            faults.append("folder %s has no row in the README map" % name)
    return faults


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    """The check on made-up trees: a true map passes, each kind of fault is named."""
    good_readme = (
        "# X\n\n" + MAP_HEADING + "\n\n| Name | For | Used by |\n|---|---|---|\n"
        "| `alpha` | Alpha \"one\" line. | launch line |\n"
        "| `analyzers/beta` | Beta: one line. | `alpha` |\n"
        "| `common` | The shared layer: things. | all |\n"
        "| `lab_console` | The desktop. | |\n"
        "| `lab_console/src/app` | State. | |\n\n## Next\n\n| `ghost` | not in the map | |\n\n"
        + ROAD_HEADING + "\n\n| # | Hop | Reached as | What |\n|---|---|---|---|\n"
        "| 1 | `web/page.js` | `start` (the user) | calls `run_job` |\n"
        "| - | `web/rules.js` | `task_of` | the task |\n"
        "| 2 | `lab_console/src/app/jobs.cpp` | `Jobs::run_job()` | starts `driver` |\n"
        "| 3 | `v2/local/alpha/src/driver.cpp` | `driver` | runs |\n"
        "| 4 | `lab_console/src/app/jobs.cpp` | `status_of` (named in `web/page.js`) | polled |\n")
    road_files = {
        "web/page.js": "function start() { task_of(); run_job(); poll('status_of'); }\n",
        "web/rules.js": "export function task_of() {}\n",
        "lab_console/src/app/jobs.cpp": "void Jobs::run_job() { spawn(\"driver\"); }\nvoid status_of() {}\n",
        "v2/local/alpha/src/driver.cpp": "namespace driver {}\n",
    }
    bindings = {
        "v2/local/alpha/binding.cpp":
            'PYBIND11_MODULE(alpha, m) {\n  m.doc() = "Alpha \\"one\\" "\n    "line.";\n  m.def("main", &run);\n}\n',
        "v2/local/analyzers/beta/binding.cpp":
            'PYBIND11_MODULE(beta, m) {\n  bind_analyzer<B>(\n      m, "beta", "Beta",\n      "Beta: "  // why\n      "one line.");\n}\n',
    }
    cases = [
        ("a true map", {}, None),
        ("a changed text", {"README.md": good_readme.replace("Beta: one line.", "Beta: a line.")},
         "module `analyzers/beta`: the row's text differs"),
        ("a folder without a row", {"v2/local/gamma/CMakeLists.txt": "zorvela_module(gamma)\n"},
         "v2/local/gamma has no row"),
        ("a row without a folder", {"README.md": good_readme.replace("\n\n## Next", "\n| `lab_console/src/gone` | Gone. | |\n\n## Next")},
         "row `lab_console/src/gone` names no folder"),
        ("a module without a docstring", {"v2/local/alpha/binding.cpp": 'PYBIND11_MODULE(alpha, m) {\n  m.def("main", &run);\n}\n'},
         "module `alpha` has no docstring"),
        ("a launch line without a main()",
         {"v2/local/alpha/binding.cpp": 'PYBIND11_MODULE(alpha, m) {\n  m.doc() = "Alpha \\"one\\" "\n    "line.";\n}\n'},
         "module `alpha` is said to run through its launch line, but it has no main()"),
        ("a hop file that is gone", {"web/rules.js": None}, "web/rules.js is no file"),
        ("a hop its caller does not name",
         {"lab_console/src/app/jobs.cpp": "void Jobs::run_job() { spawn(\"other\"); }\nvoid status_of() {}\n"},
         "lab_console/src/app/jobs.cpp does not name `driver`"),
        ("a hop whose file lacks its name", {"v2/local/alpha/src/driver.cpp": "int main() {}\n"},
         "v2/local/alpha/src/driver.cpp does not hold `driver`"),
        ("a name the named file lacks", {"web/page.js": "function start() { task_of(); run_job(); }\n"},
         "web/page.js does not name `status_of`"),
        ("hops out of order", {"README.md": good_readme.replace("| 3 | `v2", "| 5 | `v2")}, "hop 5 should be hop 3"),
    ]
    failed = 0
    for label, changes, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            files = {"README.md": good_readme, **bindings,
                     "v2/local/alpha/CMakeLists.txt": "zorvela_module(alpha)\n",
                     "v2/local/analyzers/beta/CMakeLists.txt": "zorvela_module(beta PACKAGE analyzers)\n",
                     "v2/local/common/CMakeLists.txt": "# The shared layer: things. More here.\nadd_library(c)\n",
                     "lab_console/src/app/CMakeLists.txt": "zorvela_component(app)\n"}
            files.update(road_files)
            files.update(changes)
            for rel, text in files.items():
                if text is not None:
                    _write(os.path.join(root, rel), text)
            faults = check(root)
            if expected is None:
                ok = not faults
            else:
                ok = len(faults) == 1 and expected in faults[0]
            if not ok:
                failed += 1
                print("self-test, %s: got %r" % (label, faults))
    return failed == 0


def main(argv):
    args = [a for a in argv[1:] if a != "--self-test"]
    if len(args) != 1:
        print("usage: readme_map_check.py [--self-test] REPO_ROOT", file=sys.stderr)
        return 2
    if "--self-test" in argv and not self_test():
        return 1
    faults = check(args[0])
    for fault in faults:
        print(fault)
    if faults:
        print("%d fault(s) in the README map; mend the table or the docstring" % len(faults))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
