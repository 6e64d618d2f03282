"""The one presenter of verify.sh's reports: the words of each finding, made
from its code and fields by the table in codes.tsv, the lines that join them,
and --json. Whatever a line shows from outside (a signer's name, a file
name) is escaped here, so that no line can be broken or forged.
"""

import json
import string

import codes
import shown

# How a kind's words join its finding's words ("MATCHES x64 Corvanta…",
# "HIDDEN DATA: 12 bytes…"); None: the finding's words alone, unless it is
# the line's verdict ("NOT TRUSTED: chain NOT trusted by …").
JOINERS = {
    "NOTE": None,
    "MATCHES": " ",
    "NO SIGNATURE": ", ",
    "NOT TRUSTED": None,
    "MISSING": " ",
    "DIFFERS": " ",
}
DEFAULT_JOINER = ": "


class _Words(string.Formatter):
    """str.format with the conversions of codes.tsv: !n a quoted name, !d a
    distinguished name, !s text whose hidden characters are escaped, !a a
    list of names, each quoted, after ", also named" (nothing when empty)."""

    def convert_field(self, value, conversion):
        if conversion == "n":
            return shown.name(str(value))
        if conversion == "d":
            return shown.name(str(value), "/")
        if conversion == "s":
            return shown.shown(str(value))
        if conversion == "a":
            return ", also named " + " and ".join(shown.name(str(v)) for v in value) if value else ""
        return super().convert_field(value, conversion)


_WORDS = _Words()


def words(finding):
    """A finding's own words: from its code and fields, or the words it
    was given when it has no code."""
    if not finding.code:
        return finding.detail
    return _WORDS.format(codes.CODES[finding.code].words, **finding.fields)


def finding_words(finding, verdict=False):
    """The finding's part of its subject's line; as the line's verdict, it
    begins with its kind."""
    own = words(finding)
    joiner = JOINERS.get(finding.kind, DEFAULT_JOINER)
    if joiner is None:
        return (finding.kind + ": " if verdict else "") + own
    return finding.kind + (joiner + own if own else "")


def lines(report, within=""):
    """One line for the report and one for each member: its name, its
    verdict with that finding's words, the words of the program under the
    signature when they are not the verdict, then the other findings' words
    in the order in which they were found."""
    name = within + shown.subject(report.subject)
    own = []
    if report.findings or report.program:
        head = report.verdict()
        summary = _failing_members(report)
        parts = [summary, finding_words(head)] if summary else [finding_words(head, verdict=True)]
        if report.program and report.program is not head:
            under = "the program under it " if report.program.facts.get("signed", True) else "the program "
            parts.append(under + finding_words(report.program))
        parts += [finding_words(f) for f in report.findings if f is not head]
        own = [f"{name}: " + "; ".join(shown.shown(p) for p in parts)]
    members = [line for member in report.members for line in lines(member, name + ":")]
    return members[:report.own_line] + own + members[report.own_line:]


def _failing_members(report):
    """For an image whose files fail worse than its own findings, what
    begins its line: the worst kind among them and their names."""
    failing = report.failing_members()
    if not failing:
        return ""
    names = ", ".join(shown.subject(m.subject) for m in failing)
    return f"{report.worst()}: " + (f"a file on it fails: {names}" if len(failing) == 1 else
                                     f"{len(failing)} files on it fail: {names}")


def json_line(report):
    """The report as one line of JSON: the file, its line's verdict, the
    worst kind in it and its members (overall), the facts its findings
    carry, the program's verdict, every finding with its code and fields,
    and its members, nested."""
    return json.dumps(_record(report, "file"), ensure_ascii=True, sort_keys=False)


def _plain(value):
    """A field's value for JSON: strings with their hidden characters
    escaped, as a line shows them (a strict reader refuses a lone
    surrogate, which a name that is not UTF-8 holds)."""
    if isinstance(value, str):
        return shown.shown(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _record(report, key):
    own = report.all_findings()
    record = {key: shown.shown(report.subject), "verdict": report.line_verdict(),
              "overall": report.worst() if own or report.members else None}
    for found in own:
        record.update(found.facts)
    record["program_verdict"] = report.program.kind if report.program else None
    record["findings"] = [{"kind": f.kind, "code": f.code, "where": f.where, "detail": shown.shown(words(f)),
                           "fields": _plain(f.fields)} for f in own]
    record["members"] = [_record(member, "member") for member in report.members]
    return record
