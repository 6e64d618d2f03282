"""The lines of a run of ./disc.sh on standard error: a line that clears the
progress line first, and the progress line on a terminal."""

import bisect
import itertools
import os
import sys
import threading
import time

import disc


def say(line):
    """A line on standard error; one that cannot be written (a full or
    closed stream) is dropped, since the exit status tells the outcome. A
    progress line on the terminal is cleared first."""
    try:
        print(("\r\x1b[K" if Progress.drawn else "") + line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


# Progress is shown on a terminal for a run that lasts longer than this, and
# redrawn this often.
PROGRESS_AFTER = 2.0
PROGRESS_EVERY = 0.25


class Progress:
    """The progress of a run on standard error when it is a terminal: bytes
    written of the image and about how many files xorriso has read, then
    files compared, and the time left at the pace so far; nothing when it is no terminal. Drawn
    by a thread of its own, on one line that it clears at the end."""

    # True while a progress line is on the terminal.
    drawn = False

    def __init__(self, plan):
        try:
            self.shown = os.isatty(sys.stderr.fileno())
        except (OSError, ValueError, AttributeError):
            self.shown = False
        # The files' bytes one after another, as xorriso writes them in
        # about this order: how many it has read by the bytes written.
        self.reached = list(itertools.accumulate(size for _, size in sorted(plan.found.files)))
        self.total = (self.reached[-1] if self.reached else 0) or 1
        self.files = len(plan.found.files) + len(disc.LAUNCHERS) + 1
        self.bytes_written = self.compared_files = self.compared_bytes = 0
        self.started = time.monotonic()
        self.done = threading.Event()
        if self.shown:
            self.thread = threading.Thread(target=self.draw, daemon=True)
            self.thread.start()

    def written(self, count):
        if not self.bytes_written:
            self.writing = time.monotonic()
        self.bytes_written += count

    def compared(self, count):
        if not self.compared_files:
            self.comparing = time.monotonic()
        self.compared_files += 1
        self.compared_bytes += count

    def left(self, done, since):
        """The time left at the pace since the phase began (of its bytes)."""
        elapsed = time.monotonic() - since
        if not done or elapsed < PROGRESS_EVERY:
            return ""
        return f", about {int(elapsed * max(0, self.total - done) / done) + 1} s left"

    def line(self):
        if self.compared_files:
            return (f"compared {self.compared_files} of {self.files} files with the image"
                    f"{self.left(self.compared_bytes, self.comparing)}")
        read = bisect.bisect_right(self.reached, self.bytes_written)
        left = self.left(self.bytes_written, self.writing) if self.bytes_written else ""
        return (f"written {self.bytes_written >> 20} MiB of the image, about {read} of {len(self.reached)} files "
                f"read ({self.total >> 20} MiB){left}")

    def draw(self):
        if self.done.wait(PROGRESS_AFTER):
            return
        while not self.done.wait(PROGRESS_EVERY):
            self.put(f"\r\x1b[K{self.line()}")
            Progress.drawn = True

    def put(self, text):
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass

    def end(self):
        if self.shown:
            self.done.set()
            self.thread.join()
            if Progress.drawn:
                self.put("\r\x1b[K")
                Progress.drawn = False
