"""The programs a shipped file is compared with: the checkout's own build,
or one commit's, built in a temporary worktree; and what a release's
BUILDINFO says of them (the commit, the toolchain, the signer). Every git
and build step runs through the runner, within its time.
"""

import contextlib
import fcntl
import os
import re
import stat
import struct
import sys
import threading

import buildinfo
import disc
import release_date
import runner
import shown
import cli
from cli import REPO
from pe_layout import MACHINES
from regular_file import NotRegular, open_regular

# How long one git step may take.
GIT_SECONDS = 120


class ReferenceUnavailable(Exception):
    """The program to compare with could not be built."""


class GitFailed(Exception):
    """git gave no answer, or refused; the message is git's output."""


def git_refusal(error):
    """A GitFailed in words that name its cause: git's refusal of a
    checkout that another user owns among them."""
    return release_date.git_refusal(str(error), REPO)


class UsageError(Exception):
    """What was asked for cannot be compared with; the message says why."""


def git(*args):
    """git's answer in the checkout, through the runner; GitFailed when it gives none."""
    try:
        result = runner.run(["git", "-C", str(REPO), *args], GIT_SECONDS, env={**os.environ, "LC_ALL": "C"})
    except runner.ToolFailed as error:
        raise GitFailed(str(error))
    if result.status != 0:
        raise GitFailed(result.output.strip())
    return result.output.strip()


def run_logged(args, cwd, log, seconds=runner.BUILD_SECONDS):
    """True when the tool succeeds; its output goes to log, or nowhere when log is None."""
    try:
        return runner.run(args, seconds, cwd=cwd, log=log).status == 0
    except runner.ToolFailed as error:
        if log is not None:
            with open(log, "a") as out:
                out.write(f"\n{error}\n")
        return False


def git_status():
    """(the commit checked out, whether any tracked file changed), from one
    git: the "# branch.oid" header and any other line."""
    status = git("status", "--porcelain=v2", "--branch", "--untracked-files=no").splitlines()
    revision = next((line.split()[2] for line in status if line.startswith("# branch.oid ")), "")
    if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", revision):
        raise GitFailed("the checkout has no commit yet")
    return revision, any(not line.startswith("# ") for line in status)


def build(source, arch, log=None):
    """Builds the release preset of arch in source, as build.sh builds it,
    and reads the programs it makes: {name: bytes}, or None when the build
    failed. What is up to date is not built again, and a folder configured
    since the presets last changed is not configured again (the build itself
    configures again when a CMake file changed). The build folder is locked
    meanwhile, as build.sh locks it, so that no other build writes into it
    before its programs are read. The tools' output goes to log, or nowhere."""
    with _build_locked(source):
        if not (configured(source, arch) or run_logged(["cmake", "--preset", arch], source, log)) or \
                not run_logged(["cmake", "--build", "--preset", arch], source, log):
            return None
        folder = source / "build" / arch / "bin"
        try:
            return {name.removesuffix(".exe"): (folder / name).read_bytes() for name in disc.LAUNCHERS}
        except OSError as error:
            if log is not None:
                with open(log, "a") as out:
                    out.write(f"\n{error}\n")
            return None


