"""GDAL's messages: errors raised as exceptions, and every message of every thread
(GDAL's own decoding threads among them) written by GDAL itself to a log of this
process, so that none is printed, warnings become the command's notes and a failed
read names its first error, the cause (a decoder's), which the exception raised may
not carry. A handler written in Python would be called on GDAL's threads and could
wait there for the interpreter lock that a thread waiting on GDAL holds."""
import atexit
import contextlib
import os
import re
import stat
import tempfile
import threading

from .errors import first_line

MOST_WARNINGS = 10
_log = None
_reader = threading.local()
_LINE = re.compile(r"(Warning|ERROR) \d+: (.*)")


def install(gdal):
    """Called once with the bindings, before anything else of GDAL's is used."""
    global _log
    _log = _log_path()
    if _log is not None:
        atexit.register(_remove, _log)
        gdal.SetConfigOption("CPL_LOG", _log)
    else:  # nowhere to log: nothing printed, the exceptions' own messages only
        gdal.SetConfigOption("CPL_LOG", "OFF")
    exceptions_on(gdal)


def _log_path():
    """This process's log, in a folder of this user's that the logs of processes
    gone (a cluster's workers are killed, not ended) are swept from; a name no file
    has (GDAL logs beside an existing file, not into it). None without such a folder."""
    folder = os.path.join(tempfile.gettempdir(), f"landshade-gdal-{os.getuid()}")
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        found = os.lstat(folder)
        if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.getuid():
            return None  # another user's, or a link: not ours to write in
        for name in os.listdir(folder):
            pid = name.partition(".")[0]
            if pid.isdigit() and (int(pid) == os.getpid() or not _alive(int(pid))):
                os.unlink(os.path.join(folder, name))
    except OSError:
        return None
    return os.path.join(folder, f"{os.getpid()}.log")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove(path):
    with contextlib.suppress(OSError):
        os.unlink(path)


def exceptions_on(gdal):
    """Exceptions on, and GDAL's messages to the log (switching exceptions off and
    on again drops the handler: this sets it again)."""
    gdal.UseExceptions()
    gdal.SetErrorHandler("CPLLoggingErrorHandler")


def _messages(since=0):
    """(kind, message) of each line the log has from byte `since` on."""
    if _log is None:
        return []
    try:
        with open(_log, "rb") as f:
            f.seek(since)
            text = f.read().decode(errors="replace")
    except OSError:
        return []
    return [m.groups() for m in map(_LINE.fullmatch, text.splitlines()) if m]


def _size():
    try:
        return os.path.getsize(_log) if _log else 0
    except OSError:
        return 0


def warnings():
    """GDAL's warnings so far, each once, the first few."""
    found = []
    for kind, message in _messages():
        if kind == "Warning" and message not in found and len(found) < MOST_WARNINGS:
            found.append(message)
    return found


def forget_errors():
    """A call into GDAL begins on this thread: errors from now on are its."""
    _reader.since = _size()


def reason(err, otherwise, *paths):
    """What GDAL said went wrong: its first error since forget_errors() on this
    thread (another thread's may come between), or the exception's first line;
    without the file's name in front, which the message that quotes it gives."""
    found = next((m for kind, m in _messages(getattr(_reader, "since", 0)) if kind == "ERROR" and m), None)
    said = first_line(found if found else err, otherwise)
    for path in paths:
        if said.startswith(f"{path}: "):
            return said[len(path) + 2:] or otherwise
    return said
