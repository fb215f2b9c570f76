"""Checks what `make wheel` built, before and after installing it.

    check_wheel.py archives DIST GLIBC
                                    the wheel in DIST is tagged for glibc GLIBC (2_28) or older,
                                    and `auditwheel show` finds its modules fit that tag; it
                                    carries the licence and the stubs with a docstring on every
                                    function; the sdist in DIST carries the licence
    check_wheel.py installed DIST   every top-level module the wheel ships imports from the
                                    running interpreter's site-packages, not from a source tree

Exits with a message naming the first thing that is wrong.
"""

import ast
import importlib
import pathlib
import re
import subprocess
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


# The legacy manylinux tags and the glibc each of them stands for.
LEGACY_MANYLINUX = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def manylinux_glibc(tag: str) -> tuple[int, int] | None:
    """The glibc version a platform tag requires ("manylinux_2_28_x86_64" -> (2, 28)), None for a
    tag that is not manylinux."""
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if match:
        return int(match[1]), int(match[2])
    return LEGACY_MANYLINUX.get(tag.split("_", 1)[0])


def check_platform(wheel: pathlib.Path, glibc: tuple[int, int]) -> None:
    """The wheel's tags and what auditwheel reads in its modules both ask for glibc <= glibc."""
    wanted = "_".join(map(str, glibc))
    for tag in wheel.stem.split("-")[-1].split("."):
        needs = manylinux_glibc(tag)
        if needs is None or needs > glibc:
            fail(f"{wheel.name}: platform tag {tag} is not manylinux_{wanted} or older")
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True
    )
    text = " ".join(shown.stdout.split())
    constraint = re.search(r'constrains the platform tag to "([^"]+)"', text)
    if shown.returncode != 0 or not constraint:
        fail(f"auditwheel show {wheel.name} gave no platform tag:\n{shown.stdout}{shown.stderr}")
    needs = manylinux_glibc(constraint[1])
    if needs is None or needs > glibc:
        fail(f"auditwheel show: {wheel.name} needs {constraint[1]}, newer than manylinux_{wanted}")
    print(f"check_wheel: auditwheel show: {constraint[0]}")


def check_archives(dist: pathlib.Path, glibc: tuple[int, int]) -> None:
    wheel = one(dist, "bitloom-*.whl")
    check_platform(wheel, glibc)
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
    print(f"check_wheel: {wheel.name}: LICENSE, documented stubs; {sdist.name}: LICENSE")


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
    arguments = sys.argv[1:]
    if arguments[:1] == ["archives"] and len(arguments) == 3 and re.fullmatch(r"\d+_\d+", arguments[2]):
        major, minor = arguments[2].split("_")
        check_archives(pathlib.Path(arguments[1]), (int(major), int(minor)))
    elif arguments[:1] == ["installed"] and len(arguments) == 2:
        check_installed(pathlib.Path(arguments[1]))
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
