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
    "file.not-regular": Code(
        "NOT A LAUNCHER", "{why!s}",
        "not a regular file (a folder, a device, a link that leads nowhere)"),
    "file.too-large": Code(
        "NOT A LAUNCHER", "{size} bytes, far larger than any launcher (over {limit_mib} MiB); not read",
        "a file far larger than any launcher, not read"),
    "file.no-mz-header": Code(
        "NOT A LAUNCHER", "not a PE file (no MZ header)",
        "no DOS header"),
    "file.pe-header-past-end": Code(
        "NOT A LAUNCHER", "truncated, or not a PE file: its PE header would lie at {at:#x}, past the end of the "
                          "file ({size} bytes)",
        "the PE header's offset lies past the end"),
    "file.no-pe-header": Code(
        "NOT A LAUNCHER", "not a PE file (no PE header)",
        "no PE signature where the DOS header points"),
    "file.optional-header-cut": Code(
        "NOT A LAUNCHER", "truncated: the optional header is cut off",
        "the optional header runs past the end"),
    "file.section-table-cut": Code(
        "NOT A LAUNCHER", "truncated: the section table of {sections} entries runs past the end of the file",
        "the section table runs past the end"),
    "file.sections-cut": Code(
        "NOT A LAUNCHER", "truncated: {size} bytes where its sections need {end}",
        "the sections' raw data runs past the end"),
    "file.pe-unreadable": Code(
        "NOT A LAUNCHER", "not a valid PE file ({fault!s})",
        "pefile cannot read the headers"),
    "file.signature-cut": Code(
        "NOT A LAUNCHER", "truncated: the signature is cut off",
        "the certificate table runs past the end"),
    "file.headers-out-of-time": Code(
        "NOT A LAUNCHER", "its headers could not be read within {seconds} s (a time limit)",
        "reading the headers ran out of its time"),
    "file.other-machine": Code(
        "NOT A LAUNCHER", "a PE file for {machine}, not for x86 or x64",
        "a program for another machine"),
    "file.not-gui": Code(
        "NOT A LAUNCHER", "a PE file, but not a Windows GUI program",
        "a program of another subsystem than the Windows GUI (2)"),
    "file.resources-malformed": Code(
        "NOT A LAUNCHER", "a program for {machine} whose resource directory is malformed ({fault!s})",
        "a resource tree that cannot be walked, in a program holding no one launcher's child"),
    "file.neither-launcher": Code(
        "NOT A LAUNCHER", "a program for {machine}, but neither launcher (not their icon groups)",
        "a program without the launchers' icon groups"),
    # end of file.*

    # signature.*, chain.*, timestamp.*: the signature, its certificates and its time stamps
    "signature.out-of-time": Code("FAILED", "the signature could not be checked within {seconds} s (a time limit)",
                                  "applying the signature rule ran out of its time"),
    "signature.bytes-after-table": Code(
        "HIDDEN DATA", "{size} bytes after the certificate table",
        "bytes after the certificate table, which ends the file"),
    "signature.second-entry": Code(
        "HIDDEN DATA", "a second certificate entry ({size} bytes) after the signature, which Windows does not read",
        "a second entry in the certificate table"),
    "signature.table-padding": Code(
        "HIDDEN DATA", "non-zero bytes in the {size} bytes of padding after the certificate entry",
        "the table's padding after its entry is not all zero"),
    "signature.empty-entry": Code(
        "BROKEN SIGNATURE", "the certificate entry holds no signature",
        "a certificate entry of no bytes"),
    "signature.bytes-after-signature": Code(
        "HIDDEN DATA", "{size} bytes after the signature in its certificate entry",
        "the entry holds more after its SignedData than the padding to an 8-byte boundary"),
    "signature.entry-padding": Code(
        "HIDDEN DATA", "non-zero bytes in the padding after the signature in its certificate entry",
        "the entry's padding after its SignedData is not all zero"),
    "signature.padding-partly-counted": Code(
        "HIDDEN DATA", "the certificate entry's length counts {counted} of the {padding} bytes of padding after "
                       "the signature, where it counts none or all",
        "the entry's length counts part of its padding"),
    "signature.content-too-large": Code(
        "HIDDEN DATA", "the content that the signature signs is {size} bytes, where an SpcIndirectDataContent is "
                       "{limit_kib} KiB at most",
        "the signed content is larger than any SpcIndirectDataContent"),
    "signature.too-many-elements": Code(
        "HIDDEN DATA", "{place} holds more than {limit} elements, where a signature holds a few thousand (the "
                       "count runs out at byte {at})",
        "more DER elements than any signature holds"),
    "signature.not-der": Code(
        "HIDDEN DATA", "{place} is not DER: {fault} at byte {at}{counted}",
        "a value that DER writes another way, or bytes beyond it"),
    "signature.unreadable-der": Code(
        "BROKEN SIGNATURE", "{place} cannot be read as DER: {fault} at byte {at}{counted}",
        "bytes that cannot be read as DER elements at all"),
    "signature.not-signed-data": Code(
        "BROKEN SIGNATURE", "{place} is not PKCS#7 SignedData (its content type is {content_type})",
        "a ContentInfo of another content type"),
    "signature.not-signed-data-layout": Code(
        "BROKEN SIGNATURE", "the signature is DER, but not laid out as a PKCS#7 SignedData",
        "DER whose fields are not those of a SignedData"),
    "signature.not-one-content": Code(
        "BROKEN SIGNATURE", "{place} does not hold one content that it signs",
        "the encapsulated content is not one element"),
    "signature.no-file-digest": Code(
        "BROKEN SIGNATURE", "{place} does not sign a file's digest",
        "the signed content is no SpcIndirectDataContent"),
    "signature.other-file-kind": Code(
        "BROKEN SIGNATURE", "{place} signs the digest of another kind of file ({content_type})",
        "the signed content is for another kind of file than a PE image"),
    "signature.no-content": Code(
        "BROKEN SIGNATURE", "{place} does not hold the content that it signs (its content type is {content_type})",
        "the encapsulated content is of another type, or absent"),
    "signature.no-signed-attributes": Code(
        "BROKEN SIGNATURE", "the signer of {place} has no signed attributes",
        "a signer without signed attributes"),
    "signature.no-signer-certificate": Code(
        "BROKEN SIGNATURE", "{place} does not carry its signer's certificate",
        "the certificate a signer names, byte for byte, is not carried"),
    "signature.control-character": Code(
        "BROKEN SIGNATURE", "the program name or link that the signer of {place} signs holds a control character "
                            "(U+{code_point:04X}), which osslsigncode would print as a line of its own",
        "a control character in the signed program name or link"),
    "signature.self-signature": Code(
        "BROKEN SIGNATURE", "{place} carries {certificate!d}, whose signature does not check against its own key",
        "a carried self-issued certificate that does not check against its own key"),
    "signature.issuer-signature": Code(
        "BROKEN SIGNATURE", "{place} carries {certificate!d}, whose signature does not check against the key of "
                            "its issuer {issuer!d}",
        "a carried certificate that does not check against its carried issuer's key"),
    "signature.refused-algorithm": Code(
        "BROKEN SIGNATURE", "{place} carries {certificate!d}, signed with {algorithm}, which OpenSSL no longer "
                            "accepts",
        "a carried certificate signed with a refused algorithm (MD5, SHA-1 and the like)"),
    "signature.nested-other-subject": Code(
        "HIDDEN DATA", "{place}, by another signer than the file's: anyone can add one without the publisher's key",
        "a nested signature whose signer has another subject than the file's"),
    "signature.nested-other-authority": Code(
        "HIDDEN DATA", "{place}, by another signer than the file's: its chain does not lead to the authority of "
                       "the file's signer",
        "a nested signature whose chain leads to another top than the file's signer's"),
    "signature.repeated-value": Code(
        "HIDDEN DATA", "{place} repeats a signature value that the file already carries",
        "a signature value carried twice"),
    "signature.repeated-attributes": Code(
        "HIDDEN DATA", "{place} signs the very attributes of a signature that the file already carries",
        "signed attributes carried twice"),
    "signature.same-signer-and-digest": Code(
        "HIDDEN DATA", "{place} is by the same certificate over the same {digest} digest as another signature of "
                       "the file",
        "two signatures by one certificate over one digest"),
    "signature.nested-twice": Code(
        "HIDDEN DATA", "the same nested signature twice on the signer of {place}",
        "one nested signature carried twice"),
    "signature.stamp-and-countersignature": Code(
        "HIDDEN DATA", "both a time stamp and a countersignature on the signer of {place}",
        "a signer with both a time stamp and a countersignature"),
    "signature.version": Code(
        "HIDDEN DATA", "{place} has the version {version}, where it is {expected}",
        "a SignedData's version other than the one it has"),
    "signature.signer-version": Code(
        "HIDDEN DATA", "the signer of {place} has the version {version}, where it is {expected}",
        "a SignerInfo's version other than its sid's form asks"),
    "signature.signer-count": Code(
        "HIDDEN DATA", "{count} signers in {place}, where Authenticode has one",
        "a SignedData with other than one signer"),
    "signature.digest-algorithms": Code(
        "HIDDEN DATA", "digestAlgorithms of {place} holds other than the one digest algorithm its signer uses",
        "digestAlgorithms other than the signer's one algorithm"),
    "signature.revocation-lists": Code(
        "HIDDEN DATA", "{count} revocation lists in {place}",
        "revocation lists carried in a SignedData"),
    "signature.constructed-key-id": Code(
        "HIDDEN DATA", "the signer of {place} names its certificate in a constructed encoding",
        "a subject key identifier in a constructed encoding"),
    "signature.empty-unsigned-attributes": Code(
        "HIDDEN DATA", "an empty set of unsigned attributes on the signer of {place}, where it is left out",
        "an empty set of unsigned attributes"),
    "signature.unknown-attribute": Code(
        "HIDDEN DATA", "an unsigned attribute of type {oid} on the signer of {place}",
        "an unsigned attribute of a type no signature uses there"),
    "signature.attribute-twice": Code(
        "HIDDEN DATA", "a second attribute of type {oid} on the signer of {place}",
        "two unsigned attributes of one type"),
    "signature.attribute-without-value": Code(
        "HIDDEN DATA", "an unsigned attribute of type {oid} with no value on the signer of {place}",
        "an unsigned attribute with no value"),
    "signature.attribute-values": Code(
        "HIDDEN DATA", "{count} values in the {attribute} attribute on the signer of {place}, where it has one",
        "a time stamp or countersignature attribute with other than one value"),
    "signature.tst-info-version": Code(
        "HIDDEN DATA", "the TSTInfo of {place} has the version {version}, where it is v1",
        "a TSTInfo's version other than v1"),
    "signature.certificate-twice": Code(
        "HIDDEN DATA", "the certificate {certificate!d} twice in {place}",
        "a certificate carried twice in one set"),
    "signature.unused-certificate": Code(
        "HIDDEN DATA", "a certificate that no chain of {place} uses ({certificate!d})",
        "a carried certificate that no chain uses"),
    "signature.unused-entry": Code(
        "HIDDEN DATA", "a certificate entry of the kind {choice} in {place}, which no chain uses",
        "a certificate entry of another kind that no chain uses"),
    "signature.unknown-digest": Code(
        "HIDDEN DATA", "{place} names the digest algorithm {oid}, which is not one of those a signature uses",
        "a digest algorithm outside the known list"),
    "signature.algorithm-parameters": Code(
        "HIDDEN DATA", "{place} gives the algorithm {oid} parameters that it does not define",
        "an algorithm identifier's parameters other than its standard's"),
    "signature.signature-algorithm": Code(
        "HIDDEN DATA", "{place} names the signature algorithm {oid}, which is not one for its {key} key and "
                       "{digest} digest",
        "a signer's signature algorithm that does not fit its key and digest"),
    "signature.outer-algorithm": Code(
        "HIDDEN DATA", "{place} carries {certificate!d}, whose outer signature algorithm is not the one it signs",
        "a certificate's outer signature algorithm other than its signed one"),
    "signature.attribute-certificate-size": Code(
        "HIDDEN DATA", "an attribute certificate of {size} bytes in {place}, larger than a time-stamping server's "
                       "({limit} at most)",
        "an attribute certificate larger than a time-stamping server's"),
    "signature.attribute-certificate-holder": Code(
        "HIDDEN DATA", "an attribute certificate in {place} whose holder is not the time-stamping server",
        "an attribute certificate not bound to the time-stamping server"),
    "signature.attribute-certificate-issuer": Code(
        "HIDDEN DATA", "an attribute certificate in {place} that no authority of its chain issued",
        "an attribute certificate issued by no authority of the token's chain"),
    "signature.attribute-certificate-contents": Code(
        "HIDDEN DATA", "an attribute certificate in {place} that holds more than a time-stamping server's timing "
                       "data (attributes {attributes})",
        "an attribute certificate with more than a time-stamping server's timing data"),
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
    "signature.table-misaligned": Code(
        "BROKEN SIGNATURE", "the signature is malformed (the certificate table at {start:#x} is not 8-byte aligned)",
        "a certificate table not 8-byte aligned"),
    "signature.stray-table-bytes": Code(
        "BROKEN SIGNATURE", "the signature is malformed ({size} stray bytes at the end of the certificate table)",
        "bytes at the table's end too few for an entry"),
    "signature.entry-length": Code(
        "BROKEN SIGNATURE", "the signature is malformed (a certificate entry at {at:#x} has the length {length})",
        "an entry shorter than its own header"),
    "signature.entry-past-table": Code(
        "BROKEN SIGNATURE", "the signature is malformed (the certificate entry at {at:#x} ({length} bytes) runs "
                            "past the table)",
        "an entry that runs past its table"),
    "signature.entry-revision": Code(
        "BROKEN SIGNATURE", "the signature is malformed (the certificate entry at {at:#x} has the revision "
                            "{revision:#06x})",
        "an entry of another revision than 2.0"),
    "signature.entry-type": Code(
        "BROKEN SIGNATURE", "the signature is malformed (the certificate entry at {at:#x} is of type {type}, not "
                            "PKCS#7)",
        "an entry of another type than PKCS#7 SignedData"),
    "signature.entry-too-large": Code(
        "BROKEN SIGNATURE", "the signature is malformed (a certificate entry of {size} bytes, larger than any "
                            "signature ({limit_mib} MiB at most))",
        "an entry larger than any signature"),
    "signature.not-compared": Code(
        "NOTE", "not compared with {architecture} {program} of commit {commit}",
        "the program beneath a malformed table is not compared"),
    # end of signature.*

    # image.*: a disc image's structure, its trees and its making again
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    # end of member.*
}
