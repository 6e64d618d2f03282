"""The one way the release tools run an external tool: no input, a time
limit, a memory limit, its output captured, and a failure to answer given as
a cause in words (ToolFailed). A crafted file can make any tool loop or grow.
"""

# logging registers hooks around every fork when it is first imported: one
# registered while another thread forks a tool would release, after that
# fork, a lock the fork never took (and say so on standard error). It is
# imported here, before any tool is run, though nothing here logs.
import logging  # noqa: F401
import os
import resource
import signal
import subprocess
import threading
from dataclasses import dataclass

# What a tool may take unless its caller says otherwise.
SECONDS = 30
MEMORY = 1 << 30
# How long a build of the programs may take: ./build.sh run by ./disc.sh, or
# the reference build of ./verify.sh.
BUILD_SECONDS = 1800


class ToolFailed(Exception):
    """The tool could not be run or gave no answer in time; the message says which."""


@dataclass
class Result:
    status: int
    output: str     # both streams, as text; undecodable bytes replaced


def limits(memory):
    """A function for the child to run before the tool: its address space capped."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    return apply


# The tools that run() has running, in any thread, so that a stopped tool
# can end them (end_all); once it has, only its main thread, which cleans
# up, starts one.
_running = set()
_lock = threading.Lock()
_ended = False


def run(args, seconds=SECONDS, memory=MEMORY, cwd=None, env=None, log=None):
    """Runs args; its Result. log: a path that the output is appended to
    instead of being kept (Result.output is then empty)."""
    what = " ".join(str(a) for a in args[:2])
    # Through a pipe even with a log: waiting on a pipe wakes when the tool
    # ends, where a wait with a time limit polls and sleeps.
    process = popen(args, memory, env, cwd)
    try:
        with process:
            try:
                output, _ = process.communicate(timeout=seconds)
            except subprocess.TimeoutExpired:
                _kill(process)
                output, _ = process.communicate()
                if log is not None:
                    _append(log, _text(output) + f"\n{what} gave no answer within {seconds} s\n")
                raise ToolFailed(f"{what} gave no answer within {seconds} s")
            except BaseException:
                _kill(process)
                process.wait()
                raise
    finally:
        with _lock:
            _running.discard(process)
    if log is not None:
        _append(log, output)
        return Result(process.returncode, "")
    return Result(process.returncode, output)


def ended():
    """True once end_all() was called: what fails from then on was stopped."""
    return _ended


def end_all():
    """Ends every tool that run() has running, whichever thread waits for
    it, and lets no other thread start one: what a stopped tool calls before
    it waits for its threads."""
    global _ended
    with _lock:
        _ended = True
        running = [process for process in _running if process.returncode is None]
    for process in running:
        _kill(process)


# How long a tool that is ended has to clean up (a compiler removes its
# temporary files) before its process group is killed.
END_SECONDS = 2


def _kill(process):
    """Ends a tool and whatever it started: each tool leads a process group
    of its own, so that no child of it keeps its output pipe open. SIGTERM
    first, SIGKILL once the tool has ended or its time to do so is over."""
    for each in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, each)
        except OSError:
            return
        if each == signal.SIGTERM:
            try:
                process.wait(END_SECONDS)
            except subprocess.TimeoutExpired:
                pass


def _text(output):
    """What a tool that ran out of time wrote, as text."""
    if isinstance(output, bytes):
        return output.decode(errors="replace")
    return output or ""


def _append(log, text):
    with open(log, "a") as out:
        out.write(text)


def popen(args, memory=MEMORY, env=None, cwd=None):
    """Starts args with its memory limit, in a session of its own, both
    streams into one pipe, for a caller that must do other work while it
    runs and then calls communicate(timeout=...); end_all() ends it too,
    until it has been waited for. Raises ToolFailed when it cannot be run,
    or when the tool was stopped and this is not its main thread."""
    with _lock:
        if _ended and threading.current_thread() is not threading.main_thread():
            raise ToolFailed(f"{' '.join(str(a) for a in args[:2])} was not run: the tool was stopped")
        try:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, errors="replace",
                                       preexec_fn=limits(memory), cwd=cwd, env=env, start_new_session=True)
        except OSError as error:
            raise ToolFailed(f"{args[0]} cannot be run ({error.strerror})")
        _running.add(process)
    return process
