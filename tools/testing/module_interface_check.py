#!/usr/bin/env python3
"""The runtime's modules as a researcher's own script meets them.

  help LOCAL_DIR  every module with a main() whose command line has a help
                  option answers --help, started through the launch line,
                  with status 0 and a usage line naming it
  docs LOCAL_DIR  every public callable of every module (functions, classes
                  and their methods) says in its docstring what it does,
                  beyond the signature the binding writes by itself
  exports LOCAL_DIR
                  every module's extension exports one symbol, the
                  interpreter's initialisation entry for its own name

LOCAL_DIR is the runtime's local folder of the build.
"""
import concurrent.futures
import importlib
import inspect
import os
import re
import struct
import subprocess
import sys
import tempfile

# Every module with a command line. A module that gains a main() joins here.
MODULES_WITH_MAIN = [
    "agent_entry", "arena_check", "camera_alignment", "capture_feed", "capture_manager", "dedor_metrics",
    "dedor_view_runtime", "desk_link_client", "detection_core", "env_inventory", "ethology_engine",
    "freeswim_bridge", "keypoint_catalogue", "keypoint_corpus", "live_tracker", "main", "outside_tool_check",
    "outside_tool_probe", "outside_tool_samples", "outside_tools_shell", "pipeline_shell", "posture_annotate",
    "scenario_runner", "sidepair_tracker", "stereo_locate", "tracker_contrast_report", "video_track_driver",
]

# Command lines with no help option: "-h" and "--help" are ordinary arguments
# there (a task file, a first word other than "probe"), so they are not asked.
MODULES_WITHOUT_HELP_OPTION = {"freeswim_bridge", "sidepair_tracker", "video_track_driver"}

LAUNCH = "import {0} as zorvela_entry; raise SystemExit(zorvela_entry.main())"

# The agent entry's main is the engine module's own: its usage names the engine.
USAGE_NAMES = {"agent_entry": "ethology_engine"}


def built_modules(local_dir):
    names = []
    for folder, dirs, files in os.walk(local_dir):
        rel = os.path.relpath(folder, local_dir)
        if rel.split(os.sep)[0] == "lib":
            continue
        for f in files:
            if ".cpython-" in f and f.endswith(".so"):
                stem = f.split(".cpython-")[0]
                names.append(stem if rel == "." else ".".join(rel.split(os.sep) + [stem]))
    return sorted(names)


def usage_problem(module, status, out):
    if status != 0:
        return "exit status %d" % status
    usage = next((l for l in out.splitlines() if l.lower().startswith("usage:")), None)
    if usage is None:
        return "no usage line on standard output"
    named = USAGE_NAMES.get(module, module)
    if not re.search(r"(^|[\s/])%s(\.py)?(\s|$)" % re.escape(named), usage):
        return "usage line does not name the module: " + usage
    return None


