"""Output files that take the place of their targets whole, or not at all.

Each output is written to a temporary beside its target (same directory, so the
final rename cannot cross file systems) and renamed over the target on commit.
Leaving the `with` block any other way, by an error, Ctrl-C or SIGTERM, removes
the temporaries and leaves every target as it was."""
import contextlib
import os
import re
import signal
import socket
import stat
import tempfile
import threading

from .errors import OutputError, Terminated


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _raise_terminated(signum, frame):
    raise Terminated()


@contextlib.contextmanager
def _signals_held():
    """Keeps Ctrl-C and SIGTERM out of a step that must not stop halfway (making a
    temporary and recording it, the renames of a commit); one that arrives meanwhile
    is delivered when the step is done."""
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _owner():
    """Who writes a temporary: this process on this machine (a folder may be shared)."""
    return f"{os.getpid()}@{socket.gethostname()}"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # someone else's
        return True
    return True


def _sweep(directory, base):
    """Removes the temporaries of `base` that a process killed outright (SIGKILL, a
    power cut) left: those named after a process of this machine that no longer
    runs. A running one's, another bake's to the same target, stay; so do another
    machine's, which this one cannot ask about."""
    host = re.escape(socket.gethostname())
    stale = re.compile(rf"\.{re.escape(base)}\.(\d+)@{host}\.[a-z0-9_]+\.part")
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return  # reported when the temporary cannot be made
    for name in names:
        match = stale.fullmatch(name)
        if match and not _alive(int(match.group(1))):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(directory, name))


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:  # either does not exist (yet): not the same file
        return False


class Output:
    """One output: `path` as the user named it (for messages), `target` the file
    that is replaced (a symbolic link is followed, so the file it names gets the
    result and the link stays), `name` the file to write now."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.target = os.path.realpath(self.path)
        self._temp = None
        if os.path.islink(self.target):
            raise OutputError(self.path, "too many levels of symbolic links")
        if os.path.isdir(self.target):
            raise OutputError(self.path, "is a directory")
        # A device or pipe such as /dev/null is written in place: renaming over it
        # would replace it.
        self.in_place = os.path.exists(self.target) and not os.path.isfile(self.target)

    def _make_temporary(self):
        if self.in_place:
            return
        directory, base = os.path.split(self.target)
        _sweep(directory, base)
        try:
            fd, self._temp = tempfile.mkstemp(prefix=f".{base}.{_owner()}.", suffix=".part", dir=directory)
        except OSError as err:
            raise OutputError(self.path, err.strerror) from None
        os.close(fd)

    @property
    def name(self):
        """The file to write: the temporary, or the target itself when written in place."""
        return self._temp or self.target

    @contextlib.contextmanager
    def writing(self):
        """The file to write, open for binary writing for the `with` block; a
        failure to write or close it is reported as a failure to write `path`."""
        try:
            with open(self.name, "wb") as out:
                yield out
        except OSError as err:
            raise OutputError(self.path, err.strerror or err) from None

    def write(self, write):
        """Calls `write(file_object)` on the file to write and closes it."""
        with self.writing() as out:
            write(out)

    def _discard(self):
        if self._temp:
            with contextlib.suppress(OSError):
                os.unlink(self._temp)
            self._temp = None

    def _replace(self, keep_backup):
        """Renames the temporary over the target; returns how to undo that, or None."""
        if self.in_place:
            return None
        try:
            old = os.stat(self.target)
        except FileNotFoundError:
            old = None
        # mkstemp makes the file private; the result gets the mode the target had,
        # or the one a plain open would give a new file.
        mode = stat.S_IMODE(old.st_mode) & 0o777 if old else 0o666 & ~_umask()
        os.chmod(self._temp, mode)
        backup, moved = None, False
        if old and keep_backup:
            backup = self._temp + ".old"
            try:
                os.link(self.target, backup)
            except OSError:  # no hard links here: move the old file aside instead
                os.replace(self.target, backup)
                moved = True
        try:
            os.replace(self._temp, self.target)
        except OSError:
            with contextlib.suppress(OSError):
                if moved:
                    os.replace(backup, self.target)
                elif backup:
                    os.unlink(backup)
            raise
        self._temp = None
        return backup or False

    def _undo(self, backup):
        if backup:
            os.replace(backup, self.target)
        elif backup is False:
            os.unlink(self.target)


class Outputs:
    """Outputs written together: `with Outputs(a, b, inputs=[src]) as outputs:`,
    write each output through `writing()`, `write(fn)` or `name`, then
    `outputs.commit()`.

    Every temporary is made on entry, so an unwritable path fails before any long
    work. An output that is the same file as an input or as another output is
    refused. While the block runs, SIGTERM raises `Terminated` (as Ctrl-C raises
    KeyboardInterrupt) so that the temporaries are removed."""

    def __init__(self, *paths, inputs=()):
        self._outputs = [Output(p) for p in paths]
        self._sigterm = None  # the handler to put back, while ours is installed
        for i, out in enumerate(self._outputs):
            for source in inputs:
                if source is not None and _same_file(out.target, source):
                    raise OutputError(out.path, f"it is the input {os.fspath(source)}")
            for earlier in self._outputs[:i]:
                if out.target == earlier.target or _same_file(out.target, earlier.target):
                    raise OutputError(out.path, f"it is also the output {earlier.path}")

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            # None: installed by no Python code, which leaves the default action.
            self._sigterm = signal.signal(signal.SIGTERM, _raise_terminated) or signal.SIG_DFL
        try:
            for out in self._outputs:
                with _signals_held():
                    out._make_temporary()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        with _signals_held():
            for out in self._outputs:
                out._discard()
            if self._sigterm is not None:
                signal.signal(signal.SIGTERM, self._sigterm)
                self._sigterm = None
        return False

    def __iter__(self):
        return iter(self._outputs)

    def __getitem__(self, index):
        return self._outputs[index]

    def commit(self):
        """Moves every written output into place: all of them, or, when a rename
        fails, none (the targets already replaced get their old files back)."""
        several = len(self._outputs) > 1
        done = []
        with _signals_held():
            try:
                for out in self._outputs:
                    done.append((out, out._replace(keep_backup=several)))
            except OSError as err:
                failed = out
                for out, backup in reversed(done):
                    with contextlib.suppress(OSError):
                        out._undo(backup)
                raise OutputError(failed.path, err.strerror or err) from None
            for out, backup in done:
                if backup:
                    with contextlib.suppress(OSError):
                        os.unlink(backup)
