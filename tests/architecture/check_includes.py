#!/usr/bin/env python3
"""Checks every include of ours in src/ against the module table of docs/architecture.md.

Each row's "may include" column lists, in backticks, the modules (`doc`, `platform/actions`)
and single headers (`session/status.h`) the module may include besides itself. Exits 1 and
names every include that its row does not allow, or a module the table does not list.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
src = root / "src"

allowed = {}
for line in (root / "docs" / "architecture.md").read_text().splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) != 3 or not cells[0].startswith("`"):
        continue
    module = cells[0].strip("`")
    allowed[module] = set(re.findall(r"`([^`]+)`", cells[2]))

# Folders below platform that are modules of their own.
platform_modules = {p.name for p in (src / "platform").iterdir() if p.is_dir() and f"platform/{p.name}" in allowed}


def module_of_header(path: str) -> str:
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2 and parts[1] in platform_modules:
        return f"platform/{parts[1]}"
    return parts[0]


def module_of_file(file: pathlib.Path) -> str:
    rel = file.relative_to(src)
    if len(rel.parts) == 1:
        return rel.name
    return module_of_header(rel.as_posix())


ours = {p.name for p in src.iterdir() if p.is_dir()}
problems = []
for file in sorted(src.rglob("*")):
    if file.suffix not in (".h", ".cpp"):
        continue
    module = module_of_file(file)
    if module not in allowed:
        problems.append(f"{file.relative_to(root)}: module {module} is not in the table")
        continue
    for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
        match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not match or match.group(1).split("/")[0] not in ours:
            continue
        header = match.group(1)
        target = module_of_header(header)
        if target == module or target in allowed[module] or header in allowed[module]:
            continue
        problems.append(f"{file.relative_to(root)}:{number}: {module} includes {header}")

for problem in problems:
    print(problem)
print(f"{len(problems)} include(s) outside the table" if problems else "every include matches the table")
sys.exit(1 if problems else 0)
