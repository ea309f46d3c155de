"""pack reads dicts straight from their storage on the CPython versions whose
layout it knows (3.12 to 3.15). Its picture of that storage must be the
interpreter's own: compiled against the internal header of the interpreter that
runs the test, the offsets and sizes agree. On other versions pack takes the
public API, and the test says so by skipping."""

from __future__ import annotations

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

# The header compiles with pybind11's; an environment with only the installed
# package (such as the wheel's test run) has no pybind11 and skips this check.
pybind11 = pytest.importorskip(
    "pybind11", reason="Compiling the header needs pybind11, which is not installed."
)

ROOT = Path(__file__).resolve().parents[2]
INCLUDE = sysconfig.get_paths()["include"]
LIBDIR = sysconfig.get_config_var("LIBDIR")
PYTHON_LIBRARY = f"-lpython{sysconfig.get_config_var('LDVERSION')}"

INTERPRETER = r"""
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_dict.h>
#include <stddef.h>
#include <stdio.h>
int main(void) {
    printf("%zu %zu %zu %zu %zu %zu %zu %zu %zu %d\n",
           offsetof(PyDictKeysObject, dk_log2_index_bytes), offsetof(PyDictKeysObject, dk_kind),
           offsetof(PyDictKeysObject, dk_nentries), offsetof(PyDictKeysObject, dk_indices),
           sizeof(PyDictKeyEntry), offsetof(PyDictKeyEntry, me_key), offsetof(PyDictKeyEntry, me_value),
           sizeof(PyDictUnicodeEntry), offsetof(PyDictUnicodeEntry, me_value), DICT_KEYS_GENERAL);
    return 0;
}
"""

OURS = r"""
#include <cstddef>
#include <cstdio>
#include "vardel/py_tools/py_convert.hpp"
#ifndef VARDEL_DICT_LAYOUT
int main() { std::puts("public API"); }
#else
namespace layout = Vardel::PyTools::dict_layout;
int main() {
    std::printf("%zu %zu %zu %zu %zu %zu %zu %zu %zu %d\n",
                offsetof(layout::Keys, log2_index_bytes), offsetof(layout::Keys, kind),
                offsetof(layout::Keys, nentries), sizeof(layout::Keys),
                sizeof(layout::Entry), offsetof(layout::Entry, key), offsetof(layout::Entry, value),
                sizeof(layout::UnicodeEntry), offsetof(layout::UnicodeEntry, value),
                static_cast<int>(layout::GENERAL));
}
#endif
"""


def run(compiler: str, source: str, suffix: str, tmp_path: Path, *flags: str) -> str:
    path = tmp_path / f"layout{suffix}"
    path.write_text(source)
    program = tmp_path / f"layout{suffix}.out"
    subprocess.run([compiler, f"-I{INCLUDE}", str(path), "-o", str(program), *flags], check=True)
    return subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout


@pytest.mark.skipif(
    not (shutil.which("cc") and shutil.which("c++")),
    reason="This test compiles C and C++, and cc or c++ is missing.",
)
def test_the_dict_layout_matches_the_interpreters(tmp_path: Path) -> None:
    ours = run(
        "c++",
        OURS,
        ".cpp",
        tmp_path,
        "-std=c++20",
        f"-I{ROOT}",
        f"-I{pybind11.get_include()}",
        f"-L{LIBDIR}",
        f"-Wl,-rpath,{LIBDIR}",
        PYTHON_LIBRARY,
    )
    if ours == "public API\n":
        pytest.skip(
            f"pack reads the dicts of CPython {sysconfig.get_python_version()} through PyDict_Next"
        )
    theirs = run("cc", INTERPRETER, ".c", tmp_path)
    assert ours == theirs
