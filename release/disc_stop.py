"""How SIGINT, SIGTERM and SIGHUP stop a run of ./disc.sh: a Stopped raised in the
main thread, held off through the sections that a signal must not cut."""

import contextlib
import os
import signal

# Raised in the main thread, so that every finally on the way out ends
# xorriso and the threads and removes the work folder and the lock.
from cli import STOPPED, Stopped  # noqa: F401 (Stopped is named by its users)


class _Signals:
    held = 0          # how deep the sections are that a signal must not cut
    pending = None    # a signal that came during one
    stopping = False  # Stopped was raised: later signals wait for the way out
    stopped_by = None  # the signal it was raised for
    published = False  # both renames are done
    pid = None        # disc.sh's own process


def _on_signal(signum, frame):
    if os.getpid() != _Signals.pid:
        # A child that fork() made, before it runs its program (a
        # subprocess's preexec_fn): the signal is disc.sh's to handle.
        return
    if _Signals.stopping or _Signals.held:
        _Signals.pending = _Signals.pending or signum
        return
    _Signals.stopping, _Signals.stopped_by = True, signum
    raise Stopped(signum)


def raise_swallowed():
    """Raises the Stopped that was raised where Python swallows an exception
    (a hook that runs at fork, a finalizer), for a run that went on as if
    not stopped: it still ends as stopped. For the end of a run that no
    Stopped left."""
    if _Signals.stopping:
        raise Stopped(_Signals.stopped_by)


@contextlib.contextmanager
def held():
    """A section that a signal does not cut (starting xorriso, taking the
    lock, the two renames): a signal meanwhile stops the run at its end."""
    _Signals.held += 1
    try:
        yield
    finally:
        _Signals.held -= 1
        if not _Signals.held and _Signals.pending and not _Signals.stopping:
            _Signals.stopping, _Signals.stopped_by = True, _Signals.pending
            raise Stopped(_Signals.pending)


def catch():
    """SIGINT, SIGTERM and SIGHUP stop the run from now on (Stopped)."""
    _Signals.pid = os.getpid()
    for signum in STOPPED:
        signal.signal(signum, _on_signal)


def mark_published():
    """Both renames are done: a stop now keeps the new image."""
    _Signals.published = True


def published():
    """True when both renames are done."""
    return _Signals.published