@contextlib.contextmanager
def _build_locked(source):
    """source's build/build.lock held: at once, or once another build lets
    go of it (a line on a terminal says so). Where it cannot be made (a checkout that cannot
    be written, whose build cannot change either), nothing is held."""
    try:
        (source / "build").mkdir(exist_ok=True)
        fd = os.open(source / "build" / "build.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        fd = None
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                # Said on a terminal, as progress is: a wait that may be long.
                if sys.stderr.isatty():
                    print("verify.sh: waiting for another build of this checkout (it holds build/build.lock)",
                          file=sys.stderr)
                fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        if fd is not None:
            os.close(fd)


def configured(source, arch):
    """True when the preset's folder was configured after every presets file last changed."""
    try:
        cache = (source / "build" / arch / "CMakeCache.txt").stat().st_mtime
        presets = [p.stat().st_mtime for p in (source / "CMakePresets.json",
                                               source / "CMakeUserPresets.json") if p.exists()]
    except OSError:
        return False
    return bool(presets) and cache > max(presets)


def machine(path):
    """x86 or x64 when the regular file at path begins as a PE program for
    it, else None; what is no regular file is not even opened."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open_regular(path) as f:
            head = f.read(4096)
    except (OSError, NotRegular):
        return None
    if head[:2] != b"MZ" or len(head) < 64:
        return None
    offset = struct.unpack_from("<I", head, 60)[0]
    if head[offset:offset + 4] != b"PE\0\0" or len(head) < offset + 6:
        return None
    return MACHINES.get(struct.unpack_from("<H", head, offset + 4)[0])


class Ahead:
    """The checkout's state and the reference build of each architecture
    that the programs on verify.sh's command line are for, asked for in a
    thread of its own as verify.sh starts: git and the build run while
    Python loads the rest of the tool, which then takes their answers
    (References). Nothing is asked for with --help, --version, --commit or
    --buildinfo; a build that fails here is made again in the usual way,
    with its log."""

    def __init__(self, arguments, valued=()):
        """arguments: verify.sh's; valued: the names of its options that take
        a value, which is then no file to look at."""
        self.answered, self.done = threading.Event(), threading.Event()
        self.status, self.built = None, {}
        options, files = _options_and_files(arguments, valued)
        if any(option == "-h" or (option.startswith("--") and len(option) > 2 and
                                  any(name.startswith(option) for name in _NOT_AHEAD)) for option in options):
            self.answered.set()
            self.done.set()
            return
        archs = sorted({arch for arch in map(machine, files) if arch})
        threading.Thread(target=self._ask, args=(archs,), daemon=True).start()

    def _ask(self, archs):
        try:
            self.status = git_status()
        except (GitFailed, OSError) as error:
            self.status = error
        finally:
            self.answered.set()
        try:
            if not isinstance(self.status, BaseException):
                for arch in archs:
                    programs = build(REPO, arch)
                    if programs is not None:
                        self.built[arch] = programs
        finally:
            self.done.set()

    def git_status(self):
        """git_status()'s answer, asked for here when it was not ahead."""
        self.answered.wait()
        if self.status is None:
            return git_status()
        if isinstance(self.status, BaseException):
            raise self.status
        return self.status

    def programs(self, arch):
        """The programs of the checkout's build of arch ({name: bytes}) when
        it was made ahead, else None."""
        self.done.wait()
        return self.built.get(arch)


# The options with which Ahead asks nothing.
_NOT_AHEAD = ("--help", "--version", "--commit", "--buildinfo")


def _options_and_files(arguments, valued):
    """The options (their names) and the files of a command line, as
    argparse reads it: an option of valued (or one that its name begins)
    without "=VALUE" takes the next argument; everything after "--" is a file."""
    options, files, rest = [], [], iter(arguments)
    for arg in rest:
        if arg == "--":
            files += rest
        elif arg.startswith("-") and arg != "-":
            option = arg.partition("=")[0]
            options.append(option)
            if "=" not in arg and option.startswith("--") and any(name.startswith(option) for name in valued):
                next(rest, None)
        else:
            files.append(arg)
    return options, files


class References:
    """Unsigned builds to compare with: of the checkout, or of one commit in a
    temporary worktree; each architecture built once, on first need."""

    def __init__(self, work, commit, ahead=None):
        self.work, self.commit, self.built, self.failed = work, commit, {}, {}
        self.ahead = None if commit else ahead
        dirty = False
        if commit:
            try:
                self.revision = git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}")
            except GitFailed:
                # The hint to fetch it only for a commit id, which no shell reads otherwise.
                fetch = f"; a commit of the project's that it lacks can be fetched first: git fetch origin " \
                    f"{commit}" if re.fullmatch(r"[0-9a-fA-F]{7,64}", commit) else ""
                raise UsageError(f"no such commit in this clone: {shown.shown(commit)}{fetch}")
            self.source = work / "worktree"
            try:
                added = run_logged(["git", "worktree", "add", "--detach", str(self.source), self.revision], REPO,
                                   work / "worktree.log", GIT_SECONDS)
            except BaseException:
                # Stopped while git was adding it: what git registered goes too.
                self.close()
                raise
            if not added:
                self.close()
                raise UsageError(f"cannot check out {shown.shown(commit)}:\n" + (work / "worktree.log").read_text())
        else:
            self.revision, dirty = self.ahead.git_status() if self.ahead else git_status()
            self.source = REPO
        self.label = self.revision[:12] + (" with uncommitted changes" if dirty else "")

    def program(self, name, arch):
        """The bytes of name.exe as the reference builds it for arch."""
        if arch in self.failed:
            raise ReferenceUnavailable(self.failed[arch])
        if arch not in self.built:
            log = self.work / f"build-{arch}.log"
            programs = (self.ahead.programs(arch) if self.ahead is not None else None) or \
                build(self.source, arch, log)
            if programs is None and runner.ended():
                # Stopped: the stop's own line says so.
                raise ReferenceUnavailable(f"the {arch} build was stopped")
            if programs is None:
                print(f"verify.sh: the {arch} build failed:\n" + log.read_text(errors="replace")[-3000:],
                      file=sys.stderr)
                self.failed[arch] = f"the {arch} build of commit {self.label} failed (its log is above)"
                raise ReferenceUnavailable(self.failed[arch])
            self.built[arch] = programs
        return self.built[arch][name]

    @contextlib.contextmanager
    def building(self, arch):
        """Makes arch's build in a thread of its own while the block runs (so
        that its tools run while the block checks a signature), and waits for
        it as the block ends; References is shared with no thread otherwise.
        The build's faults are program()'s to tell. A stop (a signal) ends
        the build's tools first, so that the thread returns at once and
        writes nothing into the work folder once the stop has removed it;
        a fault or a time limit in the block waits for the build, which the
        next file may use, and leaves the tool able to run tools."""
        done = threading.Event()

        def build():
            try:
                self.program(disc.PROGRAMS[0], arch)
            except Exception:  # told again, as a finding, when the program is compared
                pass
            finally:
                done.set()
        threading.Thread(target=build, daemon=True).start()
        try:
            yield
        except (cli.Stopped, KeyboardInterrupt, SystemExit):
            _wait(done, stopping=True)
            raise
        except BaseException:
            _wait(done)
            raise
        _wait(done)

    def close(self):
        """Removes the commit's worktree, and git's record of it even when
        git was stopped while it added it (a record locked as initializing,
        or one whose folder is gone), and whole even when a stop lands while
        it runs."""
        if not self.commit:
            return
        log, stopped = self.work / "worktree.log", None
        steps = [["unlock", str(self.source)], ["remove", "--force", "--force", str(self.source)], ["prune"]]
        while steps:
            try:
                while steps:
                    run_logged(["git", "worktree", *steps[0]], REPO, log, GIT_SECONDS)
                    del steps[0]
            except cli.Stopped as stop:
                # The stop waits for git's record to go (a second signal is
                # ignored): the step it cut, and those after it, run whole.
                stopped = stop
        if stopped is not None:
            raise stopped


