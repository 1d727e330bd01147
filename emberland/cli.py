"""What both commands share: one-line failures and output files that appear whole
or not at all."""
import argparse
import contextlib
import importlib
import os
import sys
import tempfile


class CommandError(Exception):
    """A failure the user can act on: reported as one line, without a traceback."""

    def __init__(self, message, exit_code=1):
        super().__init__(message)
        self.exit_code = exit_code


class ArgumentParser(argparse.ArgumentParser):
    """argparse prints the usage block before a bad option's message; a command
    here fails with the message alone."""

    def error(self, message):
        raise CommandError(message, exit_code=2)


def attach_values(argv, options):
    """Writes `--light -1,-1,0` as `--light=-1,-1,0`: argparse would take a value
    that starts with a minus sign for an option."""
    out, args = [], iter(argv)
    for arg in args:
        value = next(args, None) if arg in options else None
        out.append(arg if value is None else f"{arg}={value}")
    return out


def run(prog, main, argv):
    """Runs `main(argv)` and turns a CommandError into `prog: error: ...`."""
    try:
        main(argv)
    except CommandError as err:
        print(f"{prog}: error: {err}", file=sys.stderr)
        return err.exit_code
    except MemoryError:
        print(f"{prog}: error: out of memory (a smaller picture needs less)", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    return 0


def import_extension(name, needed):
    """The built module `name`; a missing one (or a bare source directory of that
    name found instead) is a one-line error."""
    try:
        module = importlib.import_module(name)
    except ImportError as err:
        module, reason = None, str(err)
    else:
        reason = f"the {name} found has no {needed}"
    if module is None or not hasattr(module, needed):
        raise CommandError(f"cannot use {name}: {reason} (build it with make and put "
                           "build/python on PYTHONPATH, or pip install the project)")
    return module


def note(prog, message):
    print(f"{prog}: note: {message}", file=sys.stderr)


def parse_numbers(text, count, what):
    """`count` finite numbers separated by commas, for options such as --light."""
    parts = text.split(",")
    try:
        values = [float(p) for p in parts]
    except ValueError:
        values = []
    if len(values) != count or not all(v == v and abs(v) != float("inf") for v in values):
        raise argparse.ArgumentTypeError(f"{what} needs {count} numbers separated by commas, not {text!r}")
    return values


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class OutputFile:
    """A file that takes the place of `path` only once it is complete.

    It is created beside `path` at once, so an unwritable path fails before any
    long work; `commit` renames it over `path`, and leaving the `with` block
    without a commit removes it. A path that names a device or a pipe is written
    directly: renaming over /dev/null would replace it."""

    def __init__(self, path):
        self.path = path
        self._committed = False
        self._temp = None
        if os.path.isdir(path):
            raise CommandError(f"cannot write {path}: is a directory")
        if os.path.exists(path) and not os.path.isfile(path):
            return  # a device or pipe such as /dev/null: written in place, never replaced
        directory = os.path.dirname(os.path.abspath(path))
        try:
            fd, self._temp = tempfile.mkstemp(
                prefix="." + os.path.basename(path) + ".", suffix=".part", dir=directory)
        except OSError as err:
            raise CommandError(f"cannot write {path}: {err.strerror}") from None
        os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._temp and not self._committed:
            with contextlib.suppress(OSError):
                os.unlink(self._temp)
        return False

    def commit(self, write):
        """Calls `write(file_object)`, then moves the result into place."""
        try:
            with open(self._temp or self.path, "wb") as out:
                write(out)
            if self._temp:
                # mkstemp makes the file private; the result gets the usual mode.
                os.chmod(self._temp, 0o666 & ~_current_umask())
                os.replace(self._temp, self.path)
        except OSError as err:
            raise CommandError(f"cannot write {self.path}: {err.strerror or err}") from None
        self._committed = True
