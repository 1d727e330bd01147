"""What both commands share: options, and failures reported in one line."""
import argparse
import importlib
import sys


class CommandError(Exception):
    """A failure the user can act on: reported as one line, without a traceback."""

    def __init__(self, message, exit_code=1):
        super().__init__(message)
        self.exit_code = exit_code


class Terminated(BaseException):
    """SIGTERM, raised while output files are being written so that they are
    removed (see output.Outputs); like KeyboardInterrupt, no error to catch."""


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
    except Terminated:
        print(f"{prog}: terminated", file=sys.stderr)
        return 128 + 15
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


def available_memory():
    """Bytes that can still be allocated without swapping, as the system tells
    (the smaller of the machine's available memory and the control group's
    headroom); None where it does not tell."""
    figures = []
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    figures.append(int(line.split()[1]) * 1024)
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as limit, open("/sys/fs/cgroup/memory.current") as used:
            figures.append(int(limit.read()) - int(used.read()))
    except (OSError, ValueError):  # no control group v2 here, or "max"
        pass
    return min(figures, default=None)


def require_memory(needed, what):
    """Refuses up front, in one line, work whose memory is not there to have."""
    available = available_memory()
    if available is not None and needed > available:
        raise CommandError(f"{what} needs about {needed / 1e9:.1f} GB of memory, and "
                           f"{max(available, 0) / 1e9:.1f} GB is available")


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
