"""The one way the release tools run an external tool: no input, a time
limit, a memory limit, its output captured, and a failure to answer given as
a cause in words (ToolFailed). A crafted file can make any tool loop or grow.
"""

import resource
import subprocess
from dataclasses import dataclass

# What a tool may take unless its caller says otherwise.
SECONDS = 30
MEMORY = 1 << 30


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


def run(args, seconds=SECONDS, memory=MEMORY, cwd=None, env=None, log=None):
    """Runs args; its Result. log: a path that the output is appended to
    instead of being kept (Result.output is then empty)."""
    what = " ".join(str(a) for a in args[:2])
    # Through a pipe even with a log: waiting on a pipe wakes when the tool
    # ends, where a wait with a time limit polls and sleeps.
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=seconds, preexec_fn=limits(memory), cwd=cwd,
                              env=env)
    except subprocess.TimeoutExpired as expired:
        if log is not None:
            _append(log, _text(expired.output) + f"\n{what} gave no answer within {seconds} s\n")
        raise ToolFailed(f"{what} gave no answer within {seconds} s")
    except OSError as error:
        raise ToolFailed(f"{args[0]} cannot be run ({error.strerror})")
    if log is not None:
        _append(log, done.stdout)
        return Result(done.returncode, "")
    return Result(done.returncode, done.stdout)


def _text(output):
    """What a tool that ran out of time wrote, as text."""
    if isinstance(output, bytes):
        return output.decode(errors="replace")
    return output or ""


def _append(log, text):
    with open(log, "a") as out:
        out.write(text)


def popen(args, memory=MEMORY, env=None):
    """Starts args with its memory limit, both streams into one pipe, for a
    caller that must do other work while it runs and then calls
    communicate(timeout=...). Raises ToolFailed when it cannot be run."""
    try:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, errors="replace", preexec_fn=limits(memory), env=env)
    except OSError as error:
        raise ToolFailed(f"{args[0]} cannot be run ({error.strerror})")
