"""The README's examples run, and every result they show is what the code gives.

Every ```python block of README.md runs, top to bottom, in one shared namespace (a later block
may use what an earlier one defined). A statement's result is written as a comment, on its last
line or on the comment lines right below it, in one of three forms:

    expression  # -> REPR           the expression's value; REPR is its repr(), what the
                                    interactive interpreter shows
    statement   # raises TEXT       the statement raises; TEXT is the last line of the
                                    traceback Python prints, "ValueError: message"
    statement   # prints:           what the statement writes to stdout, one comment line per
    # LINE                          output line ("# " followed by the line; "#" alone for an
    # LINE                          empty line)

A comment at the end of a code line must be one of these results, so that nothing there looks
like an output without being checked; remarks go on lines of their own. A statement without a
result comment must simply run without raising. A block that is not meant to run is written as
```text (or another language), or is preceded by the line <!-- readme-test: skip -->.

The README's python blocks and the scripts of examples/ also pass mypy against the installed
stubs, in mypy's default mode plus the bodies of unannotated functions and a check that no code
goes unchecked as unreachable. A statement whose result is "# raises" is left out: it shows a
misuse, binds nothing, and a call typed NoReturn would make all that follows unreachable.

The encoding-name table is checked against the module: every spelling it lists is accepted in
exactly the directions it claims, in any letter case, and (when the sources are at hand) it lists
every spelling of the two name tables in src/codec/.
"""

import ast
import contextlib
import io
import itertools
import os
import pathlib
import re
import subprocess
import sys
import tokenize
import traceback

import pytest

import bitloom

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
SKIP_MARKER = "<!-- readme-test: skip -->"
# A block after this line reads the packet archives of ../shared/data/space_packet_parser (or
# of $BITLOOM_PACKET_DATA) from the repository's folder, and is left out where they are not.
ARCHIVES_MARKER = "<!-- readme-test: needs the packet archives -->"
ARCHIVES = pathlib.Path(os.environ.get("BITLOOM_PACKET_DATA", ROOT.parent / "shared" / "data" / "space_packet_parser"))


