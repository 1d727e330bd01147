"""The bake's tasks on a Dask cluster: `--scheduler tcp://HOST:PORT` joins a running
scheduler, `--scheduler local:N` starts one on this machine with N worker processes
(loopback only, no dashboard) for the length of the bake.

The tasks (executors.Dask runs them) are the same tile functions as the local
bake's. A worker that dies takes its tasks and the results it held with it; the
scheduler runs them again elsewhere, and as every task is a pure function of its
items the bytes written do not change."""
import contextlib
import logging
import os
import pickle
import re
import socket
import ssl
import tempfile
import time

from .errors import BadRequest, ClusterError, first_line
from .system import cpu_budget, require_memory

LOCAL = "local:"
# Connecting to a scheduler, or to a worker, that is not there gives up after this long.
CONNECT_SECONDS = 5
# A scheduler without workers, when the bake connects or at any time during it, is
# waited for this long (for workers to join) before the bake gives up.
WORKER_SECONDS = 10
# What a local worker process holds from its start (measured: about 93 MB).
WORKER_BYTES = 100 << 20
# A value the tasks share goes in each task's message up to this size (see share).
INLINE_BYTES = 64 << 10
_ADDRESS = re.compile(r"(tcp|tls)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):([0-9]{1,5})")


def check_scheduler(text):
    """A scheduler's address, checked: local:N (1..256) or tcp://HOST:PORT; a
    ValueError says what is wrong."""
    if text.startswith(LOCAL):
        count = text[len(LOCAL):]
        if not count.isdigit() or not 1 <= int(count) <= 256:
            raise ValueError(f"local:N needs N worker processes from 1 to 256, not {text!r}")
        return text
    match = _ADDRESS.fullmatch(text)
    if not match or not 1 <= int(match.group(3)) <= 65535:
        raise ValueError(f"scheduler must be tcp://HOST:PORT or local:N, not {text!r}")
    return text


def _reachable(address, context):
    """Fails at once, in words, where the scheduler's host does not resolve, nothing
    answers at its port or (`context` given, for tls://) the TLS handshake fails:
    Dask's own connect retries every failure for CONNECT_SECONDS and then says "Timed
    out" of each. (A scheduler logs this probe as a connection closed before its own
    handshake.)"""
    host, port = _ADDRESS.fullmatch(address).group(2, 3)
    host, port = host.strip("[]"), int(port)
    try:
        socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror as err:
        reason = f"the host name {host} does not resolve ({err.strerror})"
    else:
        try:
            with socket.create_connection((host, port), timeout=CONNECT_SECONDS) as connection:
                if context is not None:
                    context.wrap_socket(connection, server_hostname=host).close()
            return
        except ssl.SSLError as err:
            reason = f"the TLS handshake with {host}:{port} failed ({err.reason or first_line(err)})"
        except ConnectionRefusedError:
            reason = f"nothing listens at {host}:{port} (connection refused)"
        except TimeoutError:
            reason = f"no answer from {host}:{port} within {CONNECT_SECONDS} s"
        except OSError as err:
            reason = f"{host}:{port}: {err.strerror or first_line(err)}"
    raise ClusterError(f"cannot reach the scheduler at {address}: {reason}")


def _security(distributed, address):
    """The client's settings from Dask's configuration, and the TLS context they make
    where the address is tls:// (None otherwise); without them Dask's first connection
    fails with a TypeError."""
    security = distributed.Security()
    if not address.startswith("tls://"):
        return security, None
    try:
        context = security.get_connection_args("client")["ssl_context"]
    except (OSError, ValueError) as err:  # a file that is not there, or not a certificate
        files = [f for f in (security.tls_ca_file, security.tls_client_cert, security.tls_client_key)
                 if f and "\n" not in f and not os.path.exists(f)]  # a setting may hold the text itself
        reason = f"no file {', '.join(files)}" if files else first_line(err)
        raise ClusterError(f"Dask's TLS settings for {address} cannot be used: {reason}") from None
    if context is None:
        raise ClusterError(
            f"{address} needs Dask's TLS settings, and its configuration has none: "
            "distributed.comm.tls.ca-file and distributed.comm.tls.client.cert (and .client.key "
            "unless the certificate holds it) in ~/.config/dask/*.yaml, or as "
            "DASK_DISTRIBUTED__COMM__TLS__CA_FILE and DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT")
    return security, context


def _same(value):
    return value


def _quiet_logs():
    """The scheduler's and the client's chatter (a worker lost, a task re-run, the
    scheduler gone) kept off the terminal; the bake reports what matters itself.
    For the rest of the process: the client's event loop logs on after it closes."""
    # Dask's configuration gives its loggers levels of their own; the event loop's
    # errors (the scheduler gone, say) are the run's failure, raised in its thread.
    for name in ["distributed", "asyncio"] + list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "asyncio"):
            logging.getLogger(name).setLevel(logging.CRITICAL)


