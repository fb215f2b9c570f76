"""Checks what `make wheel` built, before and after installing it.

    check_wheel.py archives DIST    the wheel in DIST has a manylinux tag and carries the licence
                                    and the stubs with a docstring on every function; the sdist
                                    in DIST carries the licence
    check_wheel.py installed DIST   every top-level module the wheel ships imports from the
                                    running interpreter's site-packages, not from a source tree

Exits with a message naming the first thing that is wrong.
"""

import ast
import importlib
import pathlib
import sys
import sysconfig
import tarfile
import zipfile


def fail(message: str) -> None:
    sys.exit(f"check_wheel: {message}")


def one(dist: pathlib.Path, pattern: str) -> pathlib.Path:
    found = sorted(dist.glob(pattern))
    if len(found) != 1:
        fail(f"expected one {pattern} in {dist}, found {[p.name for p in found]}")
    return found[0]


def undocumented_functions(source: str) -> list[str]:
    tree = ast.parse(source)
    return [
        node.name
        for node in ast.walk(tree)
        if isinstance(node, ast.FunctionDef) and ast.get_docstring(node) is None
    ]


def check_archives(dist: pathlib.Path) -> None:
    wheel = one(dist, "bitloom-*.whl")
    platform_tag = wheel.stem.split("-")[-1]
    if not all(tag.startswith("manylinux") for tag in platform_tag.split(".")):
        fail(f"{wheel.name} is not tagged manylinux")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        licences = [n for n in names if ".dist-info/" in n and n.rsplit("/", 1)[-1] == "LICENSE"]
        if not licences or b"MIT License" not in archive.read(licences[0]):
            fail(f"{wheel.name} carries no MIT LICENSE in its .dist-info")
        for stub in ("bitloom.pyi", "bitloom-stubs/__init__.pyi"):
            if stub not in names:
                fail(f"{wheel.name} lacks {stub}")
            source = archive.read(stub).decode()
            if "def " not in source:
                fail(f"{stub} in {wheel.name} defines no function")
            missing = undocumented_functions(source)
            if missing:
                fail(f"{stub} in {wheel.name}: functions without a docstring: {missing}")
    sdist = one(dist, "bitloom-*.tar.gz")
    with tarfile.open(sdist) as archive:
        if not any(n.count("/") == 1 and n.endswith("/LICENSE") for n in archive.getnames()):
            fail(f"{sdist.name} carries no LICENSE at its top")
    print(f"check_wheel: {wheel.name}: manylinux, LICENSE, documented stubs; {sdist.name}: LICENSE")


def top_level_modules(wheel: pathlib.Path) -> set[str]:
    """The importable top-level names of the wheel: packages and extension or source modules."""
    modules = set()
    with zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            head = name.split("/", 1)[0]
            if head.endswith((".dist-info", ".data", ".libs")) or head.endswith("-stubs"):
                continue
            if "/" in name:
                if name.endswith("/__init__.py"):
                    modules.add(head)
            elif name.endswith((".so", ".py")):
                modules.add(head.split(".", 1)[0])
    return modules


def check_installed(dist: pathlib.Path) -> None:
    wheel = one(dist, "bitloom-*.whl")
    site = {pathlib.Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    modules = top_level_modules(wheel)
    if "bitloom" not in modules:
        fail(f"{wheel.name} ships no module bitloom (found {sorted(modules)})")
    for name in sorted(modules):
        where = pathlib.Path(importlib.import_module(name).__file__).resolve()
        if not any(where.is_relative_to(s) for s in site):
            fail(f"{name} imports from {where}, outside {sorted(map(str, site))}")
        print(f"check_wheel: {name} imports from {where}")


def main() -> None:
    if len(sys.argv) != 3 or sys.argv[1] not in ("archives", "installed"):
        fail(__doc__)
    dist = pathlib.Path(sys.argv[2])
    check_archives(dist) if sys.argv[1] == "archives" else check_installed(dist)


if __name__ == "__main__":
    main()