def python_blocks(markdown: str) -> list[tuple[int, str]]:
    """(line number of the block's first code line, code) for every ```python block to run."""
    blocks = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        fence = re.fullmatch(r"(`{3,})\s*(\S*).*", lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not lines[end].startswith(fence.group(1)):
            end += 1
        marker = lines[i - 1].strip() if i > 0 else ""
        skipped = marker == SKIP_MARKER or (marker == ARCHIVES_MARKER and not (ARCHIVES / "ctim").is_dir())
        if fence.group(2) == "python" and not skipped:
            blocks.append((i + 2, "\n".join(lines[i + 1 : end]) + "\n"))
        i = end + 1
    return blocks


RESULT = re.compile(r"#\s*(?:->\s?(?P<value>.*)|raises\s(?P<raised>.*)|(?P<prints>prints:)\s*)$")


def results_of(code: str, first_line: int) -> tuple[dict[int, tuple[str, str | list[str]]], list[str]]:
    """The result comments of a block, keyed by the end line of the statement they belong to,
    and the problems found with the block's comments."""
    tree = ast.parse(code)
    ends = {stmt.end_lineno: stmt for stmt in tree.body}
    code_lines = code.splitlines()
    comments = [
        (tok.start[0], tok.string, tok.line[: tok.start[1]].strip() == "")
        for tok in tokenize.generate_tokens(io.StringIO(code).readline)
        if tok.type == tokenize.COMMENT
    ]
    full_line = {line: text for line, text, alone in comments if alone}
    results, problems = {}, []
    for line, text, alone in comments:
        where = f"README.md:{first_line + line - 1}"
        match = RESULT.fullmatch(text)
        if not alone and not match:
            problems.append(f"{where}: a comment after code must be a result (# -> / # raises / # prints:): {text}")
            continue
        if not match:
            continue
        # The statement the result belongs to: the one ending on this line, or, for a comment
        # line of its own, the one ending right above this run of comment lines.
        owner = line
        if alone:
            owner -= 1
            while owner in full_line or (owner > 0 and not code_lines[owner - 1].strip()):
                if owner not in full_line:
                    owner = 0  # a blank line separates the comment from any statement
                    break
                owner -= 1
        if owner not in ends:
            problems.append(f"{where}: result comment belongs to no statement ending there: {text}")
            continue
        if owner in results:
            problems.append(f"{where}: a second result for one statement: {text}")
            continue
        if match["prints"]:
            printed = []
            following = line + 1
            while following in full_line and not RESULT.fullmatch(full_line[following]):
                printed.append(re.sub(r"^# ?", "", full_line[following]))
                following += 1
            results[owner] = ("prints", printed)
        elif match["raised"] is not None:
            results[owner] = ("raises", match["raised"])
        else:
            results[owner] = ("value", match["value"])
    return results, problems


def run_blocks(markdown: str) -> tuple[list[str], int]:
    """Runs the python blocks of a README text; returns the mismatches and the count of results
    checked."""
    namespace: dict = {"__name__": "readme"}
    problems, checked = [], 0
    for first_line, code in python_blocks(markdown):
        results, comment_problems = results_of(code, first_line)
        problems += comment_problems
        for stmt in ast.parse(code).body:
            where = f"README.md:{first_line + stmt.lineno - 1}"
            kind, expected = results.get(stmt.end_lineno, (None, None))
            if kind == "value" and not isinstance(stmt, ast.Expr):
                problems.append(f"{where}: '# ->' needs an expression, not a {type(stmt).__name__}")
                continue
            output = io.StringIO()
            try:
                with contextlib.redirect_stdout(output):
                    if isinstance(stmt, ast.Expr):
                        value = eval(compile(ast.Expression(stmt.value), where, "eval"), namespace)
                    else:
                        exec(compile(ast.Module([stmt], []), where, "exec"), namespace)
            except Exception as error:  # noqa: BLE001 - every failure is reported with its line
                shown = "".join(traceback.format_exception_only(error)).strip()
                if kind != "raises":
                    problems.append(f"{where}: raised {shown}")
                elif shown != expected:
                    problems.append(f"{where}: raises\n    {shown}\n  but the README says\n    {expected}")
                checked += kind == "raises"
                continue
            if kind == "raises":
                problems.append(f"{where}: the README says it raises {expected}, but it did not")
            elif kind == "value":
                checked += 1
                if repr(value) != expected:
                    problems.append(f"{where}: gives\n    {value!r}\n  but the README says\n    {expected}")
            elif kind == "prints":
                checked += 1
                if output.getvalue().splitlines() != expected:
                    problems.append(
                        f"{where}: prints\n{output.getvalue()}  but the README says\n" + "\n".join(expected)
                    )
    return problems, checked


def test_every_result_shown_in_the_readme_is_what_the_code_gives(monkeypatch):
    monkeypatch.chdir(ROOT)  # the blocks name the packet archives by their path from here
    problems, checked = run_blocks(README.read_text(encoding="utf-8"))
    assert not problems, "\n".join(problems)
    assert checked > 0, "the README shows no checked result"


def test_the_checker_catches_each_kind_of_drift():
    wrong = '''
```python
1 + 1  # -> 3
[].pop()  # raises IndexError: pop from a full list
print("a")  # prints:
# b
int("7")  # -> 7
x = 5  # five
```

<!-- readme-test: skip -->
```python
this does not run
```
'''
    problems, checked = run_blocks(wrong)
    assert len(problems) == 4, problems
    assert [p.split(":", 2)[1] for p in problems] == ["8", "3", "4", "5"]
    assert checked == 4


# -- typing ---------------------------------------------------------------------------------

EXAMPLES = ROOT / "examples"

# What mypy must refuse, in the same run: shows that it reads bitloom's stubs (an untyped bitloom
# would pass) and that its errors reach the test.
PROBE = 'import bitloom\n\nbitloom.unpack_parameters(b"", 0, []) + 1\n'
PROBE_LINE = 3

MYPY_ERROR = re.compile(r"(?P<file>[^:\n]+):(?P<line>\d+): error: (?P<message>.*)")


def readme_as_module(markdown: str) -> str:
    """The python blocks of a README text as one module without the statements shown to raise,
    each code line on its README line so that mypy's line numbers are the README's."""
    lines = [""] * len(markdown.splitlines())
    for first_line, code in python_blocks(markdown):
        results, _ = results_of(code, first_line)
        raising = {
            line
            for stmt in ast.parse(code).body
            if results.get(stmt.end_lineno, ("",))[0] == "raises"
            for line in range(stmt.lineno, stmt.end_lineno + 1)
        }
        for number, line in enumerate(code.splitlines(), 1):
            if number not in raising:
                lines[first_line + number - 2] = line
    return "\n".join(lines) + "\n"


def test_readme_as_module_keeps_the_readme_lines():
    markdown = """text

```python
x = 1
int("a")  # raises ValueError: invalid literal for int() with base 10: 'a'
```

```python
len(
    5,
)  # raises TypeError: object of type 'int' has no len()
```
"""
    lines = readme_as_module(markdown).splitlines()
    assert lines[3] == "x = 1"
    assert [number for number, line in enumerate(lines, 1) if line] == [4]
    assert len(lines) == 12


def test_readme_and_examples_pass_mypy(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "readme_blocks.py").write_text(readme_as_module(README.read_text(encoding="utf-8")))
    (tmp_path / "probe.py").write_text(PROBE)
    examples = sorted(EXAMPLES.glob("*.py")) if EXAMPLES.is_dir() else []
    # A fresh cache in tmp_path, so the run is the same from a fresh clone. The README is one
    # interactive session whose later sections reuse a name for something else (header, a recipe
    # first, then a Layout). matplotlib, which only the examples extra installs, counts as untyped
    # when it is not at hand.
    config = tmp_path / "mypy.ini"
    config.write_text(
        f"[mypy]\ncache_dir = {tmp_path / 'cache'}\ncheck_untyped_defs = True\nwarn_unreachable = True\n"
        "[mypy-readme_blocks]\nallow_redefinition = True\n"
        "[mypy-matplotlib.*]\nignore_missing_imports = True\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "readme_blocks.py", "probe.py", *map(str, examples)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    errors = [m for m in map(MYPY_ERROR.fullmatch, result.stdout.splitlines()) if m]
    probe = [e for e in errors if e["file"] == "probe.py"]
    assert [int(e["line"]) for e in probe] == [PROBE_LINE], result.stdout + result.stderr
    wrong = [
        f"README.md:{e['line']}: {e['message']}" if e["file"] == "readme_blocks.py" else e.group(0)
        for e in errors
        if e["file"] != "probe.py"
    ]
    assert not wrong, "\n".join(wrong)
    assert result.returncode == 1 and not result.stderr, result.stdout + result.stderr
    if not examples:
        pytest.skip("examples/ is not at hand; the README's blocks passed")


# -- the encoding-name table -----------------------------------------------------------------

TABLE_HEADING = "## Encoding names"


def encoding_table() -> list[dict[str, list[str]]]:
    """The rows of the README's encoding table: the spellings of each column."""
    text = README.read_text(encoding="utf-8")
    lines = text.split(TABLE_HEADING, 1)[1].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = list(itertools.takewhile(lambda line: line.startswith("|"), lines[start:]))
    header = [cell.strip().lower() for cell in rows[0].strip("|").split("|")]
    table = []
    for row in rows[2:]:
        cells = dict(zip(header, (cell.strip() for cell in row.strip("|").split("|"))))
        table.append({column: re.findall(r"`([^`]+)`", cells[column]) for column in header})
    return table


def spellings_by_direction() -> tuple[set[str], set[str]]:
    packing, unpacking = set(), set()
    for row in encoding_table():
        both = row["packing and unpacking"]
        packing.update(both + row["packing only"])
        unpacking.update(both + row["unpacking only"])
    return packing, unpacking


def packs(name: str) -> bool:
    item = {"name": "x", "encoding": name, "bits": 32, "value": 0, "byte_order": "big", "reverse_bits": False}
    try:
        bitloom.pack_parameters([item])
    except ValueError as error:
        return not str(error).startswith("ValueError: Unsupported encoding type")
    return True


def unpacks(name: str) -> bool:
    item = {"name": "x", "encoding": name, "bits": 32, "byte_order": "big", "reverse_bits": False}
    try:
        bitloom.unpack_parameters(b"\x30\x30\x30\xc0", 0, [item])
    except ValueError as error:
        return not str(error).startswith("ValueError: Unsupported encoding type")
    return True


def test_the_encoding_table_lists_each_spelling_once():
    columns = ("packing and unpacking", "packing only", "unpacking only")
    spellings = [spelling for row in encoding_table() for column in columns for spelling in row[column]]
    assert len(spellings) == len(set(spellings))
    assert len(spellings) > 60


def test_the_encoding_table_says_which_direction_accepts_each_spelling():
    packing, unpacking = spellings_by_direction()
    wrong = [
        (name, "pack" if name in packing else "no pack", "unpack" if name in unpacking else "no unpack")
        for name in sorted(packing | unpacking)
        for shown in (name, name.upper())
        if (packs(shown), unpacks(shown)) != (name in packing, name in unpacking)
    ]
    assert not wrong, f"the README claims wrongly for: {wrong}"


def source_spellings(path: pathlib.Path, pattern: str) -> set[str]:
    return set(re.findall(pattern, path.read_text(encoding="utf-8")))


def test_the_encoding_table_lists_every_spelling_of_the_sources():
    pack_source = ROOT / "src" / "codec" / "pack_encodings.hpp"
    unpack_source = ROOT / "src" / "codec" / "unpack_encodings.cpp"
    if not (pack_source.exists() and unpack_source.exists()):
        pytest.skip("the name tables' sources are not at hand (an installed copy of the tests)")
    packing, unpacking = spellings_by_direction()
    # Rows of the packing table: {"name", ...}; rows of the unpacking table: {...}, {"a", "b"}}.
    pack_names = source_spellings(pack_source, r'\{"([^"]+)", (?:\{|family|text)')
    unpack_rows = re.findall(r'\{((?:"[^"]+",?\s*)+)\}\}', unpack_source.read_text(encoding="utf-8"))
    unpack_names = {name for row in unpack_rows for name in re.findall(r'"([^"]+)"', row)}
    assert len(pack_names) > 60 and len(unpack_names) > 60  # the patterns still find the rows
    assert packing == pack_names
    assert unpacking == unpack_names