def _wait(done, stopping=False):
    """Waits for a build's thread to end: by its event, since a thread's
    join() that a signal interrupts takes the thread for ended. A stop ends
    the tools first, and a stop while waiting ends them and waits again."""
    if stopping:
        runner.end_all()
    try:
        done.wait()
    except BaseException:
        runner.end_all()
        done.wait()
        raise


def release_settings(path, commit, signer):
    """What a release's BUILDINFO at path asks for, with --commit and
    --signer as given (signer as a fingerprint, or None): (the commit to
    compare with or None for the checkout, the toolchain differences, the
    signer's fingerprint or None, what pinned it, notes for the user).
    Raises UsageError for a BUILDINFO that cannot be read or that
    contradicts --signer."""
    try:
        release = buildinfo.read(path)
    except OSError as error:
        raise UsageError(f"--buildinfo {shown.shown(path)}: {error.strerror or error}")
    except buildinfo.BadBuildInfo as error:
        raise UsageError(f"--buildinfo: {shown.shown(str(error))}")
    named_commit, notes = release[buildinfo.COMMIT], []
    if commit and not named_commit.startswith(commit) and not commit.startswith(named_commit):
        notes.append(f"note: --commit {shown.shown(commit)} is compared with, where the BUILDINFO names "
                     f"{shown.shown(named_commit)}")
    try:
        head = git("rev-parse", "HEAD")
    except GitFailed:
        head = ""
    # The checkout itself, when it is that commit; otherwise a worktree of it.
    if not commit and named_commit != head:
        commit = named_commit
    toolchain = buildinfo.differences(release)
    pinned_by = None
    named = release.get(buildinfo.SIGNER)
    if named is not None:
        if buildinfo.sha256_digits(named) is None:
            raise UsageError(f"--buildinfo: its {buildinfo.SIGNER} is not a SHA-256")
        if signer and signer != buildinfo.sha256_digits(named):
            raise UsageError(f"--signer {signer} is another certificate than the BUILDINFO's {shown.shown(named)}")
        signer, pinned_by = buildinfo.sha256_digits(named), f"--buildinfo {shown.shown(path)}"
    else:
        notes.append("note: the BUILDINFO names no signer's certificate; no signer is pinned")
    notes += [f"this machine's {package} is {shown.shown(here)}, the release was built with {shown.shown(built)}"
              for package, here, built in toolchain]
    return commit, toolchain, signer, pinned_by, notes
