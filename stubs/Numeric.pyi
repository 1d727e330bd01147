# The one function of the old numerical package that landshade uses.
from typing import Any, Sequence

def dot(a: Sequence[Any], b: Sequence[Any]) -> Any:
    """a[0]*b[0] + a[1]*b[1] + ... with the interpreter's arithmetic; the sequences
    must have the same length."""
