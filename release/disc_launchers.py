"""The launchers that ./disc.sh puts on a disc: their folder, built when dist/
has none, and each one's architecture and signer."""

from pathlib import Path

import disc
import disc_folder
import faults
import runner
import shown
from cli import REPO
from disc_progress import say
from disc_refusal import DiscError

# Building the launchers when dist/ has none.
BUILD_MEMORY = 16 << 30

# The launchers' architecture when none is asked for: it runs on every Windows.
DEFAULT_ARCH = "x86"


def launcher_folder(args):
    """The folder of the launchers that go on the disc: --launchers DIR, or dist/ARCH."""
    return Path(args.launchers) if args.launchers else REPO / "dist" / (args.arch or DEFAULT_ARCH)


def check_launchers(args, folder):
    """Raises DiscError when the folder lacks a launcher; dist/ is built first
    when it has none."""
    if not args.launchers and not all((folder / name).is_file() for name in disc.LAUNCHERS):
        say(f"{disc.shown_path(folder)} has no launchers yet; building them with ./build.sh")
        try:
            built = runner.run([str(REPO / "build.sh")], runner.BUILD_SECONDS, BUILD_MEMORY)
        except runner.ToolFailed as error:
            raise DiscError.of("disc.build-not-run", reason=str(error))
        say(built.output.rstrip("\n"))
        if built.status != 0:
            raise DiscError.of("disc.build-failed")
    missing = [name for name in disc.LAUNCHERS if not (folder / name).is_file()]
    if missing:
        raise DiscError.of("disc.launcher-missing", folder=disc.decoded(folder), names=" and no ".join(missing))
    links = [name for name in disc.LAUNCHERS if (folder / name).is_symlink()]
    if links:
        raise DiscError.of("disc.launcher-link", folder=disc.decoded(folder), names=" and ".join(links))


def read_launcher(path):
    """(its architecture, who signed it: its signer's common name, the whole
    subject when it has none, or "" when it is unsigned, the identity of the
    file read: disc_folder.identity), read as verify.sh reads a launcher
    (launcher_file). Raises DiscError for a file that
    verify.sh would call NOT A LAUNCHER, that is the other launcher or
    neither, or whose signature cannot be read."""
    import launcher_file
    where = disc.decoded(path)
    try:
        launcher = launcher_file.read_launcher_file(path)
    except OSError as error:
        raise DiscError.of("disc.launcher-unreadable", path=where, reason=error.strerror)
    except launcher_file.NotALauncher as error:
        if error.code == "file.too-large":
            raise DiscError.of("disc.launcher-too-large", path=where, mib=error.fields["limit_mib"])
        raise DiscError.of("disc.launcher-refused", path=where, reason=str(error))
    if launcher.name is None or f"{launcher.name}.exe" != path.name:
        holds = sorted(launcher_file.launchers_in(launcher.data))
        raise DiscError.of("disc.launcher-other", path=where, name=path.name,
                           whose=" and ".join(holds) if holds else "neither launcher")
    read = disc_folder.identity(launcher.info)
    if not launcher.layout.security[1]:
        return launcher.machine, "", read
    # Read only for a signed launcher: the signature's reader is slow to load.
    import authenticode
    import pe_layout
    import signed_file
    try:
        signed = launcher_file.read_signature(launcher)
    except (pe_layout.MalformedSignature, signed_file.HiddenData, signed_file.BadCertificate,
            authenticode.UnreadableSignature) as error:
        raise DiscError.of("disc.launcher-signature-unreadable", path=where, reason=str(error))
    except launcher_file.TimeLimit:
        late = faults.Fault("signature.out-of-time", seconds=launcher_file.SIGNATURE_SECONDS)
        raise DiscError.of("disc.launcher-signature-unreadable", path=where, reason=str(late))
    except Exception as error:  # a last guard: a refusal, never a traceback
        fault = faults.Fault("file.checker-fault", error=str(error))
        raise DiscError.of("disc.launcher-signature-unreadable", path=where, reason=str(fault))
    if signed is None:
        return launcher.machine, "", read
    subject = signed.signers[0].subject
    names = [part[3:] for part in subject.split("/") if part.startswith("CN=")]
    return launcher.machine, names[0] if names else subject, read


def signed_words(machine, signers):
    """What the Wrote line says of the launchers: their architecture and signatures."""
    if len(set(signers.values())) == 1:
        signer = next(iter(signers.values()))
        return f"{machine} launchers signed by '{shown.shown(signer)}'" if signer else f"{machine} launchers unsigned"
    return f"{machine} launchers: " + ", ".join(f"{name} signed by '{shown.shown(signer)}'" if signer
                                                else f"{name} unsigned" for name, signer in signers.items())


def check_programs(args, launchers):
    """(architecture, {launcher: signer}, {its path: the identity of the file
    read}) of the launchers, so that a launcher changed once it was read is
    caught; DiscError for two architectures, another than --arch asks, or an
    unsigned one with --signed."""
    programs = {name: read_launcher(launchers / name) for name in disc.LAUNCHERS}
    if len({machine for machine, _, _ in programs.values()}) > 1:
        raise DiscError.of("disc.launchers-two-architectures", folder=disc.decoded(launchers),
                           which=" and ".join(f"{machine} ({name})" for name, (machine, _, _) in programs.items()))
    machine = next(iter(programs.values()))[0]
    if args.arch and args.arch != machine:
        raise DiscError.of("disc.launchers-other-architecture", arch=args.arch, folder=disc.decoded(launchers),
                           machine=machine)
    signers = {name: signer for name, (_, signer, _) in programs.items()}
    if args.signed and not all(signers.values()):
        raise DiscError.of("disc.launchers-unsigned", names=" and ".join(n for n, s in signers.items() if not s),
                           folder=disc.decoded(launchers))
    return machine, signers, {str(launchers / name): read for name, (_, _, read) in programs.items()}
