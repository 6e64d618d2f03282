"""What every release tool does the same way on its command line: its exit
codes (one table for build.sh, disc.sh, verify.sh and the signing step), how
it ends when stopped by a signal, what it does when its output cannot be
written, --version, and a parser whose --help ends with the exit codes and
whose unknown option names the nearest one. docs/building.md#exit-codes-signals-and-streams
states the same rules for the user.

A tool's entry is run(main, "tool.sh"): main returns the exit status.
"""

import argparse
import difflib
import errno
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import runner

REPO = Path(__file__).resolve().parent.parent

# The exit codes, the same for every tool.
OK, FINDING, TROUBLE = 0, 1, 2
STOPPED = {signal.SIGHUP: 129, signal.SIGINT: 130, signal.SIGTERM: 143}
EXIT_CODES = (
    (OK, "all well"),
    (FINDING, "a finding or a refusal"),
    (TROUBLE, "a usage error, or trouble that kept the work from being done"),
    (STOPPED[signal.SIGHUP], "stopped by SIGHUP"),
    (STOPPED[signal.SIGINT], "stopped by SIGINT (Ctrl-C)"),
    (STOPPED[signal.SIGTERM], "stopped by SIGTERM"),
)
# Set in a tool's environment by the script that runs it and says itself
# that it was stopped (build.sh): the tool then ends as stopped in silence.
QUIET_STOP = "RELEASE_TOOL_STOP_TOLD_BY"


