#!/usr/bin/python3
"""Makes the disc image that ships: ISO 9660 with Joliet and Rock Ridge, made
with xorriso, holding the launchers, autorun.inf and the product folder's
tree. Run through disc.sh.

The options are those of main()'s parser, which disc.sh --help lists.

The folder is checked first as Windows will see the disc (disc_folder.py);
any problem is reported, every one, and nothing is written. So is an output
that could hurt an input: inside the product or launcher folder, one of their
files, a folder, or under a file; and so is one that would replace what no
run wrote: an existing IMAGE must be a disc image or empty, an existing
IMAGE.sha256 one line of sha256sum or empty. One run at a time writes an
image: a lock beside it (.IMAGE.disc-lock) is held from before the first
write until both renames are done, and a second run is refused. The image and its SHA-256
(IMAGE.sha256) are written in .IMAGE.disc-tmp beside their final places and
then renamed over them, the image first: an earlier image stays whole until
the new one is, and a run killed between the two renames leaves an
IMAGE.sha256 that no longer matches, which verify.sh reports. What a killed
run left there is removed by the next one. xorriso writes into an anonymous
pipe, so the output's folder holds only regular files on any file system.
Every input's identity (size, times, inode) is taken when it is checked and
again once the image is written, and then every file on the image is
compared byte for byte with the file as it is: an input that changed
refuses the image. SIGINT, SIGTERM and SIGHUP end a run cleanly (xorriso
killed, the work folder and lock removed, the earlier image kept). The same
folder content gives the same bytes, whatever its files' times, owners,
modes or order, the umask, the time zone and the locale: every date in the
image is SOURCE_DATE_EPOCH, or the commit's time when it is unset.
"""

import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402
import disc  # noqa: E402
import disc_folder  # noqa: E402
import disc_stop  # noqa: E402
import findings  # noqa: E402
import present  # noqa: E402
import release_date  # noqa: E402
import shown  # noqa: E402
import xorriso_form  # noqa: E402
from disc_content import compare_content, read_back  # noqa: E402
from disc_launchers import (DEFAULT_ARCH, REPO, check_launchers, check_programs,  # noqa: E402
                            launcher_folder, signed_words)
from disc_output import (check_output_files, check_output_name, check_output_place,  # noqa: E402
                         check_output_replaceable, output_paths)
from disc_progress import Progress, say  # noqa: E402
from disc_refusal import DiscError  # noqa: E402
from disc_staging import OutputLock, operation, publish, remove_work  # noqa: E402
from disc_stop import Stopped, held  # noqa: E402
from disc_writing import write_image, xorriso_seconds  # noqa: E402


class Plan:
    """What a run writes, once its inputs are checked: the folders, the
    label, the folder's check, each input's identity, the launchers'
    architecture and signers, the release date."""

    def __init__(self, **parts):
        self.__dict__.update(parts)


def make_image(args):
    """Checks the inputs and the output, writes the image and its .sha256
    and renames them into place; (image, digest, label, machine, signers)."""
    plan = check_inputs(args)
    check_outputs(plan)
    digest = write_outputs(plan)
    return plan.image, digest, plan.label, plan.machine, plan.signers


