"""Tasks of the cluster-fault tests, imported by the workers: each says by a file in
`folder` that it has reached its moment (running, its result being sent), then waits
there until the test lets it go by the file `go`. The deadline is a guard only."""
import os
import time

GUARD_SECONDS = 120


def _hold(folder, moment):
    open(os.path.join(folder, moment), "w").close()
    deadline = time.monotonic() + GUARD_SECONDS
    while not os.path.exists(os.path.join(folder, "go")) and time.monotonic() < deadline:
        time.sleep(0.01)


def held_running(folder, value):
    """`value`, once let go; `folder`/running while it waits."""
    _hold(folder, "running")
    return value


class _HeldSending:
    """Pickled (the worker sending it) once let go; `folder`/sending while it waits."""

    def __init__(self, folder, value):
        self.folder, self.value = folder, value

    def __reduce__(self):
        _hold(self.folder, "sending")
        return int, (self.value,)


def held_sending(folder, value):
    """`value`, arriving once let go as the worker sends it."""
    return _HeldSending(folder, value)
