#!/usr/bin/env python3
"""Shortens the simulated node's log for reading, line by line as it grows.

The debugger's updates (a dozen lines each) become one line: the kind, the
event type, the resource and the new watched state. The agent runner's
monitor runs (every 5 seconds) and its "finished" lines are left out, and so
are the plugin host's dumps of each configuration it starts; the runs that
change something (start, stop, promote, demote, node-lost) stay.
Everything else passes unchanged. zundar.log itself keeps all of it.
"""
import re
import sys

RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: ")
DEBUGGER = "DEBUG [zundar::plugin::debugger] "
HIDDEN = (
    re.compile(r"TRACE \[zundar::plugin\] start_from_config: "),
    re.compile(r"TRACE \[zundar::ocf_windows\] About to run \S+ monitor \.\.\.$"),
    re.compile(r"TRACE \[zundar::ocf_windows\] Running \S+ \S+ finished$"),
)


def summary(head, body):
    """One line for a debugger record: its first line and the body's gist."""
    kind = head.split(DEBUGGER, 1)[1].rstrip("(")
    event = name = ""
    new = []
    in_new = False
    for line in body:
        text = line.strip()
        if not event and text.startswith("event_type: "):
            event = text[len("event_type: "):].rstrip(",")
        elif not name and text.startswith("resource_name: "):
            name = text[len("resource_name: "):].rstrip(",").strip('"')
        elif text.startswith("new: "):
            in_new = True
        elif in_new and text.startswith("}"):
            in_new = False
        elif in_new:
            new.append(text.rstrip(","))
    prefix = head.split(DEBUGGER, 1)[0] + DEBUGGER
    return f"{prefix}{kind} {event} {name}: {', '.join(new)}"


def main():
    mode = "print"  # or "hide", or "debugger" while a record is collected
    head, body = "", []
    for line in sys.stdin:
        line = line.rstrip("\n")
        if RECORD.match(line):
            if mode == "debugger":  # a record cut short: show what came
                print(summary(head, body), flush=True)
            if DEBUGGER in line and line.endswith("("):
                mode, head, body = "debugger", line, []
                continue
            mode = "hide" if any(p.search(line) for p in HIDDEN) else "print"
        elif mode == "debugger":
            if line == ")":
                print(summary(head, body), flush=True)
                mode = "hide"
            else:
                body.append(line)
            continue
        if mode == "print":
            print(line, flush=True)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
