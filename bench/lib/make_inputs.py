"""Writes the generated inputs of bench/run: changelogs, hook payloads and
the 16 MiB files that test how kez's memory grows with its input.

Every output is a pure function of the arguments, so two runs of the
benchmarks read the same bytes.

Usage:
  make_inputs.py changelog FILE SECTIONS
  make_inputs.py payload FILE SESSION SIZE
  make_inputs.py shape FILE SHAPE SIZE     (SHAPE: objects, nested, string, headings)
"""

import datetime
import sys


def changelog(sections: int) -> str:
    """N sections, newest first: 1.10.10 (2026-05-16), 1.10.9 (2026-05-15),
    then older releases two days apart; every fifth section has a
    behind-the-scenes subsection, as real ones do."""
    out = ["# Changelog\n\n"]
    major, minor, patch = 1, 10, 10
    day = datetime.date(2026, 5, 16)
    for k in range(sections):
        v = f"{major}.{minor}.{patch}"
        out.append(f"## [{v}] - {day.isoformat()}\n\n")
        out.append(f"- Notice wording for {v} reads better on narrow terminals.\n")
        out.append(f"- Fixed a race between two sessions stopping at once ({v}).\n\n")
        if k % 5 == 0:
            out.append(f"### BTS\n\n- Internal clean-up of the spool code in {v}.\n\n")
        day -= datetime.timedelta(days=1 if k == 0 else 2)
        if patch > 0:
            patch -= 1
        elif minor > 0:
            minor, patch = minor - 1, 49
        else:
            major, minor, patch = major - 1, 49, 49
    return "".join(out)


def payload(session: str, size: int) -> str:
    """What a host really sends: the session plus a transcript path, the
    working directory and the assistant's last message, long enough to make
    the payload exactly SIZE bytes; the message carries JSON escapes."""
    head = (
        f'{{"session_id":"{session}","transcript_path":"/home/user/.claude/projects/'
        f'-home-user-project/{session}.jsonl","cwd":"/home/user/project",'
        '"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"'
    )
    tail = '"}'
    unit = 'All sixteen scenarios pass; the notice now \\"lands\\" in the spool.\\nNext: benchmarks.\\n'
    room = size - len(head) - len(tail)
    body = unit * (room // len(unit))
    return head + body + " " * (room - len(body)) + tail


def shape(name: str, size: int) -> str:
    """SIZE bytes of one pathological shape: many tiny values, deep nesting,
    one long string, or nothing but headings."""
    if name == "objects":
        count = (size - 1) // 3  # "[" then "{}," per object, "]" replacing the last comma
        text = "[" + "{}," * count
        return (text[:-1] + "]").ljust(size)
    if name == "nested":
        half = size // 2
        return "[" * half + "]" * (size - half)
    if name == "string":
        return '"' + "x" * (size - 2) + '"'
    if name == "headings":
        line = "## [1.0.0] - 2026-01-01\n"
        text = line * (size // len(line))
        return text + "\n" * (size - len(text))
    raise SystemExit(f"make_inputs.py: unknown shape {name}")


def main(argv: list[str]) -> None:
    kind, path = argv[1], argv[2]
    if kind == "changelog":
        text = changelog(int(argv[3]))
    elif kind == "payload":
        text = payload(argv[3], int(argv[4]))
    elif kind == "shape":
        text = shape(argv[3], int(argv[4]))
    else:
        raise SystemExit(__doc__)
    data = text.encode()
    if kind != "changelog" and len(data) != int(argv[-1]):
        raise SystemExit(f"make_inputs.py: {path} came out at {len(data)} bytes")
    with open(path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main(sys.argv)
