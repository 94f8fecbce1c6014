#!/usr/bin/env python3
"""Checks the module layering by the #include lines: a module uses only the
modules it may (CMakeLists.txt links each to exactly those, and its
quorvin_module lines must say what the table below says), and only the
platform and net modules include headers of the operating system or of
OpenSSL.

usage: check_layers.py SOURCE_DIR

Prints every include that breaks a rule, as file:line: what, and exits 1
when there is one. Tests (*_test.cc, and the set-ups they share in
*_test.h) may also include the test support (support/...).
"""
import os
import re
import sys

# Each module and the modules it may use, lowest first.
ALLOWED = {
    "base": set(),
    "platform": {"base"},
    "bbs": {"base", "platform"},
    "jam": {"base", "platform"},
    "queue": {"base", "platform"},
    "mime": {"base"},
    "net": {"base", "platform"},
    "actions": {"base", "platform", "bbs", "jam", "queue", "mime", "net"},
    "cli": {"base", "platform", "bbs", "jam", "queue", "mime", "net", "actions"},
}
# Headers of the operating system and of OpenSSL.
OS_HEADERS = re.compile(
    r"^(unistd|fcntl|dirent|poll|signal|netdb|dlfcn|spawn|termios|pwd|grp|pthread)\.h$|"
    r"^(sys|netinet|arpa|openssl|linux)/")
OS_MODULES = {"platform", "net"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# A module as CMakeLists.txt declares it: quorvin_module(name used...).
MODULE = re.compile(r"^\s*quorvin_module\(\s*(\w+)((?:\s+\w+)*)\s*\)", re.M)


def check_cmake(root):
    """The modules CMakeLists.txt links each module to, against ALLOWED."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        declared = {m.group(1): set(m.group(2).split()) for m in MODULE.finditer(f.read())}
    bad = []
    for mod in sorted(set(ALLOWED) | set(declared)):
        if mod not in declared:
            bad.append(f"CMakeLists.txt: no quorvin_module({mod} ...)")
        elif mod not in ALLOWED:
            bad.append(f"CMakeLists.txt: quorvin_module({mod}) is not in the table")
        elif declared[mod] != ALLOWED[mod]:
            bad.append(f"CMakeLists.txt: {mod} links {', '.join(sorted(declared[mod])) or 'nothing'}, "
                       f"the table says {', '.join(sorted(ALLOWED[mod])) or 'nothing'}")
    return bad


def main():
    src = os.path.join(sys.argv[1], "src")
    bad = check_cmake(sys.argv[1])
    for mod in sorted(os.listdir(src)):
        d = os.path.join(src, mod)
        if not os.path.isdir(d):
            continue
        if mod not in ALLOWED:
            bad.append(f"src/{mod}: a module the layering does not name")
            continue
        for name in sorted(os.listdir(d)):
            if not name.endswith((".cc", ".h")):
                continue
            test = name.endswith(("_test.cc", "_test.h"))
            path = os.path.join(d, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for no, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, inc = m.groups()
                    where = f"src/{mod}/{name}:{no}"
                    if kind == "<":
                        if OS_HEADERS.search(inc) and mod not in OS_MODULES and not test:
                            bad.append(f"{where}: <{inc}> (operating system headers only in platform and net)")
                        continue
                    top = inc.split("/", 1)[0]
                    if "/" not in inc or top == mod:
                        continue
                    if top == "support" and test:
                        continue
                    if top not in ALLOWED[mod]:
                        bad.append(f'{where}: "{inc}" ({mod} may use {", ".join(sorted(ALLOWED[mod])) or "nothing"})')
    for b in bad:
        print(b)
    if bad:
        print(f"check_layers: {len(bad)} break(s) of the layering")
        return 1
    print("check_layers: every include keeps to the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
