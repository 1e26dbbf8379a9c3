"""Fails when the cost table names a test the build tree does not declare.

The tests declared are read from the files CTest itself reads: every
CTestTestfile.cmake and the lists the test binaries gave at discovery.
"""
import pathlib
import re
import sys

ENTRY = re.compile(r"^\s+(\d+)\s+(\S+)\s*$")
DECLARED = re.compile(r"add_test\(\s*(?:\[=\[(.*?)\]=\]|\"([^\"]+)\"|(\S+))")


def table_names(text):
    return [m.group(2) for m in map(ENTRY.match, text.splitlines()) if m]


def declared_names(build):
    names = set()
    files = list(build.rglob("CTestTestfile.cmake")) + list(build.rglob("*_tests.cmake"))
    for path in files:
        for m in DECLARED.finditer(path.read_text(errors="replace")):
            names.add(next(g for g in m.groups() if g))
    return names


def main(argv):
    table = pathlib.Path(argv[1])
    names = table_names(table.read_text())
    if not names:
        print(f"{table}: no entries read")
        return 1
    declared = declared_names(pathlib.Path(argv[2]))
    missing = [n for n in names if n not in declared]
    for n in missing:
        print(f"{table}: {n} is not a test of this build")
    dupes = sorted({n for n in names if names.count(n) > 1})
    for n in dupes:
        print(f"{table}: {n} is listed twice")
    return 1 if missing or dupes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
