"""The release's date: SOURCE_DATE_EPOCH when set, otherwise the time of the
checked-out commit. The signing time and every date on the disc image."""

import os

import runner
from cli import REPO


class NoReleaseDate(Exception):
    """No date can be had; the message says what to set."""


def git_refusal(output, repo=REPO):
    """What git's failure to read the checkout at repo means, in words:
    git's refusal of a checkout that another user owns named as such, with
    the command that lets it read the checkout; otherwise git's own words."""
    if "dubious ownership" in output:
        return (f"git refuses to read {repo}, which another user owns (git's \"dubious ownership\"); if you "
                f"trust it: git config --global --add safe.directory {repo}")
    return f"{repo} is not a git checkout that git can read"


def release_epoch():
    """The release's date in seconds since 1970."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if epoch:
        if not epoch.isdigit():
            raise NoReleaseDate(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch}")
        return int(epoch)
    try:
        result = runner.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"], 60,
                            env={**os.environ, "LC_ALL": "C"})
    except runner.ToolFailed as error:
        raise NoReleaseDate(f"no release date: {error}; set SOURCE_DATE_EPOCH")
    if result.status == 0 and result.output.strip().isdigit():
        return int(result.output.strip())
    if "dubious ownership" in result.output:
        raise NoReleaseDate(f"no release date: {git_refusal(result.output)}; or set SOURCE_DATE_EPOCH")
    raise NoReleaseDate("no release date: set SOURCE_DATE_EPOCH outside a git checkout")


if __name__ == "__main__":
    # For build.sh: the date, or the cause on stderr and exit 1.
    import sys
    try:
        print(release_epoch())
    except NoReleaseDate as error:
        print(error, file=sys.stderr)
        sys.exit(1)
