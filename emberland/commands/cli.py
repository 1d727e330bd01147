"""What the commands share: options, and failures reported in one line."""
import argparse
import sys

from ..errors import BadRequest, Error, Terminated


class ArgumentParser(argparse.ArgumentParser):
    """argparse prints the usage block before a bad option's message; a command
    here fails with the message alone."""

    def error(self, message):
        raise BadRequest(message)


def attach_values(argv, options):
    """Writes `--light -1,-1,0` as `--light=-1,-1,0`: argparse would take a value
    that starts with a minus sign for an option."""
    out, args = [], iter(argv)
    for arg in args:
        value = next(args, None) if arg in options else None
        out.append(arg if value is None else f"{arg}={value}")
    return out


def run(prog, main, argv):
    """Runs `main(argv)` and turns the library's errors into `prog: error: ...` and
    an exit status: 2 for a request that cannot be done, 1 for any other failure."""
    try:
        main(argv)
    except Error as err:
        print(f"{prog}: error: {err}", file=sys.stderr)
        return 2 if isinstance(err, BadRequest) else 1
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
