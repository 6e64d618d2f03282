"""The one table of the findings' codes: for each, the kind it has unless
its check says otherwise, the words a line makes of its fields, and what it
means (the docs' list of codes is checked against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped; present.py makes the words, nothing else does. A field
is never named kind, code, where, subject or facts: those are the finding's own.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Code:
    kind: str
    words: str
    meaning: str


# One section for each check; each section's codes begin with its name.
CODES = {
    # check.*: the check itself
    "check.bad-record": Code(
        "FAILED", "a check gave a finding that is none ({given_kind!s}, {given_code!s})",
        "a check run in another process handed back a finding of no known kind or code"),
    # end of check.*

    # file.*: a launcher's file, its headers and the program against the reference build
    "file.unreadable": Code("FAILED", "cannot be read ({why!s})", "the file could not be opened or read"),
    "file.not-a-launcher": Code("NOT A LAUNCHER", "{why}",
                                "not a PE file, not for x86 or x64, not a GUI program, or neither launcher"),
    "file.reference-unavailable": Code("FAILED", "{why}", "the reference build to compare with could not be made"),
    "file.out-of-time": Code("FAILED", "the check ran out of its time", "the file's check ran out of its time"),
    "file.checker-fault": Code(
        "FAILED", "the file could not be checked (an unforeseen fault of the checker: {error!s})",
        "a fault of the checker itself, reported instead of a traceback"),
    "file.matches": Code("MATCHES", "{architecture} {program} of commit {commit}",
                         "the program is byte for byte the reference build's"),
    "file.differs": Code(
        "DIFFERS", "from {architecture} {program} of commit {commit}: first difference at byte {offset:#x}, "
                   "in {region}{details}",
        "the program differs from the reference build; where first, and which packages differ"),
    "file.checksum": Code(
        "HIDDEN DATA", "the optional header's CheckSum field holds {written:#010x}, where the file's checksum is "
                       "{checksum:#010x}",
        "the CheckSum field holds neither the file's checksum nor the unsigned program's"),
    "file.not-signed": Code("NOTE", "not signed", "the file has no certificate table"),
    "file.unsigned-where-ca": Code("NO SIGNATURE", "where --ca asks for a signer trusted by {ca!s}",
                                   "an unsigned file where --ca asks for a trusted signer"),
    "file.unsigned-where-pinned": Code(
        "NO SIGNATURE", "where the release names the signer's certificate SHA-256 {pinned}",
        "an unsigned file where the release (--signer, --buildinfo) names the signer"),
    # end of file.*

    # signature.*, chain.*, timestamp.*: the signature, its certificates and its time stamps
    "signature.out-of-time": Code("FAILED", "the signature could not be checked within {seconds} s (a time limit)",
                                  "applying the signature rule ran out of its time"),
    "signature.malformed": Code(
        "BROKEN SIGNATURE", "the signature is malformed ({why}); not compared with {architecture} {program} of "
                            "commit {commit}", "a certificate table that cannot be walked"),
    "signature.hidden-data": Code("HIDDEN DATA", "{what}", "bytes that no signature needs, named by what and where"),
    "signature.unreadable": Code("BROKEN SIGNATURE", "{what}", "the signature cannot be read as Authenticode"),
    "signature.bad-certificate": Code("BROKEN SIGNATURE", "{what}", "a carried certificate that does not check"),
    "signature.signer": Code(
        "NOTE", "{verb} by {signer!d} (issuer {issuer!d}), certificate SHA-256 {certificate}, chain's top SHA-256 "
                "{top}, signing time {signing_time}{stamp}",
        "who signed, by which certificate under which top, when, and its time stamp"),
    "signature.pinned": Code("NOTE", "the certificate {whose} is the one pinned by {option}",
                             "the signer's certificate is the one the release names"),
    "signature.other-signer": Code(
        "OTHER SIGNER", "the certificate {whose} has the SHA-256 {sha256}, where the release names {pinned}",
        "a signer's certificate other than the one the release names"),
    "signature.digest-mismatch": Code(
        "BROKEN SIGNATURE", "the file was changed after signing (its digest does not match the signature){whose}",
        "the file's Authenticode digest, computed here, is not the one signed"),
    "signature.content-type": Code("BROKEN SIGNATURE", "its content type is not the content it signs{whose}",
                                   "the signer's content-type attribute does not name what it signs"),
    "signature.message-digest": Code(
        "BROKEN SIGNATURE", "the content it signs is not the content that its message digest covers{whose}",
        "the signer's message digest does not cover the content it signs"),
    "signature.value": Code("BROKEN SIGNATURE", "the signature value does not check against its signer's key{whose}",
                            "the signature value does not check against the signer's key"),
    "signature.chain-trusted": Code("NOTE", "chain{whose} trusted {by}",
                                    "the signer's chain leads to an authority trusted for signers"),
    "signature.unchecked-top": Code(
        "UNCHECKED", "{certificate!d} in {place} cannot be checked: its issuer {issuer!d} is neither carried nor one "
                     "of the authorities ({authorities}); --ca with its authority would check it",
        "a chain whose top's issuer is neither carried nor an authority"),
    "signature.unchecked-bytes": Code("NOTE", "{total} bytes that nothing checks: {what}",
                                      "the bytes of the signature that no check fixes, and where"),
    # chain.*: why a chain is not trusted, named for the certificate it belongs to
    "chain.unknown-authority": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} leads to no authority trusted for it)",
        "the chain reaches no authority trusted for its purpose (carried roots are never trusted)"),
    "chain.expired": Code("NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} is expired at {time}, "
                                  "{judged})", "a certificate of the chain had expired at the time that counts"),
    "chain.not-yet-valid": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} is not yet valid at {time}, {judged})",
        "a certificate of the chain was not yet valid at the time that counts"),
    "chain.not-an-authority": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d}, which is no authority, issued another)",
        "an issuer of the chain is no CA (basic constraints)"),
    "chain.path-too-long": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} has more authorities below it than its "
                "path length allows)", "an authority's path length constraint is exceeded"),
    "chain.too-long": Code("NOTE", "chain{whose} NOT trusted {by} (the chain is longer than is followed)",
                           "the chain is longer than OpenSSL follows"),
    "chain.issuer-key-usage": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} issued another, but its key usage is not "
                "for signing certificates)", "an issuer whose key usage lacks keyCertSign"),
    "chain.bad-signature": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} does not check against its issuer's key)",
        "a link of the chain does not check"),
    "chain.bad-time-field": Code("NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} has a validity "
                                         "that cannot be read)", "a certificate's validity cannot be read"),
    "chain.not-for-code-signing": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} is not for code signing: its extended key "
                "usage lacks codeSigning)", "the signer's certificate has an extended key usage without codeSigning"),
    "chain.key-usage-not-for-signing": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} is not for signing: its key usage lacks "
                "digitalSignature)", "the signer's certificate has a key usage without digitalSignature"),
    "chain.unreadable-extensions": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} has extensions that cannot be read)",
        "a certificate's extensions cannot be read"),
    "chain.fault": Code("NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d}: OpenSSL's verification "
                                "error {error})", "another fault of the chain, by OpenSSL's error number"),
    "chain.revocation-address": Code(
        "NOTE", "{certificate!d} names a {what} at {address!d}, not fetched (revocation is not checked)",
        "a certificate names where its revocation could be looked up; nothing is fetched"),
    # timestamp.*: a time stamp that checks but proves no time, and one that does not check
    "timestamp.broken": Code("BROKEN TIME STAMP", "the {form} of {signature} does not check: {why}",
                             "a time stamp or countersignature whose signature does not hold"),
    "timestamp.not-for-time-stamping": Code(
        "NOTE", "the {form}'s signer {certificate!d} is not a time-stamping certificate (its extended key usage is "
                "not timeStamping alone and critical): it proves no time",
        "the time stamp's signer lacks the timeStamping extended key usage; the chain is judged now"),
    "timestamp.not-valid-then": Code(
        "NOTE", "the {form}'s {role} {certificate!d} was not valid at the time it states ({time}): it proves no time",
        "a certificate of the time stamp's chain was not valid at its time; the chain is judged now"),
    "timestamp.unknown-authority": Code(
        "NOTE", "the {form}'s signer leads to no authority trusted for time stamps: it proves no time",
        "the time stamp's chain reaches no authority of --tsa-ca, --ca or the system's"),
    "timestamp.chain-fault": Code(
        "NOTE", "the {form}'s chain does not hold ({cause}, {role} {certificate!d}): it proves no time",
        "another fault of the time stamp's chain; the chain is judged now"),
    "timestamp.no-time": Code("NOTE", "the {form} states no time: it proves none",
                              "a countersignature without a signing time"),
    # end of signature.*

    # image.*: a disc image's structure, its trees and its making again
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    # end of member.*
}