def check_help(local_dir):
    with_main = []
    for name in built_modules(local_dir):
        if hasattr(importlib.import_module(name), "main"):
            with_main.append(name)
    problems = []
    if sorted(with_main) != sorted(MODULES_WITH_MAIN):
        problems.append("modules with a main() are %s, the table names %s" % (sorted(with_main), MODULES_WITH_MAIN))
    env = dict(os.environ, PYTHONPATH=local_dir, PYTHONDONTWRITEBYTECODE="1")

    def run(module):
        with tempfile.TemporaryDirectory() as cwd:
            r = subprocess.run([sys.executable, "-c", LAUNCH.format(module), "--help"], cwd=cwd, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace", timeout=120)
        problem = usage_problem(module, r.returncode, r.stdout)
        return None if problem is None else "%s --help: %s\n%s%s" % (module, problem, r.stdout[-2000:], r.stderr[-2000:])

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        asked = sorted((set(with_main) | set(MODULES_WITH_MAIN)) - MODULES_WITHOUT_HELP_OPTION)
        problems += [p for p in pool.map(run, asked) if p]
    return problems


def signature_line(name):
    return re.compile(r"^(\d+\. )?%s\(.*\)( -> .*)?$" % re.escape(name))


def says_more_than_signature(obj, name):
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return False
    sig = signature_line(name)
    text = [l.strip() for l in inspect.cleandoc(doc).splitlines()]
    return any(l and l != "Overloaded function." and not sig.match(l) for l in text)


def public_callables(module):
    for name, obj in vars(module).items():
        if name.startswith("_") or inspect.ismodule(obj) or not callable(obj):
            continue
        yield name, obj
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and callable(value) and not inspect.isclass(value):
                    yield name + "." + member, value


def undocumented(module):
    return [q for q, obj in public_callables(module) if not says_more_than_signature(obj, q.split(".")[-1])]


def check_docs(local_dir):
    problems = []
    for name in built_modules(local_dir):
        missing = undocumented(importlib.import_module(name))
        if missing:
            problems.append("%s: no docstring beyond the signature for %s" % (name, ", ".join(missing)))
    return problems


def exported_symbols(path):
    """Names the shared object defines for others: its dynamic symbol table
    (ELF, 64-bit, little-endian), defined, global, weak or unique, not hidden."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("%s: not a 64-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strings = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name, info, other, shndx = struct.unpack_from("<IBBH", data, at)
            if shndx == 0 or (info >> 4) not in (1, 2, 10) or (other & 3) in (1, 2):
                continue
            end = data.index(b"\0", strings + name)
            names.append(data[strings + name:end].decode())
    return sorted(names)


def check_exports(local_dir):
    problems = []
    for folder, dirs, files in os.walk(local_dir):
        if os.path.relpath(folder, local_dir).split(os.sep)[0] == "lib":
            continue
        for f in sorted(files):
            if ".cpython-" in f and f.endswith(".so"):
                wanted = ["PyInit_" + f.split(".cpython-")[0]]
                found = exported_symbols(os.path.join(folder, f))
                if found != wanted:
                    extra = [n for n in found if n not in wanted]
                    problems.append("%s: exports %d symbols besides its entry (%s)" %
                                    (os.path.relpath(os.path.join(folder, f), local_dir), len(extra),
                                     ", ".join(extra[:3])) if wanted[0] in found else
                                    "%s: no %s" % (f, wanted[0]))
    return problems


def self_test():
    # The judges themselves, on made-up answers.
    assert usage_problem("main", 0, "usage: main.py --tcp-host HOST\n") is None
    assert usage_problem("capture_feed", 0, "[STARTUP] begins\nusage: capture_feed [-h]\n") is None
    assert usage_problem("agent_entry", 0, "usage: ethology_engine [-h]\n") is None
    assert usage_problem("agent_entry", 0, "usage: agent_entry [-h]\n") is not None
    assert usage_problem("storage", 0, "usage: -c [-h]\n") is not None
    assert usage_problem("sidepair_tracker", 1, "usage: sidepair_tracker\n") is not None
    assert usage_problem("main", 1, "usage: main.py\n") is not None
    assert usage_problem("main", 0, "") is not None

    def bare():
        pass
    bare.__doc__ = "bare(x: int) -> int\n"
    assert not says_more_than_signature(bare, "bare")
    bare.__doc__ = "bare(*args, **kwargs)\nOverloaded function.\n\n1. bare(x: int) -> int\n\n2. bare(x: str) -> int\n"
    assert not says_more_than_signature(bare, "bare")
    bare.__doc__ = "bare(x: int) -> int\n\nThe number of fish in x frames.\n"
    assert says_more_than_signature(bare, "bare")
    bare.__doc__ = None
    assert not says_more_than_signature(bare, "bare")


if __name__ == "__main__":
    self_test()
    checks = {"help": check_help, "docs": check_docs, "exports": check_exports}
    if len(sys.argv) != 3 or sys.argv[1] not in checks:
        sys.exit(__doc__)
    local = os.path.abspath(sys.argv[2])
    sys.path.insert(0, local)
    found = checks[sys.argv[1]](local)
    for p in found:
        print(p)
    sys.exit(1 if found else 0)
