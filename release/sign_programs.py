#!/usr/bin/python3
"""Signs the given programs in place with Authenticode (SHA-256), as the SIGN_*
environment variables say, and verifies each signature before any file is
replaced: either every file is signed and verified, or none is touched.

  sign_programs.py PROGRAM...

Settings (see docs/signing.md):
  SIGN_PKCS12, SIGN_PASSWORD_FILE              a key file and its password, or
  SIGN_PKCS11_MODULE, SIGN_PKCS11_KEY,
  SIGN_PKCS11_CERT, SIGN_PIN_FILE              a key and certificate on a token;
  SIGN_CHAIN_FILE       further certificates of the signer's chain (PEM), added
                        to the signature (optional);
  SIGN_TIMESTAMP_URL    RFC 3161 servers, separated by spaces, tried in turn
                        (optional);
  SIGN_TIMESTAMP_CA     authorities of the time-stamping servers beyond the
                        system's (PEM, optional);
  SIGN_DESCRIPTION, SIGN_URL   the name and web address shown by Windows
                        (optional);
  SOURCE_DATE_EPOCH     the signing time; otherwise the commit's time.
With neither SIGN_PKCS12 nor SIGN_PKCS11_MODULE set, it signs nothing. Settings
that build.sh would refuse before the build (sign_settings.py) are refused
here too, and nothing is signed.

A password or PIN is only ever handed to the tools as the name of its file.
Exit codes: 0 signed and verified (or nothing to sign), 1 the signing failed
and no program was replaced, 2 the settings were refused or no program was
given; 129, 130, 143 stopped by SIGHUP, SIGINT, SIGTERM, no program replaced.
"""

import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cli  # noqa: E402

# A stop while the modules load ends it at once, without a traceback.
if __name__ == "__main__":
    cli.stop_at_once("sign_programs.py")

from asn1crypto import algos, cms, core  # noqa: E402

import authenticode  # noqa: E402
import der as strict_der  # noqa: E402
import osslsigncode  # noqa: E402
import pe_layout  # noqa: E402
import pem_file  # noqa: E402
import release_date  # noqa: E402
import runner  # noqa: E402
import sign_settings  # noqa: E402
import signed_file  # noqa: E402
from pe_checksum import pe_checksum  # noqa: E402
from shown import shown  # noqa: E402
from sign_settings import SETTINGS  # noqa: E402