class Stopped(BaseException):
    """A signal that ends the tool; raised in the main thread, so that each
    with-block and finally on the way out runs (temporary folders, locks,
    a child's end: subprocess.run kills its child on the way)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# ------------------------------------------------------------ streams

class Stream:
    """A standard stream that never raises: a line that cannot be written
    (the stream closed, its pipe's reader gone, its disc full) is dropped,
    and lost says so. Text is written as UTF-8 whatever the locale says,
    undecodable characters as backslash escapes: what the tools show is
    escaped already."""

    def __init__(self, fd, closed):
        self.fd, self.lost = fd, closed

    def write(self, text):
        data = text.encode("utf-8", "backslashreplace")
        while data and not self.lost:
            try:
                data = data[os.write(self.fd, data):]
            except InterruptedError:
                continue
            except OSError:
                self.lost = True
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        try:
            return os.isatty(self.fd)
        except OSError:
            return False

    def fileno(self):
        return self.fd

    @property
    def encoding(self):
        return "utf-8"

    def writable(self):
        return True


def guard_streams():
    """Standard input, output and error that are closed are opened on
    /dev/null first, so that no file the tool opens takes their number and
    receives its lines; output and error become Streams. Returns them; once
    they are Streams, as they are."""
    if isinstance(sys.stdout, Stream) and isinstance(sys.stderr, Stream):
        return sys.stdout, sys.stderr
    closed = {}
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            closed[fd] = False
        except OSError:
            # The lowest free number, which is fd since those below are open.
            os.open(os.devnull, os.O_RDWR)
            closed[fd] = True
    sys.stdout, sys.stderr = Stream(1, closed[1]), Stream(2, closed[2])
    return sys.stdout, sys.stderr


def output_lost():
    """True once a line could not be written to standard output."""
    return isinstance(sys.stdout, Stream) and sys.stdout.lost


# ------------------------------------------------------------ signals

# The tool's own process: a child that fork() made runs Python (a
# subprocess's preexec_fn) until it runs its program, and a signal there is
# the tool's to handle, not the child's.
_tool_pid = os.getpid()


def in_forked_child():
    """True in a process that fork() made from the tool, before it runs its program."""
    return os.getpid() != _tool_pid


# The signal that stopped the tool, once one has: kept, since Python
# swallows an exception raised where it cannot pass one on (a hook that
# runs at fork, a finalizer), and the run must still end as stopped.
_stopped_by = None


def _stop(signum, frame):
    global _stopped_by
    if in_forked_child():
        return
    # One stop: a second signal must not cut the cleanup short.
    for each in STOPPED:
        signal.signal(each, signal.SIG_IGN)
    _stopped_by = signum
    raise Stopped(signum)


def _unraisable(hook):
    """sys.unraisablehook that says nothing of a stop that Python swallowed
    (run() tells it) and hands everything else to hook."""
    def unraisable(info):
        if not isinstance(info.exc_value, Stopped):
            hook(info)
    return unraisable


def stop_at_once(name):
    """Until run() takes over: a signal ends the tool at once, with its one
    line and status, while it is still loading (nothing to clean up yet)."""
    def stop(signum, frame):
        try:
            os.write(2, f"{name}: stopped by {signal.Signals(signum).name}\n".encode()
                     if not os.environ.get(QUIET_STOP) else b"")
        except OSError:
            pass
        # What is already running (verify.sh asks git and the build
        # ahead) ends with it.
        runner.end_all()
        os._exit(STOPPED[signum])
    for each in STOPPED:
        signal.signal(each, stop)


def end_children():
    """Ends what the tool started that is still running: its process
    group's other members, when it leads a group of its own (as a job of a
    shell does); subprocess.run ends its direct child in any case."""
    if os.getpgrp() == os.getpid():
        try:
            os.killpg(0, signal.SIGTERM)
        except OSError:
            pass


def run(main, name):
    """Runs main() as the tool called name and exits with its status: the
    streams guarded, SIGINT, SIGTERM and SIGHUP ending it through its
    cleanup with one line and the signal's status, no traceback."""
    global _tool_pid
    _tool_pid = os.getpid()
    guard_streams()
    sys.unraisablehook = _unraisable(sys.unraisablehook)
    for each in STOPPED:
        signal.signal(each, _stop)
    try:
        try:
            status = main()
        except SystemExit as exit:
            status = exit.code if isinstance(exit.code, int) else (0 if exit.code is None else TROUBLE)
            if not isinstance(exit.code, (int, type(None))):
                # sys.exit("words"): the words are the line, as Python's own exit prints them.
                print(exit.code, file=sys.stderr)
        finally:
            # Once main() is done, its status stands: a signal changes nothing.
            for each in STOPPED:
                signal.signal(each, signal.SIG_IGN)
        if _stopped_by is not None:
            # Swallowed where it landed: the run still ends as stopped.
            raise Stopped(_stopped_by)
    except Stopped as stop:
        runner.end_all()
        end_children()
        if not os.environ.get(QUIET_STOP):
            print(f"{name}: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        status = STOPPED[stop.signum]
    # A tool that a thread still waits for (one asked for ahead, which the
    # run turned out not to need) ends with the run.
    runner.end_all()
    # All is done and written (the streams keep nothing back): the process
    # ends at once, without the interpreter freeing every module's objects
    # one by one, which costs a check of one file a sixth of its time. A
    # thread that is no daemon is waited for first, as Python's own exit does.
    if all(thread.daemon or thread is threading.current_thread() for thread in threading.enumerate()):
        os._exit(status)
    sys.exit(status)


# ------------------------------------------------------------ --version

def version():
    """The commit the tools run from, as git describes it (a tag, or the
    commit's short id, "-dirty" with uncommitted changes), or "unknown"
    outside a checkout or where git refuses to read it."""
    try:
        done = subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty", "--abbrev=12"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=60, env={**os.environ, "LC_ALL": "C"})
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


# ------------------------------------------------------------ the parser

def exit_code_lines(codes=EXIT_CODES):
    return ["exit codes:"] + [f"  {code:<4} {words}" for code, words in codes]


def verdict_lines(kinds, readme=REPO / "README.md"):
    """The verdicts in their order, mildest first, each with its meaning as
    the README's table of verdicts gives it (the one table of meanings)."""
    meanings = {}
    try:
        text = readme.read_text(encoding="utf-8")
    except OSError:
        text = ""
    for match in re.finditer(r"^\| `([A-Z ]+)` \| (.*) \|$", text, re.MULTILINE):
        meanings[match.group(1)] = match.group(2).replace("`", "")
    lines = ["verdicts, from the mildest to the worst (a line begins with the worst of its findings):"]
    for kind, fails in kinds.items():
        lines.append(f"  {kind}{' (fails)' if fails else ''}: {meanings.get(kind, '')}".rstrip(": "))
    return lines


class _Version(argparse.Action):
    """--version: asks git only when given."""

    def __init__(self, option_strings, dest, help=None):
        super().__init__(option_strings, dest, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.prog} {version()}")
        parser.exit(OK)


class Parser(argparse.ArgumentParser):
    """An argparse parser with --version, whose --help ends with the exit
    codes (and any lines given before them), that exits 2 on a usage error
    and names the nearest option to one it does not know."""

    def __init__(self, prog, description, epilog_lines=()):
        epilog = "\n".join([*epilog_lines, *([""] if epilog_lines else []), *exit_code_lines()])
        super().__init__(prog=prog, description=description, epilog=epilog,
                         formatter_class=argparse.RawDescriptionHelpFormatter)
        self.add_argument("--version", action=_Version, help="show the commit the tool runs from and exit")

    def parse_args(self, args=None, namespace=None):
        args = sys.argv[1:] if args is None else list(args)
        self.check_options(args)
        return super().parse_args(args, namespace)

    def check_options(self, args):
        """A usage error for the first option that no option's name
        begins with, naming the nearest one."""
        known = [s for action in self._actions for s in action.option_strings if s.startswith("--")]
        for arg in args:
            if arg == "--":
                return
            if not arg.startswith("--") or len(arg) == 2:
                continue
            option = arg.partition("=")[0]
            if any(name.startswith(option) for name in known):
                continue
            near = difflib.get_close_matches(option, known, n=1, cutoff=0.6)
            self.error(f"unknown option {option}" + (f" (did you mean {near[0]}?)" if near else ""))

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(TROUBLE, f"{self.prog}: {message}\n")


def working_folder_problem():
    """Words for a working folder that no longer exists (deleted under a
    shell that is still in it), or None: every relative path would fail."""
    try:
        os.getcwd()
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ESTALE):
            return "the working folder was deleted (cd to an existing folder and run again)"
        return f"the working folder cannot be read ({error.strerror})"
    return None