def check_inputs(args):
    """The Plan of a run; DiscError for a label, folder, output place or
    launcher that is refused."""
    product = Path(args.folder)
    # Names from the command line as their bytes in UTF-8, whatever the locale.
    label = disc.decoded(args.label if args.label is not None else product.resolve().name)
    try:
        disc.check_label(label)
    except disc.BadLabel as error:
        raise DiscError.of("disc.bad-label", reason=str(error),
                           source="--label" if args.label is not None else "the folder's name as the label "
                                                                            "(give one with --label)")
    image = Path(args.output)
    check_output_name(image)
    launchers = launcher_folder(args)
    inputs = [("product folder", product), ("launcher folder", launchers)]
    check_output_place(image, inputs)
    found = disc_folder.check(str(product))
    if found.problems:
        for problem in found.problems:
            say(problem)
        raise DiscError.of("disc.folder-refused", count=len(found.problems), folder=disc.decoded(product))
    check_launchers(args, launchers)
    # Again, for a launcher folder that the build has only now made.
    check_output_place(image, inputs)
    machine, signers, read = check_programs(args, launchers)
    identities = {**found.identities, **read}
    try:
        epoch = release_date.release_epoch()
    except release_date.NoReleaseDate as error:
        raise DiscError.of("disc.no-release-date", reason=str(error))
    return Plan(args=args, product=product, launchers=launchers, label=label, image=image, found=found,
                identities=identities, machine=machine, signers=signers, epoch=epoch)


def check_outputs(plan):
    """DiscError when the image or its .sha256 is an input, or is there and
    is not what a run writes."""
    check_output_files(plan.image, plan.identities)
    check_output_replaceable(plan.image)

def write_outputs(plan):
    """Under the lock, in the work folder beside the image: the image, read
    back and compared with its inputs, and its .sha256, then renamed over
    the earlier ones; the image's SHA-256."""
    image = plan.image
    _, checksum_path, lock_path, work = output_paths(image)
    with operation("create the folder", image.parent):
        image.parent.mkdir(parents=True, exist_ok=True)
    with held():
        with operation("create the lock", lock_path):
            lock = OutputLock(lock_path, image).__enter__()
    try:
        if os.path.lexists(work):
            remove_work(work, image)
            say(f"removed {disc.shown_path(work)}, which a stopped run left")
        # Written beside the image and renamed over it, so an earlier
        # image stays whole until the new one is.
        with operation("create the work folder", work):
            os.mkdir(work, 0o700)
        try:
            staged, checksum, digest = stage(plan, work)
            # Again, for a file put there while the image was made.
            check_output_replaceable(image)
            publish(staged, checksum, image, checksum_path)
        finally:
            with operation("remove the work folder", work, "the earlier outputs are as they were"):
                remove_work(work, image)
    finally:
        with held():
            with operation("remove the lock", lock_path, "it stays until it is removed by hand"):
                lock.__exit__()
    return digest


def stage(plan, work):
    """autorun.inf, the image and its .sha256 in the work folder: (image,
    .sha256, digest); DiscError when xorriso fails, the image does not read
    back as it must, or it does not hold its inputs' bytes."""
    # Absolute: xorriso takes relative disk paths from the product folder.
    autorun_file = Path(os.path.abspath(work)) / "autorun.inf"
    with operation("write", autorun_file):
        autorun_file.write_bytes(disc.autorun_inf(plan.label, plan.args.autorun))
    # The product's files by path, in the order that costs xorriso least.
    commands = autorun_file.parent / "commands"
    with operation("write", commands):
        commands.write_bytes(xorriso_form.command_lines([path for path, _ in plan.found.files], plan.found.folders,
                                                        plan.epoch))
    staged = work / "image"
    env = {**os.environ, "SOURCE_DATE_EPOCH": str(plan.epoch), "TZ": "UTC"}

    def command(outdev):
        return xorriso_form.xorriso_command(plan.product.resolve(), plan.launchers.resolve(), autorun_file,
                                            plan.label, plan.epoch, outdev, commands=commands)
    progress = Progress(plan)
    try:
        digest = write_image(command, staged, plan.image, env, xorriso_seconds(plan), plan.identities, progress)
        structure = read_back(staged)
        # The files' paths as the disk gave them (bytes), never made again from their names.
        sources = {**plan.found.sources,
                   **{name: str(plan.launchers / name) for name in disc.LAUNCHERS},
                   "autorun.inf": str(autorun_file)}
        compare_content(structure, staged, sources, progress)
    finally:
        progress.end()
    checksum = work / "image.sha256"
    with operation("write", checksum):
        checksum.write_bytes(disc.sha256_line(digest, os.fsencode(plan.image.name)))
    return staged, checksum, digest