# The order n of each curve that an ECDSA signer's key may be on (SEC 2).
CURVE_ORDERS = {
    "secp256r1": 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
    "secp384r1": int("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 16),
    "secp521r1": int("01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF"
                     "2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409", 16),
}


class SigningError(Exception):
    """A failure whose message names the cause."""


def setting(name):
    """A setting's value, one of sign_settings.SETTINGS, which main() has
    checked: "" when it is not set."""
    return os.environ.get(name, "").strip()


def key_file_options(work):
    """osslsigncode's options for a PKCS#12 file, and the chain it carries.
    Checks the password first, so that a wrong one is named as such."""
    pkcs12, password = setting(SETTINGS.PKCS12), setting(SETTINGS.PASSWORD_FILE)
    chain = work / "chain.pem"
    status, out = tool(["openssl", "pkcs12", "-in", pkcs12, "-passin", f"file:{password}",
                        "-cacerts", "-nokeys", "-out", str(chain)])
    if status != 0:
        if "mac verify failure" in out or "invalid password" in out.lower():
            raise SigningError(f"wrong password for the key file {pkcs12}")
        raise SigningError(f"not a PKCS#12 key file, or it cannot be read with that password: {pkcs12}")
    return ["-pkcs12", pkcs12, "-readpass", password], [str(chain)]


def token_label(uri):
    """The token= attribute of a PKCS#11 URI (RFC 7512), or None."""
    if uri[:len("pkcs11:")].lower() != "pkcs11:":
        return None
    for attribute in uri[len("pkcs11:"):].partition("?")[0].split(";"):
        key, _, value = attribute.partition("=")
        if key.strip().lower() == "token":
            return urllib.parse.unquote(value)
    return None


def check_token(module, key):
    """Raises SigningError when the module finds no token, or none with the
    label that the key's URI names: osslsigncode names both "not on the
    token". The module is asked in a process of its own."""
    try:
        result = runner.run([sys.executable, str(Path(__file__).with_name("pkcs11_tokens.py")), module])
        found = json.loads(result.output) if result.status == 0 else {}
    except (runner.ToolFailed, ValueError):
        found = {}
    if found.get("failed") == "C_Initialize":
        raise SigningError(f"the PKCS#11 module {shown(module)} cannot start (C_Initialize gave {found['rv']:#x}): "
                           "its token store cannot be read; for SoftHSM, SOFTHSM2_CONF must be exported and name "
                           "its configuration file")
    labels = found.get("labels")
    if labels is None:
        return  # the module could not be asked: osslsigncode names the cause
    if not labels:
        raise SigningError(f"the PKCS#11 module {shown(module)} finds no token: no token is plugged in, or its "
                           "token store is empty or another one (for SoftHSM: SOFTHSM2_CONF names the "
                           "configuration file of its tokens, and is exported)")
    wanted = token_label(key)
    if wanted is not None and wanted not in labels:
        raise SigningError(f"no token labelled {shown(repr(wanted))} in {shown(module)}; its tokens: "
                           + ", ".join(shown(repr(label)) for label in labels))


def token_options():
    """osslsigncode's options for a key and certificate on a PKCS#11 token."""
    module, pin = setting(SETTINGS.PKCS11_MODULE), setting(SETTINGS.PIN_FILE)
    key, cert = setting(SETTINGS.PKCS11_KEY), setting(SETTINGS.PKCS11_CERT)
    check_token(module, key)
    return ["-pkcs11module", module, "-key", key, "-pkcs11cert", cert, "-readpass", pin], []


def pem_certificates(path):
    """The DER of each certificate in a PEM file, in its order."""
    try:
        return pem_file.certificates(path)
    except ValueError as error:
        raise SigningError(str(error))


def further_certificates(chain_file, carried, work):
    """A PEM file of the certificates of chain_file that the key file does not
    carry already (osslsigncode would add them twice, and the rule refuses a
    certificate carried twice), or an empty string when there are none."""
    if not chain_file:
        return ""
    already = {der for path in carried for der in pem_certificates(path)}
    further = [der for der in dict.fromkeys(pem_certificates(chain_file)) if der not in already]
    if not further:
        return ""
    out = work / "further-certificates.pem"
    out.write_bytes(b"".join(pem_file.armored(der) for der in further))
    return str(out)


def common_options(epoch, chain_file):
    options = ["-h", "sha256", "-time", epoch]
    if chain_file:
        options += ["-ac", chain_file]
    if setting(SETTINGS.DESCRIPTION):
        options += ["-n", setting(SETTINGS.DESCRIPTION)]
    if setting(SETTINGS.URL):
        options += ["-i", setting(SETTINGS.URL)]
    return options


def tool(args, seconds=runner.SECONDS):
    """An external tool's exit status and output, within the runner's limits."""
    try:
        result = runner.run(args, seconds)
    except runner.ToolFailed as error:
        raise SigningError(str(error))
    return result.status, result.output


def sign_one(options, program, signed):
    """Signs program into signed, its ECDSA value in the low form, then has
    it time-stamped over that value. Returns what was mended, in words."""
    unstamped = signed.with_name(f"unstamped-{signed.name}")
    status, out = tool(["osslsigncode", "sign", *options, "-in", str(program), "-out", str(unstamped)])
    if status != 0 or not unstamped.is_file():
        cause = osslsigncode.failure_cause(out) or "osslsigncode could not sign it"
        raise SigningError(f"{program}: {cause}\n" + indent(out))
    rewrite_signature(unstamped, low_s)
    urls = sign_settings.timestamp_urls(setting(SETTINGS.TIMESTAMP_URL))
    if not urls:
        os.replace(unstamped, signed)
        return []
    # Each time-stamping server may take its own while to answer.
    status, out = tool(["osslsigncode", "add", "-h", "sha256", *[o for url in urls for o in ("-ts", url)],
                        "-in", str(unstamped), "-out", str(signed)], runner.SECONDS * (1 + len(urls)))
    if status != 0 or not signed.is_file():
        cause = osslsigncode.failure_cause(out) or "osslsigncode could not add a time stamp"
        raise SigningError(f"{program}: {cause}\n" + indent(out))
    return rewrite_signature(signed, single_token_certificates)


# ------------------------------------------------------------ mending what osslsigncode wrote

def rewrite_signature(path, mend):
    """Applies mend(der, tree) to the signature of the signed file at path,
    which returns (replacements for der.rewrite, by id() of tree's elements;
    what it mended, in words), and writes the file again around the new
    SignedData: its entry's and table's lengths and its checksum. Returns
    what was mended."""
    data = path.read_bytes()
    try:
        layout = pe_layout.read_layout(data)
        blob = pe_layout.certificate_entries(data, layout)[0]
        der = blob[:strict_der.header(blob).end]
        tree = strict_der.parse(der)
        replacements, mended = mend(der, tree)
    except (pe_layout.NotAPeFile, pe_layout.MalformedSignature, authenticode.UnreadableSignature,
            strict_der.NotDer, strict_der.TooManyElements, IndexError, ValueError, TypeError, KeyError) as error:
        raise SigningError(f"{path.name}: the new signature cannot be read: {error}")
    if not replacements:
        return []
    path.write_bytes(with_signature(data, layout, strict_der.rewrite(der, tree, replacements)))
    return mended


def with_signature(data, layout, der):
    """The signed file with der for its SignedData: padded to the next
    8-byte boundary, the padding counted in the entry's length as before,
    the security directory's size and the checksum written again."""
    start, size = layout.security
    entry_length = struct.unpack_from("<I", data, start)[0]
    padding = -(start + 8 + len(der)) % 8
    counted = entry_length == size
    out = bytearray(data[:start])
    out += struct.pack("<IHH", 8 + len(der) + (padding if counted else 0), pe_layout.WIN_CERT_REVISION_2_0,
                       pe_layout.WIN_CERT_TYPE_PKCS_SIGNED_DATA) + der + bytes(padding)
    struct.pack_into("<II", out, layout.security_entry, start, 8 + len(der) + padding)
    checksum_at = layout.checksum_field.start
    struct.pack_into("<I", out, checksum_at, pe_checksum(bytes(out), checksum_at))
    return bytes(out)


def _signer_element(tree):
    """The element of the one SignerInfo in a ContentInfo's tree."""
    return tree.children[1].children[0].children[-1].children[0]


def low_s(der, tree):
    """The signer's ECDSA value with s in its low form (s <= n/2), since
    anyone can write n-s for s: so that the file is the one canonical form."""
    signed = cms.ContentInfo.load(der)["content"]
    signer_info = signed["signer_infos"][0]
    certificate = authenticode.certificate_of(signer_info, [c.chosen for c in signed["certificates"]
                                                            if c.name == "certificate"])
    if certificate is None or certificate.public_key.algorithm != "ec":
        return {}, []
    order = CURVE_ORDERS.get(certificate.public_key.curve[1])
    value = algos.DSASignature.load(signer_info["signature"].native)
    if order is None or value["s"].native <= order // 2:
        return {}, []
    low = algos.DSASignature({"r": value["r"].native, "s": order - value["s"].native}).dump()
    element = next(c for c in _signer_element(tree).children if c.tag_class == 0 and c.number == 4)
    return {id(element): core.OctetString(low).dump()}, []


def single_token_certificates(der, tree):
    """The time stamp's certificate set with one copy of each certificate
    that the server carried twice: no signature covers that set."""
    unsigned = next((c for c in _signer_element(tree).children if c.tag_class == 2 and c.number == 1), None)
    replacements, mended = {}, []
    for attribute in [] if unsigned is None else unsigned.children:
        kind = core.ObjectIdentifier.load(der[attribute.children[0].start:attribute.children[0].end]).dotted
        if kind != authenticode.TIME_STAMP_TOKEN:
            continue
        for token in attribute.children[1].children:
            token_data = token.children[1].children[0]
            certificates = next((c for c in token_data.children if c.tag_class == 2 and c.number == 0), None)
            if certificates is None:
                continue
            kept, twice = {}, []
            for child in certificates.children:
                body = der[child.start:child.end]
                if body in kept:
                    twice.append(body)
                kept.setdefault(body, None)
            if twice:
                body = b"".join(kept)
                replacements[id(certificates)] = strict_der.encode_header(2, True, 0, len(body)) + body
                names = ", ".join(dict.fromkeys(authenticode.quoted(cms.CertificateChoices.load(b).chosen.subject)
                                                for b in twice))
                mended.append(f"the time-stamping server carried {names} twice in its time stamp; one copy kept")
    return replacements, mended


def verify_one(program, signed, work, authorities, timestamp_ca):
    """What the new signature holds, once verify.sh's rule and osslsigncode
    both accept it: every byte accounted for, every chain and time stamp
    checked against the given authorities or the system's."""
    files = [authenticode.SYSTEM_AUTHORITIES, *[a for a in authorities if a], *([timestamp_ca] if timestamp_ca else [])]
    try:
        data = signed.read_bytes()
        layout = pe_layout.read_layout(data)
        carried = signed_file.read_signed_file(data, layout, signed_file.Authorities(files))
        if carried is None:
            raise SigningError(f"{program}: the signed file carries no signature")
        bundle = pem_file.write_bundle(work / "authorities.pem", files)
        check = osslsigncode.verify(osslsigncode.file_to_hand(signed, data, layout, work), bundle)
    except (authenticode.UnreadableSignature, runner.ToolFailed, pe_layout.NotAPeFile,
            pe_layout.MalformedSignature, signed_file.BadCertificate) as error:
        raise SigningError(f"{program}: the new signature cannot be checked: {error}")
    except signed_file.HiddenData as error:
        raise SigningError(f"{program}: the signed file carries more than its program and signature: {error}")
    # Signing must leave the program exactly as built.
    if carried.unsigned != program.read_bytes():
        raise SigningError(f"{program}: the signed file is not the program plus a signature")
    if carried.checksum_fault:
        raise SigningError(f"{program}: the signed file carries more than its program and signature: "
                           f"{carried.checksum_fault}")
    if len(check.verdicts) != len(carried.signers) or \
            not all(v.digest_matches and v.signature_checks for v in check.verdicts):
        raise SigningError(f"{program}: the new signature does not verify: {check.failure()}\n" + indent(check.output))
    for signer in carried.signers:
        if signer.broken:
            raise SigningError(f"{program}: the new signature does not verify: {signer.broken}")
    for where, stamp in carried.broken_stamps:
        raise SigningError(f"{program}: the time stamp does not verify: the {stamp.kind} of {where}: {stamp.why}")
    for certificate, issuer, where in carried.unchecked_tops:
        raise SigningError(f"{program}: {certificate} in {where} cannot be checked: its issuer {issuer} is "
                           f"neither carried nor one of the authorities (add it to {SETTINGS.CHAIN_FILE})")
    stamp = carried.signers[0].stamp
    if setting(SETTINGS.TIMESTAMP_URL) and stamp is None:
        raise SigningError(f"{program}: the signature carries no time stamp")
    if stamp is not None and not stamp.trusted:
        raise SigningError(f"{program}: the time stamp does not verify: its authority is neither the system's "
                           f"nor {SETTINGS.TIMESTAMP_CA}'s")
    return carried


def indent(text):
    return "".join(f"    {line}\n" for line in text.strip().splitlines())


def without_address_secrets(text):
    """text with the user name and password and the query string of each
    time-stamping address given as "…": osslsigncode names the address it
    could not use, and a server's token may be in its query string."""
    for url in sign_settings.timestamp_urls(setting(SETTINGS.TIMESTAMP_URL)):
        user = urllib.parse.urlsplit(url).netloc.rpartition("@")[0]
        query = url.partition("?")[2]
        for secret, mask in ((user + "@", "…@"), ("?" + query, "?…")):
            if len(secret) > 1:
                text = text.replace(secret, mask).replace(urllib.parse.unquote(secret), mask)
    return text


def replace_all(pairs):
    """Puts every signed file beside its program first, then renames each over
    its program: a copy that fails (a full disc, a folder that cannot be
    written) leaves every program as it was, and a rename within one folder
    does not fail half-way."""
    staged = []
    try:
        for program, signed in pairs:
            staged.append(program.with_name(f".{program.name}.signed"))
            shutil.copyfile(signed, staged[-1])
    except OSError as error:
        remove_staged(staged)
        raise SigningError(f"{program}: the signed file cannot be put beside it, so no program was replaced: "
                           f"{error.strerror or error}")
    except cli.Stopped:
        remove_staged(staged)
        raise
    # A stop waits for the renames: all or none of the programs are replaced.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, cli.STOPPED)
    try:
        for done, ((program, _), path) in enumerate(zip(pairs, staged)):
            try:
                os.replace(path, program)
            except OSError as error:
                remove_staged(staged[done:])
                raise SigningError(f"{program}: cannot be replaced ({error.strerror or error}); {done} of the "
                                   f"{len(pairs)} programs were replaced before it")
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def remove_staged(paths):
    for path in paths:
        if path.is_file():
            path.unlink()


def sign_programs(programs):
    for program in programs:
        if not program.is_file():
            raise SigningError(f"no such program: {program}")
    by_key_file = bool(setting(SETTINGS.PKCS12))
    for name in ("osslsigncode", "openssl"):
        if not shutil.which(name):
            raise SigningError(f"{name} is not installed")
    try:
        epoch = str(release_date.release_epoch())
    except release_date.NoReleaseDate as error:
        raise SigningError(str(error))
    chain_file, timestamp_ca = setting(SETTINGS.CHAIN_FILE), setting(SETTINGS.TIMESTAMP_CA)

    with tempfile.TemporaryDirectory(prefix="launcher-signing-") as temp:
        work = Path(temp)
        options, authorities = key_file_options(work) if by_key_file else token_options()
        options += common_options(epoch, further_certificates(chain_file, authorities, work))
        authorities.append(chain_file)
        pairs, checks, mended = [], [], []
        for index, program in enumerate(programs):
            signed = work / f"{index}-{program.name}"
            mended += [f"{program}: {what}" for what in sign_one(options, program, signed)]
            checks.append(verify_one(program, signed, work, authorities, timestamp_ca))
            pairs.append((program, signed))
        replace_all(pairs)
    for line in mended:
        print(f"mended: {line}")
    for program, carried in zip(programs, checks):
        signer = carried.signers[0]
        stamp = f", time stamp {signer.stamp.time} by {signer.stamp.signer}" if signer.stamp else ", no time stamp"
        print(f"signed and verified: {program} (by {signer.subject}{stamp})")


def main():
    programs = [Path(arg) for arg in sys.argv[1:]]
    if not programs or sys.argv[1] in ("-h", "--help"):
        print(__doc__, file=sys.stderr if not programs else sys.stdout)
        return cli.TROUBLE if not programs else cli.OK
    # Run alone, as well as from build.sh after the same check.
    found = sign_settings.problems(os.environ)
    for problem in found:
        print(f"signing failed: {problem}; nothing was signed (see docs/signing.md)", file=sys.stderr)
    if found:
        return cli.TROUBLE
    if not any(setting(name) for name in sign_settings.KEYS):
        print(f"not signing: neither {' nor '.join(sign_settings.KEYS)} is set")
        return 0
    try:
        sign_programs(programs)
    except SigningError as error:
        print(f"signing failed: {without_address_secrets(str(error))}", file=sys.stderr)
        return cli.FINDING
    return cli.OK


if __name__ == "__main__":
    cli.run(main, "sign_programs.py")
