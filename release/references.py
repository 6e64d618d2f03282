"""The programs a shipped file is compared with: the checkout's own build,
or one commit's, built in a temporary worktree; and what a release's
BUILDINFO says of them (the commit, the toolchain, the signer). Every git
and build step runs through the runner, within its time.
"""

import os
import re
import sys

import buildinfo
import release_date
import runner
import shown
from cli import REPO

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
    """True when the tool succeeds; its output goes to log."""
    try:
        return runner.run(args, seconds, cwd=cwd, log=log).status == 0
    except runner.ToolFailed as error:
        with open(log, "a") as out:
            out.write(f"\n{error}\n")
        return False


class References:
    """Unsigned builds to compare with: of the checkout, or of one commit in a
    temporary worktree; each architecture built once, on first need."""

    def __init__(self, work, commit):
        self.work, self.commit, self.built, self.failed = work, commit, {}, {}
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
            # One git for both: the commit checked out (the "# branch.oid"
            # header) and whether any tracked file changed (any other line).
            status = git("status", "--porcelain=v2", "--branch", "--untracked-files=no").splitlines()
            self.revision = next((line.split()[2] for line in status if line.startswith("# branch.oid ")), "")
            if not re.fullmatch(r"[0-9a-f]{40}|[0-9a-f]{64}", self.revision):
                raise GitFailed("the checkout has no commit yet")
            self.source = REPO
        dirty = not commit and any(not line.startswith("# ") for line in status)
        self.label = self.revision[:12] + (" with uncommitted changes" if dirty else "")

    def program(self, name, arch):
        """The bytes of name.exe as the reference builds it for arch."""
        if arch in self.failed:
            raise ReferenceUnavailable(self.failed[arch])
        if arch not in self.built:
            log = self.work / f"build-{arch}.log"
            # The release preset, as build.sh builds it; what is up to date is
            # not built again, and a folder configured since the presets last
            # changed is not configured again (the build itself configures
            # again when a CMake file changed).
            ok = (self.configured(arch) or run_logged(["cmake", "--preset", arch], self.source, log)) and \
                run_logged(["cmake", "--build", "--preset", arch], self.source, log)
            if not ok and runner.ended():
                # Stopped: the stop's own line says so.
                raise ReferenceUnavailable(f"the {arch} build was stopped")
            if not ok:
                print(f"verify.sh: the {arch} build failed:\n" + log.read_text(errors="replace")[-3000:],
                      file=sys.stderr)
                self.failed[arch] = f"the {arch} build of commit {self.label} failed (its log is above)"
                raise ReferenceUnavailable(self.failed[arch])
            self.built[arch] = self.source / "build" / arch / "bin"
        return (self.built[arch] / f"{name}.exe").read_bytes()

    def configured(self, arch):
        """True when the preset's folder was configured after every presets file last changed."""
        try:
            cache = (self.source / "build" / arch / "CMakeCache.txt").stat().st_mtime
            presets = [p.stat().st_mtime for p in (self.source / "CMakePresets.json",
                                                   self.source / "CMakeUserPresets.json") if p.exists()]
        except OSError:
            return False
        return bool(presets) and cache > max(presets)

    def close(self):
        """Removes the commit's worktree, and git's record of it even when
        git was stopped while it added it (a record locked as initializing,
        or one whose folder is gone)."""
        if self.commit:
            log = self.work / "worktree.log"
            run_logged(["git", "worktree", "unlock", str(self.source)], REPO, log, GIT_SECONDS)
            run_logged(["git", "worktree", "remove", "--force", "--force", str(self.source)], REPO, log, GIT_SECONDS)
            run_logged(["git", "worktree", "prune"], REPO, log, GIT_SECONDS)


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
        if buildinfo.fingerprint(named) is None:
            raise UsageError(f"--buildinfo: its {buildinfo.SIGNER} is not a SHA-256")
        if signer and signer != buildinfo.fingerprint(named):
            raise UsageError(f"--signer {signer} is another certificate than the BUILDINFO's {shown.shown(named)}")
        signer, pinned_by = buildinfo.fingerprint(named), f"--buildinfo {shown.shown(path)}"
    else:
        notes.append("note: the BUILDINFO names no signer's certificate; no signer is pinned")
    notes += [f"this machine's {package} is {shown.shown(here)}, the release was built with {shown.shown(built)}"
              for package, here, built in toolchain]
    return commit, toolchain, signer, pinned_by, notes
