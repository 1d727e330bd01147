"""Jobs that both modules share are done in runtime/ alone, so that each has one set of
rules: releasing the interpreter lock (which an exception, or the interpreter ending the
thread, must be able to pass), holding buffer views and checking what a buffer holds and
how it lies, parsing arguments, and annotating exceptions (notes, or a message's prefix).
Each job is found by what doing it takes, wherever a file might do it again."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = sorted(p for d in ("runtime", "emberfx", "landshade", "numeric")
                 for p in (ROOT / d).glob("*.[ch]*"))


@pytest.mark.skipif(not SOURCES, reason="no sources beside the tests")
@pytest.mark.parametrize("call, home", [
    (r"Py_BEGIN_ALLOW_THREADS|PyEval_SaveThread|PyEval_RestoreThread", "runtime/without_lock.h"),
    (r"PyObject_GetBuffer|PyBuffer_Release", "runtime/buffers.h"),
    # A buffer argument's checks: a buffer at all, its items, writable, its layout.
    (r"PyObject_CheckBuffer|PyBuffer_IsContiguous|PyBuffer_ToContiguous"
     r"|\.(format|readonly|strides)\b", "runtime/buffers.cpp"),
    (r"PyArg_Parse\w*", "runtime/runtime.h"),
    (r"threads must be", "runtime/converters.cpp"),
    (r"__builtin_cpu_supports", "landshade/schedule.cpp"),
    (r"PyIter_Check", "landshade/by_objects.cpp"),
    # A note added, or an exception's message rewritten.
    (r'"add_note"|"args"|__notes__', "runtime/frame.cpp"),
])
def test_a_shared_job_has_one_home(call, home):
    found = {str(p.relative_to(ROOT)) for p in SOURCES if re.search(call, p.read_text())}
    assert found == {home}


@pytest.mark.skipif(not SOURCES, reason="no sources beside the tests")
@pytest.mark.parametrize("module", ["emberfx", "landshade"])
def test_every_name_a_module_interns_is_used(module):
    table = (ROOT / module / "names.h").read_text()
    code = "".join(p.read_text() for p in SOURCES
                   if p.parent.name == module and p.name != "names.h")
    unused = [n for n in re.findall(r"\bX\((\w+)\)", table) if not re.search(rf"\bn_{n}\b", code)]
    assert table.count("X(") > 1 and unused == []
