"""The release's date: SOURCE_DATE_EPOCH when set, otherwise the time of the
checked-out commit. The signing time and every date on the disc image."""

import os
from pathlib import Path

import runner

REPO = Path(__file__).resolve().parent.parent


class NoReleaseDate(Exception):
    """No date can be had; the message says what to set."""


def release_epoch():
    """The release's date in seconds since 1970."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if epoch:
        if not epoch.isdigit():
            raise NoReleaseDate(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch}")
        return int(epoch)
    try:
        result = runner.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"], 60)
    except runner.ToolFailed:
        result = None
    if not result or result.status != 0 or not result.output.strip().isdigit():
        raise NoReleaseDate("no release date: set SOURCE_DATE_EPOCH outside a git checkout")
    return int(result.output.strip())


if __name__ == "__main__":
    # For build.sh: the date, or the cause on stderr and exit 1.
    import sys
    try:
        print(release_epoch())
    except NoReleaseDate as error:
        print(error, file=sys.stderr)
        sys.exit(1)
