"""The program under a file's signature against the reference build of its
launcher: whether it is byte for byte the same, and if not, where the first
difference lies and which of this machine's packages differ from the
release's. Part of the check of one file (check_file.py).
"""

import disc
import findings
import pe_layout


def closest_launcher(unsigned, references, arch):
    """The launcher whose build the program is nearest to: of the same size,
    then with the fewest bytes that differ."""
    def distance(name):
        built = references.program(name, arch)
        return (abs(len(built) - len(unsigned)), sum(a != b for a, b in zip(built, unsigned)))
    return min(disc.PROGRAMS, key=distance)


def first_difference(a, b, skip=range(0)):
    """The first offset at which a and b differ, outside skip when they
    differ anywhere else: a changed byte also changes the PE checksum, which
    would otherwise hide where the change is."""
    differences = (i for i, (x, y) in enumerate(zip(a, b)) if x != y)
    first = next(differences, None)
    if first in skip:
        first = next((i for i in differences if i not in skip), first)
    return first if first is not None else min(len(a), len(b))


def program_facts(references, program, arch):
    """What --json gives of a file whose program was not compared: the
    launcher its headers name (or None), its architecture and the commit."""
    return {"program": program, "architecture": arch, "commit": references.revision}


def compare(launcher, references, toolchain):
    """The finding of the program under the signature (a launcher_file.Launcher's)
    against the reference build of its launcher (or of the closest one, when
    it names none); a DIFFERS names the packages whose versions differ from
    the release's (toolchain: (package, here, release)), since those alone
    can explain it."""
    unsigned, arch = launcher.layout.unsigned, launcher.machine
    program = launcher.name or closest_launcher(unsigned, references, arch)
    reference = references.program(program, arch)
    what = {"architecture": arch, "program": program, "commit": references.label}
    facts = {**program_facts(references, program, arch), "unchecked_bytes": []}
    if unsigned == reference:
        return findings.finding("file.matches", facts=facts, **what)
    built = pe_layout.read_layout(reference)
    at = first_difference(unsigned, reference, built.checksum_field)
    details = "" if len(unsigned) == len(reference) else \
        f"; {len(unsigned)} bytes without the signature where the build has {len(reference)}"
    for package, here, release in toolchain:
        details += f"; this machine's {package} is {here}, the release was built with {release}"
    facts.update(first_difference={"offset": at, "in": built.region_of(at)}, size=len(unsigned),
                 reference_size=len(reference),
                 toolchain_differences=[{"package": p, "here": h, "release": r} for p, h, r in toolchain])
    return findings.finding("file.differs", where=f"byte {at:#x}", facts=facts, offset=at,
                            region=built.region_of(at), details=details, **what)
