#!/usr/bin/env python3
"""Lists names that two files of one unity batch (a test executable's or a library's) both declare
at namespace scope.

Usage: scripts/unity-clashes.py [build tree, default build]  (after a configure)
A quick check before building: it reads the batches under <tree>/**/*_unity/ and looks at the
declarations that start a line inside each file's namespaces (Google style does not indent them).
Repeated aliases and using-declarations of the same thing are fine and not listed. The compiler
has the last word: a clash it finds that this misses is a redefinition error in unity_<n>.cpp.
"""
import collections
import pathlib
import re
import sys

DECLARATIONS = [
    re.compile(r"^(?:static\s+|inline\s+)*(?:constexpr|const)\s[^=;(]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)"),
    re.compile(r"^(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\s*(?:final\s*)?[:{]"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^using\s+(?:[\w:]+::)?(\w+)\s*;"),
    re.compile(r"^namespace\s+(\w+)\s*="),
    re.compile(r"^#define\s+(\w+)"),
    re.compile(r"^(?:MATCHER(?:_P\d?)?|ACTION(?:_P\d?)?)\((\w+)"),
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|\[\[nodiscard\]\]\s+)*"
               r"(?!return|else|if|while|for|TEST|TYPED_TEST|INSTANTIATE|namespace)"
               r"[\w:<>,\s*&]+?[\s*&](\w+)\s*\([^;]*$"),
    re.compile(r"^(?!using|return|namespace|TEST)[\w:<>]+(?:<[^;=]*>)?\s+(\w+)\s*(?:=|\{|;)"),
]
NOT_NAMES = {"operator", "main", "override", "const"}


def declarations(source):
    """(enclosing named namespaces, name, line) for each namespace-scope declaration."""
    stack = []
    for line in source.read_text(errors="replace").splitlines():
        opened = re.match(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*\{", line)
        if opened:
            stack.append(opened.group(1))
            continue
        if stack and re.match(r"^\}\s*(//\s*namespace.*)?$", line):
            stack.pop()
            continue
        if not line.strip() or line.startswith(("}", " ", "\t", "//", "#include", "#pragma", "#undef")):
            continue
        for pattern in DECLARATIONS:
            found = pattern.match(line)
            if found:
                if found.group(1) not in NOT_NAMES:
                    yield "::".join(n for n in stack if n), found.group(1), line.strip()
                break


def main():
    tree = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    clashes = 0
    for batch in sorted(tree.glob("**/*_unity/unity_*.cpp")):
        seen = collections.defaultdict(dict)
        # A library batch renames these for each of its sources.
        own = set(re.findall(r"^#define (\w+) \1_\d+$", batch.read_text(), re.M))
        for include in re.findall(r'^#include "(.*)"$', batch.read_text(), re.M):
            source = (batch.parent / include).resolve()
            for namespace, name, line in declarations(source):
                if name in own:
                    continue
                seen[(namespace, name)].setdefault(source.name, line)
        for (namespace, name), files in sorted(seen.items()):
            lines = set(files.values())
            same_alias = len(lines) == 1 and all(re.match(r"(using|namespace)\b", l) for l in lines)
            if len(files) > 1 and not same_alias:
                clashes += 1
                print(f"{batch.relative_to(tree)}: {namespace}::{name}: {' '.join(sorted(files))}")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
