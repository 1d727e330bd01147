"""Jobs that both modules share are done in runtime/ alone, so that each has one set of
rules: releasing the interpreter lock (which an exception, or the interpreter ending the
thread, must be able to pass), holding buffer views, parsing arguments and adding notes
to exceptions."""
import re

import pytest

from conftest import ROOT

SOURCES = sorted(p for d in ("runtime", "emberfx", "landshade", "numeric")
                 for p in (ROOT / d).glob("*.[ch]*"))


@pytest.mark.skipif(not SOURCES, reason="no sources beside the tests")
@pytest.mark.parametrize("call, home", [
    (r"Py_BEGIN_ALLOW_THREADS|PyEval_SaveThread|PyEval_RestoreThread", "runtime/without_lock.h"),
    (r"PyObject_GetBuffer|PyBuffer_Release", "runtime/buffers.h"),
    (r"PyArg_Parse\w*", "runtime/runtime.h"),
    (r'"add_note"', "runtime/frame.cpp"),
])
def test_a_shared_job_has_one_home(call, home):
    found = {str(p.relative_to(ROOT)) for p in SOURCES if re.search(call, p.read_text())}
    assert found == {home}
