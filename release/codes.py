"""The one table of the findings' codes: for each, the kind it has unless
its check says otherwise, the words a line makes of its fields, and what it
means (the docs' list of codes is checked against this table).

Words are a format string over the finding's fields. A field shown as
{name!n} is quoted and escaped as a name from outside, {name!d} as a
distinguished name (its '/' kept), {name!s} as plain text with its hidden
characters escaped, {name!a} as a list of other names (', also named "A" and
"B"', nothing when empty); present.py makes the words, nothing else does. A
field is never named kind, code, where, subject or facts: those are the
finding's own.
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
        "NO SIGNATURE", "where {option} names the signer's certificate SHA-256 {pinned}",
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
        "OTHER SIGNER", "the certificate {whose} has the SHA-256 {sha256}, where {option} names {pinned}",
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
    "chain.issuer-purpose": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} limits the certificates below it to other "
                "purposes than {purpose}: its extended key usage lacks it)",
        "an authority of the chain has an extended key usage without the chain's purpose"),
    "chain.name-constraints": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} is outside the names that an authority above "
                "it may issue for)", "a certificate of the chain breaks an authority's name constraints"),
    "chain.unknown-critical-extension": Code(
        "NOTE", "chain{whose} NOT trusted {by} ({role} {certificate!d} has a critical extension that is not known)",
        "a certificate of the chain has a critical extension that OpenSSL does not know"),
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
    "timestamp.in-the-future": Code(
        "NOTE", "the {form} states a time after this check's ({time}): it proves no time",
        "a time stamp dated later than now"),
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
    "image.unforeseen": Code("FAILED", "an unforeseen fault of this check stopped it",
                             "a fault in the check itself; the image is not judged"),
    "image.not-regular": Code("NOT A DISC IMAGE", "{what!s}; not read",
                              "what was named as an image is no regular file (a pipe, a device, a folder)"),
    "image.unreadable": Code("FAILED", "it cannot be read ({error!s})", "the image cannot be opened or read"),
    "image.read-time": Code("FAILED", "its structure could not be read within {seconds} s",
                            "the reader ran out of its time"),
    "image.read-memory": Code("FAILED", "its structure could not be read: the reader, given {mib} MiB, gave no "
                                        "answer that could be read",
                              "the reader ran out of its memory, or gave nothing that could be read"),
    "image.hash-skipped": Code("NOTE", "its SHA-256 is not computed, since its structure is refused",
                               "the hash was stopped once the structure was refused"),
    "image.stopped": Code("NOTE", "nothing past that fault was read: the launchers, autorun.inf and the children "
                                  "are not looked for", "a fault stopped the reader"),
    "image.no-checksum": Code("NOTE", "no {name!s} beside it, so its other bytes are not checked",
                              "no IMAGE.sha256 and no --sha256: the product files' data is not checked"),
    "image.checksum-unreadable": Code("DIFFERS", "from {name!s} beside it, which cannot be read ({error!s})",
                                      "IMAGE.sha256 beside the image cannot be read"),
    "image.checksum-malformed": Code("DIFFERS", "from {name!s} beside it, which is not one line of sha256sum for "
                                                "{image!s}", "IMAGE.sha256 is not one sha256sum line for the image"),
    "image.hash-fault": Code("FAILED", "an unforeseen fault stopped its SHA-256", "a fault in the hash's thread"),
    "image.changed": Code("FAILED", "it changed while it was checked", "the image's size changed during the check"),
    "image.hash-time": Code("FAILED", "its SHA-256 could not be computed within the {seconds} s allowed for {size} "
                                      "bytes", "the hash ran out of its time"),
    "image.sha256-differs": Code("DIFFERS", "from {giver!s}: its SHA-256 is {digest}, {source!s} gives {wanted}",
                                 "the image's SHA-256 is not the one given"),
    "image.sha256-matches": Code("NOTE", "its SHA-256 is the one {giver!s} gives",
                                 "the image's SHA-256 is the one given: every byte, the product files' data too"),
    "image.hash-missing": Code("FAILED", "its SHA-256 was not computed", "the hash gave no answer"),
    "image.two-architectures": Code("DIFFERS", "from what ./disc.sh writes: its launchers are for {arches}, where a "
                                               "disc holds both of one architecture",
                                    "the launchers are of two architectures"),
    "image.volume-id": Code("MALFORMED", "the primary volume descriptor (sector 16): its volume identifier "
                                         "'{volume_id!s}' is not '{wanted}', the one ./disc.sh writes for "
                                         "autorun.inf's label",
                            "the volume identifier is not the one of autorun.inf's label"),
    "image.root-records": Code("TREES DISAGREE", "the {tree} holds {count} records of this name at its root (as "
                                                 "some reader matches names), where the Joliet tree holds one",
                               "a launcher or autorun.inf is once in the Joliet tree, not once in the other"),
    "image.inexact-name": Code("MALFORMED", "in the {tree}, a name that some reader takes for {name} and another "
                                            "does not (Linux and macOS match names exactly); ./disc.sh names it "
                                            "exactly {name}", "a root name that readers match otherwise"),
    "image.root-file-disagrees": Code("TREES DISAGREE", "the Joliet tree gives it {length} bytes at sector {extent}, "
                                                        "the ISO 9660 tree {iso_gives} at sector {iso_extent}, so "
                                                        "readers get other bytes",
                                      "a launcher or autorun.inf lies elsewhere in the two trees"),
    "image.own-file-extents": Code("MALFORMED", "in the Joliet tree, a file in {count} extents, which ./disc.sh "
                                                "writes only for a product file",
                                   "a launcher, autorun.inf or a child in several extents"),
    "image.reader-memory": Code("FAILED", "reading it took more memory than a disc's structure may need",
                                "the reader ran out of memory"),
    "image.reader-fault": Code("FAILED", "an unforeseen fault of this check stopped it reading the image",
                               "a fault in the reader itself"),
    "image.remade": Code(
        "MATCHES", "its structure: made again from what it holds with ./disc.sh's xorriso command, every byte "
                   "the same, the product files' data ({skipped} bytes) aside, which its SHA-256 covers",
        "the image made again from the inputs it shows is the image, byte for byte, but the product files' data"),
    "image.remade-differs": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area}, byte {byte}",
        "the image made again from the inputs it shows differs; the place of the first differing byte, named "
        "through the image made again"),
    "image.remade-differs-in": Code(
        "DIFFERS", "from the image made again from what it holds, first at byte {offset} (sector {sector}): "
                   "{area} {path!n}, byte {byte}",
        "as image.remade-differs, the place in a file or folder's records"),
    "image.other-xorriso": Code(
        "UNCHECKED", "made by xorriso {made_by!s}, this machine has {here!s}: it cannot be made again here",
        "the preparer field names another xorriso than this machine's, which writes other bytes"),
    "image.not-remade": Code(
        "FAILED", "it was not made again: {why}",
        "the image could not be made again from what it holds, so its structure is not checked whole"),
    "image.folder-refused": Code(
        "DIFFERS", "from what ./disc.sh makes: its product folder, as the image holds it, is one ./disc.sh "
                   "refuses: {problem!s}",
        "the product tree on the image is one that ./disc.sh's folder check refuses"),
    # The image reader's problems with the structure (iso_structure.py); {tree} is "ISO 9660 tree" or
    # "Joliet tree", {record} names a record by its byte ("the record at byte 1234", "the root's record").
    "image.too-many-problems": Code("MALFORMED", "more problems than are listed; reading stopped",
                                    "the reader stops after its most problems"),
    "image.too-short": Code("TRUNCATED", "{size} bytes, shorter than the system area and the volume descriptors "
                                         "that every disc image begins with ({least} bytes at least)",
                            "the image is too short to hold its volume descriptors"),
    "image.volume-sizes": Code("MALFORMED", "the Joliet descriptor gives the volume {joliet} sectors, the primary "
                                            "one {primary}", "the two descriptors give the volume other sizes"),
    "image.shorter-than-volume": Code("TRUNCATED", "{size} bytes, shorter than the {volume} bytes its volume "
                                                   "descriptor gives it", "the image ends before its volume"),
    "image.descriptors-cut": Code("TRUNCATED", "cut short in the volume descriptor at sector {sector}, before the "
                                               "descriptors' terminator", "the image ends among its descriptors"),
    "image.descriptor-1999": Code("MALFORMED", "the volume descriptor at sector {sector} is an ISO 9660:1999 "
                                               "descriptor (an enhanced volume descriptor, of version 2), which "
                                               "./disc.sh never writes and another reader could follow",
                                  "an enhanced volume descriptor"),
    "image.not-a-descriptor": Code("MALFORMED", "the volume descriptor at sector {sector} is not an ISO 9660 "
                                                "descriptor, and no terminator came before it",
                                   "a sector among the descriptors that is no descriptor"),
    "image.descriptor-version": Code("MALFORMED", "the volume descriptor at sector {sector} is a descriptor of "
                                                  "version {version}, where ./disc.sh writes only version 1",
                                     "a descriptor of another version"),
    "image.terminator-bytes": Code("HIDDEN DATA", "the descriptors' terminator (sector {sector}) holds {count} "
                                                  "bytes that are not zeros after its header",
                                   "bytes in the terminator after its header"),
    "image.no-primary": Code("MALFORMED", "no primary volume descriptor before the terminator",
                             "no primary volume descriptor"),
    "image.no-joliet": Code("MALFORMED", "no Joliet volume descriptor, so Windows would read the plain ISO 9660 "
                                         "names", "no Joliet descriptor"),
    "image.other-descriptor": Code("MALFORMED", "the volume descriptor at sector {sector} is {what}, which "
                                                "./disc.sh never writes and another reader could follow",
                                   "a descriptor ./disc.sh never writes (boot record, partition, a second one); "
                                   "{descriptor_type} is its type byte"),
    "image.no-terminator": Code("MALFORMED", "no descriptors' terminator within {most} sectors",
                                "no terminator among the first sectors of descriptors"),
    "image.descriptor-copies": Code("MALFORMED", "{descriptor} (sector {sector}) gives two values in the little- "
                                                 "and big-endian copies of a field",
                                    "a descriptor's two copies of a field differ"),
    "image.sector-size": Code("MALFORMED", "{descriptor} (sector {sector}) gives sectors of {block} bytes, not "
                                           "{wanted}", "a descriptor gives another sector size"),
    "image.udf-sequence": Code("UNREAD TREE", "a UDF recognition sequence ({identifier!s} at sector {sector}): a UDF "
                                              "tree, which Windows reads before Joliet; ./disc.sh writes none and "
                                              "this check does not read one", "a UDF recognition sequence"),
    "image.udf-anchor": Code("UNREAD TREE", "a UDF anchor at sector {sector}: a UDF tree, which Windows reads "
                                            "before Joliet; ./disc.sh writes none and this check does not read one",
                             "a UDF anchor"),
    "image.root-record-length": Code("MALFORMED", "in the {tree}, the volume descriptor's root record gives its "
                                                  "length as {given} bytes, where it has {length}",
                                     "the descriptor's root record gives another length"),
    "image.root-not-folder": Code("MALFORMED", "in the {tree}, the root is not a folder", "the root is a file"),
    "image.second-record": Code("MALFORMED", "in the {tree}, a second record of the same name",
                                "two records of one name in a folder"),
    "image.folder-again": Code("MALFORMED", "in the {tree}, a folder reached a second time (its records are those "
                                            "of {first_named!s})", "a folder whose records another folder has"),
    "image.too-deep": Code("MALFORMED", "in the {tree}, more than {most} folders deep", "folders nested too deep"),
    "image.case-twin": Code("MALFORMED", "in the {tree}, Windows takes it for {other!n}, since they differ only in "
                                         "case", "two names that differ only in case"),
    "image.folder-length": Code("MALFORMED", "in the {tree}, {folder_named!s} has {length} bytes of records, not "
                                             "whole sectors", "a folder's records are not whole sectors"),
    "image.directory-bytes": Code("MALFORMED", "in the {tree}, more than {mib} MiB of folder records, far more than "
                                               "this check reads", "too many bytes of folder records"),
    "image.sector-rest": Code("HIDDEN DATA", "in the {tree}, bytes after the last record of a sector of "
                                             "{folder_named!s}, from byte {offset}, are not zeros",
                              "bytes after a sector's last record"),
    "image.record-crosses": Code("MALFORMED", "in the {tree}, a record of {folder_named!s} at byte {offset} is "
                                              "{size} bytes, which crosses a sector's end",
                                 "a record across a sector's end"),
    "image.record-short": Code("MALFORMED", "in the {tree}, a record of {folder_named!s} at byte {offset} is "
                                            "{size} bytes, shorter than any record", "a record too short"),
    "image.too-many-records": Code("MALFORMED", "in the {tree}, more than {most} files and folders, the most that "
                                                "./disc.sh puts on an image ({product} in the product folder, the "
                                                "launchers and autorun.inf)", "too many files and folders"),
    "image.dot-record": Code("MALFORMED", "in the {tree}, the {which} record of {folder!s} is not its {whose} "
                                          "folder's", "a folder's '.' or '..' record points elsewhere"),
    "image.dot-flags": Code("MALFORMED", "in the {tree}, the {which} record of {folder!s} is not flagged as a "
                                         "folder in one extent, as ./disc.sh flags it",
                            "a folder's '.' or '..' record with other flags"),
    "image.dot-length": Code("MALFORMED", "in the {tree}, the {which} record of {folder!s} gives {length} bytes, "
                                          "not the length of its {whose} folder's records",
                             "a folder's '.' or '..' record with another length"),
    "image.dot-again": Code("MALFORMED", "in the {tree}, {folder!s} holds a second record of itself or its parent",
                            "a second '.' or '..' record"),
    "image.extent-claim-last": Code("MALFORMED", "in the {tree}, its record at byte {offset} claims another extent "
                                                 "after it, and no record follows it in its folder",
                                    "a multi-extent record last in its folder"),
    "image.extent-claim-name": Code("MALFORMED", "in the {tree}, its record at byte {offset} claims another extent "
                                                 "after it, and the record after it is of another name, {next!n}",
                                    "a multi-extent record followed by another name"),
    "image.extent-claim-folder": Code("MALFORMED", "in the {tree}, its record at byte {offset} claims another "
                                                   "extent after it, and the record after it is a folder's",
                                      "a multi-extent record followed by a folder"),
    "image.extent-not-sectors": Code("MALFORMED", "in the {tree}, extent {number} of {length} bytes, not whole "
                                                  "sectors (one at least), though another follows it, as ./disc.sh "
                                                  "never writes one", "an extent but the last not whole sectors"),
    "image.extent-size": Code("MALFORMED", "in the {tree}, extent {number} of {length} bytes, where xorriso cuts a "
                                           "file into extents of {wanted} bytes but the last, as ./disc.sh never "
                                           "writes one", "an extent but the last of another size"),
    "image.extents-order": Code("MALFORMED", "in the {tree}, its extents out of order: extent {number} at sector "
                                             "{sector}, before the end of the one before it (sector {end}), as "
                                             "./disc.sh never writes one", "a file's extents out of order"),
    "image.extents-gap": Code("MALFORMED", "in the {tree}, a gap between its extents: extent {number} at sector "
                                           "{sector}, where the one before it ends before sector {end}, as "
                                           "./disc.sh never writes one", "a gap between a file's extents"),
    "image.extent-links": Code("MALFORMED", "in the {tree}, Rock Ridge gives extent {number} {links} links, and the "
                                            "first {first_links}, where ./disc.sh gives every extent the file's "
                                            "attributes", "a file's extents with other links"),
    "image.record-too-short": Code("MALFORMED", "in the {tree}, a record shorter than any record",
                                   "a record shorter than 34 bytes"),
    "image.name-too-long": Code("MALFORMED", "in the {tree}, {record} gives a name longer than itself",
                                "a record's name runs past its end"),
    "image.record-odd": Code("MALFORMED", "in the {tree}, {record} gives itself an odd length ({length} bytes), "
                                          "where every record's length is even", "a record of odd length"),
    "image.record-copies": Code("MALFORMED", "in the {tree}, {record} gives two values in the little- and "
                                             "big-endian copies of a field", "a record's two copies differ"),
    "image.volume-sequence": Code("MALFORMED", "in the {tree}, {record} gives the volume sequence number {number}, "
                                               "where ./disc.sh writes 1 in both byte orders",
                                  "a record of another volume"),
    "image.unwritten-record": Code("MALFORMED", "in the {tree}, {what}, which ./disc.sh never writes",
                                   "a record with an extended attribute record, interleaving, a folder in several "
                                   "extents, or the hidden, associated, protected or record format flags"),
    "image.name-pad": Code("HIDDEN DATA", "in the {tree}, {record} holds a byte after its name where a zero pads it",
                           "a byte in a name's pad"),
    "image.joliet-system-use": Code("HIDDEN DATA", "in the {tree}, {record} holds {count} bytes of System Use after "
                                                   "its name, which ./disc.sh never writes in this tree",
                                    "System Use bytes in the Joliet tree"),
    "image.joliet-odd-name": Code("MALFORMED", "in the {tree}, {record} gives a name of an odd number of bytes, "
                                               "which UCS-2 cannot be", "a Joliet name of odd bytes"),
    "image.joliet-name-chars": Code("MALFORMED", "in the {tree}, {record} gives the name {name!n}, which holds "
                                                 "{chars!s}, as ./disc.sh never writes one and Windows reads otherwise",
                                    "a Joliet name with characters Windows reads otherwise"),
    "image.joliet-name-end": Code("MALFORMED", "in the {tree}, {record} gives the name {name!n}, which ends in a dot "
                                               "or a space, as ./disc.sh never writes one and Windows reads otherwise",
                                  "a Joliet name ending in a dot or space"),
    "image.impossible-name": Code("MALFORMED", "in the {tree}, {record} gives the name {name!n}, which no folder can "
                                               "hold", "a record's name no folder can hold"),
    "image.rock-ridge-away": Code("MALFORMED", "in the {tree}, {records!s}: a Rock Ridge {signature!s} entry away "
                                               "from the root", "SP or ER away from the root"),
    "image.rock-ridge-name-on-dot": Code("MALFORMED", "in the {tree}, {records!s}: a Rock Ridge name (NM) on a "
                                                      "folder's own or parent record", "an NM on '.' or '..'"),
    "image.rock-ridge-name-flag": Code("MALFORMED", "in the {tree}, {records!s}: a Rock Ridge name (NM) with the "
                                                    "flags {flags:#04x}, where ./disc.sh writes 0, or 1 on a part that "
                                                    "another follows", "an NM entry with other flags"),
    "image.rock-ridge-unwritten": Code("MALFORMED", "in the {tree}, {records!s}: a System Use entry "
                                                    "{signature!s}{aside}, which ./disc.sh never writes",
                                       "a System Use entry ./disc.sh never writes"),
    "image.rock-ridge-no-name": Code("MALFORMED", "in the {tree}, {records!s}: no Rock Ridge name, where ./disc.sh "
                                                  "writes one for every record", "a record without NM"),
    "image.rock-ridge-parts": Code("MALFORMED", "in the {tree}, {records!s}: Rock Ridge NM entries with the flags "
                                                "{flags}, where ./disc.sh writes 1 on each part but the last and 0 on "
                                                "the last", "NM parts with other flags"),
    "image.rock-ridge-not-utf8": Code("MALFORMED", "in the {tree}, {records!s}: a Rock Ridge name that is not UTF-8, "
                                                   "as ./disc.sh never writes one", "an NM name not UTF-8"),
    "image.rock-ridge-impossible-name": Code("MALFORMED", "in the {tree}, the Rock Ridge name {name!n}, which no "
                                                          "folder can hold", "an NM name no folder can hold"),
    "image.system-use-size": Code("MALFORMED", "in the {tree}, a System Use entry of {size} bytes where {left} are "
                                               "left", "a System Use entry's size runs past its area"),
    "image.continuation-entry": Code("MALFORMED", "in the {tree}, a Rock Ridge continuation entry unlike those "
                                                  "./disc.sh writes", "a CE entry of another form"),
    "image.system-use-rest": Code("HIDDEN DATA", "in the {tree}, {count} bytes after the last System Use entry that "
                                                 "are no padding", "bytes after a System Use area's entries"),
    "image.continuation-place": Code("MALFORMED", "in the {tree}, its Rock Ridge continuation lies outside the image "
                                                  "or across a sector's end", "a continuation area out of place"),
    "image.continuations": Code("MALFORMED", "in the {tree}, more than {most} Rock Ridge continuations",
                                "too many continuation areas"),
    "image.outside-volume": Code("MALFORMED", "in the {tree}, {what} (sectors {first}-{last}) lie outside the volume "
                                              "(sectors {volume_first}-{volume_last})",
                                 "records, data or a path table outside the volume"),
    "image.past-end": Code("TRUNCATED", "in the {tree}, {what} (sectors {first}-{last}) run past the image's end "
                                        "({size} bytes)", "records, data or a path table past the image's end"),
    "image.same-bytes": Code("MALFORMED", "{what!s} and {other!s} lie in the same bytes ({start}-{end})",
                             "two things of the structure in the same bytes"),
    "image.own-file-shares": Code("MALFORMED", "the file {file!s} and the file {other!s} lie in the same bytes "
                                               "({start}-{end}); ./disc.sh gives a launcher, autorun.inf and a child "
                                               "bytes of their own", "a launcher, autorun.inf or a child shares bytes"),
    "image.sector-tail": Code("HIDDEN DATA", "the rest of the last sector of {what!s}, after byte {last}, is not "
                                             "zeros", "bytes after an extent's end in its last sector"),
    "image.overlap": Code("MALFORMED", "{what!s} (from byte {start}) overlaps {other!s} (up to byte {end})",
                          "two extents overlap"),
    "image.no-path-table": Code("MALFORMED", "the {tree} has no {table} path table", "a tree without its path table"),
    "image.path-table-cut": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: it ends "
                                              "inside a record", "a path table cut inside a record"),
    "image.path-table-name-length": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: "
                                                      "the record at byte {offset} gives a name length of {length}",
                                         "a path table record's name length"),
    "image.path-table-attributes": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: "
                                                     "the record at byte {offset} gives an extended attribute record",
                                        "a path table record with an extended attribute record"),
    "image.path-table-parent": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: the "
                                                 "record at byte {offset} names the parent {parent}, which comes later "
                                                 "or not at all", "a path table parent out of order"),
    "image.path-table-sector": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: the "
                                                 "record at byte {offset} names sector {sector}, where the tree has no "
                                                 "folder", "a path table record of no folder"),
    "image.path-table-other-parent": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: "
                                                       "it gives {folder_named!s} another parent than the tree does",
                                          "a path table gives a folder another parent"),
    "image.path-table-other-name": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: "
                                                     "it gives {folder_named!s} another name than the tree does",
                                        "a path table gives a folder another name"),
    "image.path-table-more": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: it "
                                               "lists more folders than the tree holds",
                                  "a path table of more folders"),
    "image.path-table-leaves-out": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: "
                                                     "it leaves out {folder_named!s}", "a path table misses a folder"),
    "image.path-table-twice": Code("MALFORMED", "the {tree}'s {table} path table does not agree with its tree: it "
                                                "lists a folder twice", "a path table lists a folder twice"),
    "image.only-joliet": Code("TREES DISAGREE", "in the Joliet tree, but not in the ISO 9660 tree under its Rock "
                                                "Ridge name", "a path only the Joliet tree holds"),
    "image.only-iso": Code("TREES DISAGREE", "in the ISO 9660 tree, but not in the Joliet tree",
                           "a path only the ISO 9660 tree holds"),
    "image.file-and-folder": Code("TREES DISAGREE", "a folder in one tree and a file in the other",
                                  "a path a folder in one tree, a file in the other"),
    "image.trees-place": Code("TREES DISAGREE", "the Joliet tree gives it {length} bytes at sector {extent}, the "
                                                "ISO 9660 tree {iso_length} bytes at sector {iso_extent}",
                              "a file at another place in the two trees"),
    "image.trees-extents": Code("TREES DISAGREE", "the Joliet tree gives it {extents}, the ISO 9660 tree "
                                                  "{iso_extents}", "a file in other extents in the two trees"),
    # end of image.*

    # member.*: the files on a disc image (launchers, autorun.inf, children, other programs)
    "member.hard-link": Code("NOTE", "shares its bytes with {others!s} (names of one file: a hard link in the "
                                     "product folder)", "names of one product file's bytes, as a hard link gives"),
    "member.child-missing": Code("MISSING", "from the Joliet tree; a launcher starts it",
                                 "a launcher's child is not in the Joliet tree"),
    "member.child-folder": Code("MISSING", "as a file: the Joliet tree holds a folder of that name; a launcher "
                                           "starts it", "a launcher's child is a folder"),
    "member.child": Code("NOTE", "in the Joliet tree ({size} bytes)", "a launcher's child, where it starts it"),
    "member.extents": Code("NOTE", "{size} bytes in {count} extents, one after another, the same in both trees, as "
                                   "./disc.sh writes a file of 4 GiB or more", "a product file in several extents"),
    "member.extra-program": Code("EXTRA PROGRAM", "in the {tree}{also!a}{lookalike}, which Windows could run or load beside "
                                                  "the launchers; ./disc.sh puts none there",
                                 "another program at the root, with --strict"),
    "member.other-program": Code("NOTE", "another program at the root: in the {tree}{also!a}{lookalike}, which Windows could "
                                         "run or load beside the launchers; ./disc.sh puts none there (--strict "
                                         "fails it)", "another program at the root"),
    "member.missing": Code("MISSING", "from the Joliet tree's root", "a launcher or autorun.inf is not at the root"),
    "member.twice": Code("MALFORMED", "in the Joliet tree, {names!s} at the root, one name to Windows",
                         "two root names that Windows takes for one launcher"),
    "member.launcher-folder": Code("NOT A LAUNCHER", "a folder at the Joliet tree's root",
                                   "a launcher's name is a folder"),
    "member.launcher-too-large": Code("NOT A LAUNCHER", "{size} bytes, far larger than any launcher; not read",
                                      "a launcher's file is too large to be one"),
    "member.cut": Code("TRUNCATED", "its data runs past the image's end", "a launcher's data is cut"),
    "member.other-launcher": Code("DIFFERS", "from what ./disc.sh puts there: the program of {program}.exe, not "
                                             "{name}", "a launcher under the other launcher's name"),
    "member.read-where": Code("NOTE", "read where the {trees} both put it", "where a launcher was read"),
    "member.autorun-unread": Code("DIFFERS", "from what ./disc.sh writes: {why}", "autorun.inf could not be read"),
    "member.autorun-no-label": Code("DIFFERS", "from what ./disc.sh writes: it names no label",
                                    "autorun.inf names no label"),
    "member.autorun-bad-label": Code("DIFFERS", "from what ./disc.sh writes: its label '{label!s}' is one ./disc.sh "
                                                "refuses ({error!s})", "autorun.inf's label is one ./disc.sh refuses"),
    "member.autorun-matches": Code("MATCHES", "what ./disc.sh writes for the label '{label!s}' and --autorun "
                                              "{choice}, AutoPlay offering {launcher}",
                                   "autorun.inf is what ./disc.sh writes for its label and choice"),
    "member.autorun-differs": Code("DIFFERS", "from what ./disc.sh writes for the label '{label!s}', with either "
                                              "--autorun", "autorun.inf is not what ./disc.sh writes for its label"),
    # end of member.*

    # disc.*: what ./disc.sh refuses or stops on while it makes an image
    "disc.input-changed": Code(
        "FAILED", "{path!s} changed while the image was made",
        "a file's bytes on the image are not the file as it is once the image is written, or its identity "
        "(size, times, inode) changed meanwhile"),
    "disc.inputs-changed": Code(
        "FAILED", "{count} input(s) changed while the image was made; nothing was written",
        "the image holds bytes that are no longer its inputs', so it is not kept"),
    "disc.stopped": Code(
        "FAILED", "stopped by {signal}; {kept}",
        "a signal stopped the run; xorriso and the threads ended, the work folder and the lock were removed"),
    "disc.cannot": Code(
        "FAILED", "cannot {operation} {path!s} ({reason!s}); {kept}",
        "a file operation on an output failed; the operation, the path and the system's reason are named"),
    "disc.inside-product": Code(
        "FAILED", "-o: {path!s} lies inside the {what} {folder!s}, which the image is made of; nothing was written",
        "the image or its .sha256 would be written into an input folder, by its path or by another case of it "
        "on a file system that ignores case"),
    "disc.output-is-folder": Code(
        "FAILED", "-o: {path!s} is a folder; nothing was written",
        "the image or its .sha256 would replace a folder"),
    "disc.output-under-file": Code(
        "FAILED", "-o: {path!s} lies under {above!s}, which is not a folder; nothing was written",
        "the output's place lies under a path that is no folder"),
    "disc.output-in-input-folder": Code(
        "FAILED", "-o: {path!s} lies inside {folder!s}, a folder of the inputs, by way of {way!s}; nothing was written",
        "a folder above the output is one of the inputs' folders by another path (a bind mount)"),
    "disc.output-is-input": Code(
        "FAILED", "-o: {path!s} is {input!s}, which the image is made of; nothing was written",
        "the image or its .sha256 is one of the input files, as a hard or symbolic link"),
    "disc.output-not-ours": Code(
        "FAILED", "-o: {path!s} is {what}, and ./disc.sh replaces only that or an empty file; nothing was written",
        "an existing file at the output is not what a run writes there (an earlier image, one line of sha256sum)"),
    "disc.output-unreadable": Code(
        "FAILED", "-o: {path!s} cannot be read ({reason!s}); nothing was written",
        "an existing file at the output cannot be read to tell whether a run wrote it"),
    "disc.locked": Code(
        "FAILED", "-o: another ./disc.sh is writing {path!s} (it holds {lock!s}); nothing was written",
        "another run holds the output's lock"),
    "disc.work-in-the-way": Code(
        "FAILED", "-o: {path!s} is in the way, and holds what no run of ./disc.sh left there; nothing was written",
        "the work folder beside the output holds files that no run puts there"),
    "disc.folder-refused": Code(
        "FAILED", "{count} problem(s) in {folder!s}; nothing was written",
        "the product folder has problems as Windows would see the disc, each on a line of its own"),
    "disc.read-back-failed": Code(
        "FAILED", "the image cannot be read back ({reason!s}); nothing was written",
        "the staged image could not be opened or read"),
    "disc.read-back-refused": Code(
        "FAILED", "the image that xorriso made does not read back as ./disc.sh must make it ({count} problem(s)); "
                  "nothing was written",
        "the image reader of ./verify.sh finds problems in the image that xorriso wrote"),
    "disc.xorriso-not-run": Code(
        "FAILED", "xorriso cannot be run ({reason!s})",
        "xorriso is missing or cannot be started"),
    "disc.xorriso-timeout": Code(
        "FAILED", "xorriso gave no image within {seconds} s; nothing was written",
        "xorriso ran past the time the run gives it for the folder's bytes and names"),
    "disc.image-unwritable": Code(
        "FAILED", "{path!s}: cannot be written ({reason!s}, in {work!s}); nothing was written",
        "the staged image could not be written in the work folder"),
    "disc.xorriso-failed": Code(
        "FAILED", "xorriso could not make the image; nothing was written:\n{output}",
        "xorriso ended with a failure; the end of what it printed follows"),
    "disc.build-not-run": Code(
        "FAILED", "{reason!s}; nothing was written",
        "./build.sh, run for dist/ that has no launchers, could not be run or gave no answer in time"),
    "disc.build-failed": Code(
        "FAILED", "./build.sh failed; nothing was written",
        "./build.sh, run for dist/ that has no launchers, failed; its lines are above"),
    "disc.launcher-missing": Code(
        "FAILED", "{folder!s} holds no {names}",
        "the launcher folder lacks a launcher"),
    "disc.launcher-link": Code(
        "FAILED", "{folder!s}: {names} a symbolic link, which the image would hold as a link; give the programs "
                  "themselves; nothing was written",
        "a launcher is a symbolic link"),
    "disc.launcher-unreadable": Code(
        "FAILED", "{path!s}: cannot be read ({reason!s}); nothing was written",
        "a launcher cannot be read"),
    "disc.launcher-too-large": Code(
        "FAILED", "{path!s}: larger than any launcher ({mib} MiB); nothing was written",
        "a launcher's file is far larger than a launcher, and is refused unread past that size"),
    "disc.launcher-not-a-program": Code(
        "FAILED", "{path!s}: not a Windows program ({reason!s}); nothing was written",
        "a launcher's file is no PE program"),
    "disc.launcher-other": Code(
        "FAILED", "{path!s}: the program of {whose} (by the child's path it holds), not {name}; nothing was written",
        "a launcher's file is the other launcher's program, or neither's"),
    "disc.launcher-refused": Code(
        "FAILED", "{path!s}: not a launcher ({reason!s}), as ./verify.sh would call it; nothing was written",
        "a launcher's file holds its child's path but is no launcher by the rule that ./verify.sh applies"),
    "disc.launcher-signature-unreadable": Code(
        "FAILED", "{path!s}: its signature cannot be read ({reason!s}); nothing was written",
        "a launcher's signature cannot be read to name its signer"),
    "disc.output-name-not-utf8": Code(
        "FAILED", "-o: the image's name {name!s} is not UTF-8, so IMAGE.sha256 cannot name it; nothing was written",
        "the image's name is not UTF-8, which sha256sum and ./verify.sh read IMAGE.sha256 as"),
    "disc.output-no-file": Code(
        "FAILED", "-o: {path!s} names no file; nothing was written",
        "-o ends in no file name"),
    "disc.bad-label": Code(
        "FAILED", "{source}: {reason!s}; nothing was written",
        "the label cannot be carried by autorun.inf as one value, or would show as another label"),
    "disc.no-release-date": Code(
        "FAILED", "{reason!s}",
        "no release date: SOURCE_DATE_EPOCH unset outside a git checkout, or the commit's time cannot be read"),
    "disc.launchers-two-architectures": Code(
        "FAILED", "{folder!s}: the launchers are for {which}; a disc holds both of one architecture; nothing was "
                  "written",
        "the two launchers are of two architectures"),
    "disc.launchers-other-architecture": Code(
        "FAILED", "--arch {arch}: the launchers in {folder!s} are for {machine}; nothing was written",
        "the launchers are of another architecture than --arch asks"),
    "disc.launchers-unsigned": Code(
        "FAILED", "--signed: {names} in {folder!s} unsigned; nothing was written",
        "--signed, and a launcher is not signed"),
    # end of disc.*
}