def main():
    prepare_process()
    parser = cli.Parser("disc.sh", __doc__.split("\n\n")[0])
    parser.add_argument("--label", help="the disc's name in autorun.inf (default: the folder's name); its "
                                        "ISO 9660 characters make the volume identifier")
    # The first launcher of the table is the default.
    offers = [f"{each.autorun} ({each.name.removesuffix('.exe')}{', the default' * (each is disc.TABLE[0])})"
              for each in disc.TABLE]
    parser.add_argument("--autorun", choices=sorted(disc.AUTORUN), default=disc.TABLE[0].autorun,
                        help="the launcher that AutoPlay offers: " + " or ".join(offers))
    parser.add_argument("--arch", choices=("x86", "x64"),
                        help=f"the launchers' architecture (default {DEFAULT_ARCH}, which runs on every Windows; "
                             "with --launchers, theirs, which --arch must then be)")
    parser.add_argument("--launchers", metavar="DIR", help="take the launchers from DIR instead of dist/ARCH")
    parser.add_argument("--signed", action="store_true", help="refuse launchers that are not signed")
    parser.add_argument("-o", dest="output", default=str(REPO / "dist" / "disc.iso"), metavar="IMAGE",
                        help="the image to write (default dist/disc.iso); an existing one is replaced only "
                             "when it is an earlier image or empty")
    parser.add_argument("folder", metavar="PRODUCT_FOLDER", help="the folder that holds files/ as the disc will")
    args = parser.parse_args()
    relative = [path for path in (args.folder, args.output, args.launchers) if path and not os.path.isabs(path)]
    if relative and cli.working_folder_problem():
        parser.error(f"{cli.working_folder_problem()}: {shown.shown(relative[0])} is named from it")
    if not os.path.lexists(args.folder):
        parser.error(f"PRODUCT_FOLDER {shown.shown(args.folder)}: no such folder")
    return run(args)


def prepare_process():
    """A closed standard stream becomes /dev/null, both are UTF-8, and
    SIGINT, SIGTERM and SIGHUP stop the run (Stopped)."""
    for name in ("stdout", "stderr"):
        if getattr(sys, name) is None:
            setattr(sys, name, open(os.devnull, "w"))
    shown.utf8_output()
    disc_stop.catch()


def run(args):
    """Makes the image; the exit status: 0 when it was written and kept
    (even when its line could not be shown), 1 for a refusal, 2 for trouble
    (a full disc, a tool that failed), 128 and the signal's number when a
    signal stopped it."""
    try:
        try:
            image, digest, label, machine, signers = make_image(args)
            disc_stop.raise_swallowed()
        except DiscError as error:
            say(f"disc.sh: {error}")
            return cli.TROUBLE if error.trouble else cli.FINDING
    except Stopped as stop:
        kept = f"{disc.shown_path(args.output)} and its .sha256 were written" if disc_stop.published() else \
            "the earlier image is as it was" if os.path.lexists(args.output) else "nothing was written"
        say("disc.sh: " + present.words(findings.finding("disc.stopped", signal=signal.Signals(stop.signum).name,
                                                          kept=kept)))
        return cli.STOPPED[stop.signum]
    size = image.stat().st_size
    try:
        print(f"Wrote {disc.shown_path(image)} ({size} bytes, {disc.media_fit(size)}), volume "
              f"{disc.volume_id(label)}, AutoPlay offers {disc.AUTORUN[args.autorun][0]}, "
              f"{signed_words(machine, signers)}; SHA-256 {digest} in {shown.shown(image.name)}.sha256", flush=True)
    except (OSError, ValueError):
        # The image is written and kept: the status says so.
        sys.stdout = open(os.devnull, "w")
    return 0


if __name__ == "__main__":
    cli.run(main, "disc.sh")