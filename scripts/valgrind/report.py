"""Reads memcheck's XML output and reports the error records whose stack has a frame in the
module (valtren_core*.so), in full, with a summary of everything else; exits with 1 when
there is any such record, or when memcheck did not finish.

    python scripts/valgrind/report.py MEMCHECK_XML
"""

import collections
import os
import sys
import xml.etree.ElementTree as ET

MODULE = "valtren_core"


def frames(error):
    stack = error.find("stack")
    return [] if stack is None else stack.findall("frame")


def in_module(frame):
    return os.path.basename(frame.findtext("obj") or "").startswith(MODULE)


def describe(frame):
    where = frame.findtext("fn") or "???"
    if frame.findtext("file"):
        where += f" ({frame.findtext('file')}:{frame.findtext('line')})"
    return f"{where}  [{os.path.basename(frame.findtext('obj') or '???')}]"


def main():
    root = ET.parse(sys.argv[1]).getroot()
    finished = [status.findtext("state") for status in root.findall("status")][-1:] == ["FINISHED"]
    errors = root.findall("error")
    ours = [error for error in errors if any(in_module(frame) for frame in frames(error))]

    kinds = collections.Counter(error.findtext("kind") for error in errors)
    print(
        f"memcheck {'finished' if finished else 'did NOT finish'}: {len(errors)} error record(s) left "
        f"after suppression, {len(ours)} with a frame in the module"
    )
    for kind, count in kinds.most_common():
        print(f"    {count:6d}  {kind}")
    suppressed = [(int(pair.findtext("count")), pair.findtext("name")) for pair in root.findall("suppcounts/pair")]
    if suppressed:
        print("suppressed (records, suppression):")
        for count, name in sorted(suppressed, reverse=True):
            print(f"    {count:6d}  {name}")

    for number, error in enumerate(ours, 1):
        what = error.findtext("what") or error.findtext("xwhat/text")
        print(f"\n[{number}] {error.findtext('kind')}: {what}")
        for frame in frames(error):
            print(f"    {'>' if in_module(frame) else ' '} {describe(frame)}")
        auxwhat = error.findtext("auxwhat")
        if auxwhat:
            print(f"  {auxwhat}")
            for stack in error.findall("stack")[1:]:
                for frame in stack.findall("frame"):
                    print(f"    {'>' if in_module(frame) else ' '} {describe(frame)}")
    return 0 if finished and not ours else 1


if __name__ == "__main__":
    sys.exit(main())
