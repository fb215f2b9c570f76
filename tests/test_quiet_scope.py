"""The check behind "no Python code runs here" (src/capi/quiet.hpp), built as the sanitizer
build builds it: a scope over a dict stops the process, naming the scope, when Python code run
inside it changed the dict, and lets a scope in which nothing changed it end quietly.

The check is compiled into a small extension module of its own (bitloom keeps exactly its
functions), which runs in a child process since a firing check ends the process."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"

# scoped(d, f): opens a scope over the dict d, calls f() inside it, and closes the scope.
PROBE = r"""
#include <Python.h>
#include "capi/quiet.hpp"

static PyObject* scoped(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 2 || !PyDict_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "scoped(dict, callable)");
        return nullptr;
    }
    PyObject* result;
    {
        bitloom::py::QuietScope quiet("the probe's scope", args[0]);
        result = PyObject_CallNoArgs(args[1]);
    }
    return result;
}

static PyMethodDef methods[] = {
    {"scoped", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scoped)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "quiet_probe", nullptr, -1, methods,
                                 nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_quiet_probe() { return PyModule_Create(&definition); }
"""


@pytest.fixture(scope="module")
def probe_dir(tmp_path_factory):
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the probe with")
    if not (SOURCES / "capi" / "quiet.cpp").exists():
        pytest.skip("the sources are not beside this copy of the tests (an installed wheel)")
    folder = tmp_path_factory.mktemp("quiet_probe")
    source = folder / "probe.cpp"
    source.write_text(PROBE)
    target = folder / ("quiet_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [
            compiler, "-std=c++20", "-shared", "-fPIC", "-O1", "-DBITLOOM_CHECK_INVARIANTS",
            f"-I{SOURCES}", f"-I{sysconfig.get_paths()['include']}",
            str(source), str(SOURCES / "capi" / "quiet.cpp"), "-o", str(target),
        ],
        check=True,
    )
    return folder


def run_probe(probe_dir, body):
    script = "import quiet_probe\n" + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=str(probe_dir))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)


@pytest.mark.parametrize(
    "change",
    [
        "d['bits'] = 17",  # a value replaced: same size
        "d['extra'] = 1",  # an entry added
        "del d['name']",  # an entry removed
        "d.clear()",
        # the same keys and values in another order
        "items = list(d.items())[::-1]; d.clear(); d.update(items)",
    ],
)
def test_python_code_that_changes_the_dict_inside_the_scope_stops_the_process(probe_dir, change):
    done = run_probe(
        probe_dir,
        f"""
        d = {{"name": "x", "bits": 16}}
        def change():
            {change}
        quiet_probe.scoped(d, change)
        print("not stopped")
        """,
    )
    assert done.returncode != 0
    assert "not stopped" not in done.stdout
    assert "Python code ran where none may run (the probe's scope)" in done.stderr


def test_a_scope_in_which_the_dict_stays_as_it_was_ends_quietly(probe_dir):
    done = run_probe(
        probe_dir,
        """
        d = {"name": "x", "bits": 16}
        other = {}
        def leave_it():
            other["bits"] = d["bits"]  # reads it, changes another dict
            return "returned"
        print(quiet_probe.scoped(d, leave_it))
        """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "returned"