class Cluster:
    """`with Cluster(scheduler) as cluster:` connects (or starts the local cluster);
    executors.Dask(cluster) runs tasks on it; leaving the block disconnects (and stops
    what it started)."""

    def __init__(self, scheduler, worker_seconds=WORKER_SECONDS):
        self.scheduler = scheduler
        self.worker_seconds = worker_seconds
        self.client = self.address = None
        self._local = None
        self._stack = contextlib.ExitStack()
        self._workers_seen = None  # when the scheduler last had a worker

    def __enter__(self):
        try:
            import distributed
        except ImportError as err:
            raise ClusterError(f"--scheduler needs Dask's distributed scheduler ({err}); "
                               "install python3-distributed") from None
        _quiet_logs()
        try:
            self._connect(distributed)
        except BaseException:
            self._stack.close()
            raise
        return self

    def _connect(self, distributed):
        import dask

        # A connection to a worker that has just died is refused until the scheduler
        # hears of it, and retried until this timeout: the default half minute stalled
        # a bake that lost a worker for all of it. (Local workers take it too.)
        self._stack.enter_context(dask.config.set({"distributed.comm.timeouts.connect": f"{CONNECT_SECONDS}s"}))
        security = None  # the local cluster's: plain tcp on loopback
        if self.scheduler.startswith(LOCAL):
            workers = int(self.scheduler[len(LOCAL):])
            cores = cpu_budget()
            if workers > cores:
                raise BadRequest(f"{self.scheduler} asks for more worker processes than the {cores} "
                                 "processors the bake may use")
            require_memory(workers * WORKER_BYTES, f"{self.scheduler} ({workers} worker processes)")
            # The workers' scratch space is the bake's own, removed after it (a shared
            # one collects what killed workers leave, and notes about it on stderr).
            scratch = self._stack.enter_context(tempfile.TemporaryDirectory(prefix="landshade-bake-"))
            self._local = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=max(1, cores // workers),
                local_directory=scratch,
                processes=True, host="127.0.0.1", scheduler_port=0, dashboard_address=None,
                # Every process's HTTP routes (health, metrics) on a free loopback port:
                # left alone, the scheduler's takes 8787 and the workers' every interface.
                # (A worker's dashboard would need bokeh, which is not installed.)
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                worker_dashboard_address="127.0.0.1:0",
                silence_logs=logging.CRITICAL)
            self._stack.callback(self._local.close)
            address = self._local.scheduler_address
        else:
            address = self.scheduler
            security, context = _security(distributed, address)
            _reachable(address, context)
        self.address = address
        try:
            self.client = distributed.Client(address, timeout=CONNECT_SECONDS, set_as_default=False,
                                             security=security)
        except (OSError, TimeoutError) as err:
            raise ClusterError(f"cannot reach the scheduler at {address}: {first_line(err)}") from None
        self._stack.callback(self.client.close)
        try:
            self.client.wait_for_workers(1, timeout=self.worker_seconds)
        except (OSError, TimeoutError):
            raise ClusterError(f"the scheduler at {address} has no workers (start some with "
                               f"dask worker {address})") from None
        self._workers_seen = time.monotonic()

    def __exit__(self, *exc):
        self._stack.close()
        return False

    def threads(self):
        """Threads the workers have between them."""
        try:
            return max(1, sum(self.client.nthreads().values()))
        except OSError:
            raise self.lost() from None

    def check_workers(self):
        """Fails once the scheduler has had no worker for `worker_seconds`: its tasks
        would wait for one without end."""
        try:
            if self.client.nthreads():
                self._workers_seen = time.monotonic()
                return
        except OSError:
            raise self.lost() from None
        if time.monotonic() - self._workers_seen > self.worker_seconds:
            raise ClusterError(f"the scheduler at {self.address} has had no workers for "
                               f"{self.worker_seconds:g} s (start some with dask worker {self.address})")

    def lost(self):
        """The bake's error once its connection to the scheduler fails: the client then
        cancels every task, so nothing it submitted can still come."""
        return ClusterError(f"lost the scheduler at {self.address} during the bake")

    def share(self, value):
        """`value` as the tasks of several runs take it. A small one (a bake's job is a
        few hundred bytes) travels in every task's own message, so that a task needs
        nothing another worker holds: held by one worker, its death left the others
        trying that worker's address for the connect timeout, and at times waiting
        without end. A large one (the levels of an image) is a task of its own, copied
        to every worker before any task needs it; if every worker holding it dies,
        the scheduler makes it again."""
        if len(pickle.dumps(value)) <= INLINE_BYTES:
            return value
        future = self.client.submit(_same, value, pure=False)
        self.client.replicate([future])
        return future

