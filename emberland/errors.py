"""The library's failures: plain exceptions, each a message a user can act on. The
commands turn one into a single line on stderr and an exit status."""


class Error(Exception):
    """A failure the user can act on: its message is the whole story. It pickles as
    its message (a worker's failure travels to the client whole)."""

    def __reduce__(self):
        return _restored, (type(self), str(self))


def _restored(cls, message):
    err = cls.__new__(cls)
    Exception.__init__(err, message)
    return err


class SourceError(Error):
    """A height map that cannot be read."""

    def __init__(self, path, reason):
        super().__init__(f"cannot read height map {path}: {reason}")


class OutputError(Error):
    """An output that cannot be written."""

    def __init__(self, path, reason):
        super().__init__(f"cannot write {path}: {reason}")


class ClusterError(Error):
    """A cluster that cannot be reached or that cannot run the bake."""


class WorkerError(ClusterError):
    """A task that failed on a cluster's worker: `worker` its address (None where it
    is not known), `reason` the worker's own, in one line."""

    def __init__(self, worker, reason):
        super().__init__(f"on the worker at {worker}: {reason}" if worker else f"on a worker: {reason}")


class MissingExtension(Error):
    """A built module that is not there, or not the one this package needs."""


class BadRequest(Error):
    """What is asked for cannot be done with these inputs (a grid finer than the
    terrain, a terrain kind that is not one): the request, not the system, is at fault."""


class Terminated(BaseException):
    """SIGTERM, raised while output files are being written so that they are
    removed (see output.Outputs); like KeyboardInterrupt, no error to catch."""


def first_line(err, otherwise=None):
    """The first line of an exception's message (GDAL's and Dask's run on), or
    `otherwise` (default: the exception's type) where it has none."""
    text = str(err).strip().splitlines()
    return text[0] if text else (otherwise or type(err).__name__)


def one_line(err):
    """An exception in one line: the message of one of the library's errors, the type
    before the message of any other (an IndexError's alone says little)."""
    text = first_line(err, "")
    if isinstance(err, Error):
        return text
    return f"{type(err).__name__}: {text}" if text else type(err).__name__
