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


def _sweep(directory, bases):
    """Removes the temporaries of the targets named `bases` in `directory` that a
    process killed outright (SIGKILL, a power cut) left: those named after a process
    of this machine that no longer runs. A running one's, another bake's to the same
    target, stay; so do another machine's, which this one cannot ask about. The
    directory is listed once for all of them: a grid's thousands of tiles share one."""
    host = re.escape(socket.gethostname())
    stale = re.compile(rf"\.(.+)\.(\d+)@{host}\.[a-z0-9_]+\.part")
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return  # reported when the temporary cannot be made
    for name in names:
        match = stale.fullmatch(name)
        if match and match.group(1) in bases and not _alive(int(match.group(2))):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(directory, name))


def _writable(path):
    """Whether this user may write the file itself, as cp asks before it writes."""
    return os.access(path, os.W_OK)


def _identity(path):
    """The file `path` names, as (device, inode); None where there is none (yet)."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return st.st_dev, st.st_ino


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
        """The temporary, once its directory is swept (_sweep)."""
        if self.in_place:
            return
        directory, base = os.path.split(self.target)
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


# What Output._make_temporary names its temporaries: a worker of a cluster opens no other.
_TEMPORARY = re.compile(r"\.[^/]+\.part")


@contextlib.contextmanager
def temporary_writing(directory, name, path):
    """The temporary `name` in `directory` (an Output's `name`, made by the client),
    open for binary writing where a worker of a cluster bakes into it. Only an existing
    regular file of a temporary's name, right in that folder and no link, is opened:
    a worker makes no file and replaces none (that is the client's commit). A failure
    is reported as a failure to write `path`."""
    if not _TEMPORARY.fullmatch(name):
        raise OutputError(path, f"{name!r} is not a temporary of the bake")
    try:
        folder = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            # Not blocking: a pipe put in the temporary's place fails here instead of waiting.
            fd = os.open(name, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                         dir_fd=folder)
        finally:
            os.close(folder)
    except FileNotFoundError:
        raise OutputError(path, f"a worker finds no {os.path.join(directory, name)} (every worker must see "
                                "the output's folder at the same path)") from None
    except OSError as err:
        raise OutputError(path, f"a worker cannot open {os.path.join(directory, name)}: "
                                f"{err.strerror or err}") from None
    try:
        with open(fd, "wb") as out:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OutputError(path, f"{os.path.join(directory, name)} is no longer a plain file")
            yield out
    except OSError as err:
        raise OutputError(path, err.strerror or err) from None


class Outputs:
    """Outputs written together: `with Outputs(a, b, inputs=[src]) as outputs:`,
    write each output through `writing()`, `write(fn)` or `name`, then
    `outputs.commit()`.

    Every temporary is made on entry, so an unwritable path fails before any long
    work. An output that is the same file as an input or as another output is
    refused, and so is an existing file this user could not write (renaming over it
    needs only the folder's permission) unless `force`. While the block runs, SIGTERM raises `Terminated` (as Ctrl-C raises
    KeyboardInterrupt) so that the temporaries are removed."""

    def __init__(self, *paths, inputs=(), force=False):
        self._outputs = [Output(p) for p in paths]
        for out in self._outputs:
            if not force and not out.in_place and os.path.isfile(out.target) and not _writable(out.target):
                raise OutputError(out.path, "it is read-only to you (it would be replaced though you may not "
                                            "write it): --force replaces it")
        self._sigterm = None  # the handler to put back, while ours is installed
        # Files compared by identity in one dictionary, not each with each: a grid
        # of 256 x 256 tiles is 65,536 outputs.
        given = {}
        for source in inputs:
            if source is not None:
                given.setdefault(_identity(source), source)
        given.pop(None, None)
        by_target, by_identity = {}, {}
        for out in self._outputs:
            identity = _identity(out.target)
            if identity in given:
                raise OutputError(out.path, f"it is the input {os.fspath(given[identity])}")
            earlier = by_target.get(out.target) or by_identity.get(identity)
            if earlier is not None:
                raise OutputError(out.path, f"it is also the output {earlier.path}")
            by_target[out.target] = out
            if identity is not None:
                by_identity[identity] = out

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            # None: installed by no Python code, which leaves the default action.
            self._sigterm = signal.signal(signal.SIGTERM, _raise_terminated) or signal.SIG_DFL
        try:
            bases = {}
            for out in self._outputs:
                if not out.in_place:
                    directory, base = os.path.split(out.target)
                    bases.setdefault(directory, set()).add(base)
            for directory, names in bases.items():
                _sweep(directory, names)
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
