#!/usr/bin/env python3
"""A host application of clipwright-speech, in the Python standard library.

usage: transcribe.py [--tool PATH] AUDIO LOCALE [LOCALE ...]

Starts the tool as a child process, reads its events (one JSON object per
line on its standard output) and prints the words it recognized, one per
line: start and end in seconds, then the word. On a terminal it draws one
progress line for the model install, if there is one, and one for the
recognition, on standard error. Ctrl-C (SIGINT), SIGTERM and SIGHUP are
passed on to the tool as SIGTERM: it stops cleanly and says so in its error
event. The error is printed on standard error, and the tool's exit status
is this program's.

The tool is --tool, else $CLIPWRIGHT_SPEECH, else clipwright-speech on the
PATH. share/clipwright-speech/events.schema.json describes every event.
"""

import argparse
import json
import os
import signal
import subprocess
import sys


class ProgressLines:
    """One line per phase, redrawn in place on a terminal; nothing elsewhere."""

    def __init__(self, stream):
        self.stream = stream
        self.drawing = stream.isatty()
        self.phase = None

    def show(self, phase, fraction):
        if not self.drawing:
            return
        if self.phase not in (None, phase):
            self.stream.write("\n")  # the previous phase's line stays
        self.phase = phase
        width = 30
        filled = int(round(max(0.0, min(1.0, fraction)) * width))
        self.stream.write("\r%-18s [%s%s] %3d%%" % (phase, "#" * filled, "." * (width - filled),
                                                   int(fraction * 100)))
        self.stream.flush()

    def end(self):
        if self.drawing and self.phase is not None:
            self.stream.write("\n")
            self.stream.flush()
        self.phase = None


def tool_path(given):
    return given or os.environ.get("CLIPWRIGHT_SPEECH") or "clipwright-speech"


def main():
    parser = argparse.ArgumentParser(description="Print the timed words of an audio file.")
    parser.add_argument("--tool", help="the clipwright-speech executable")
    parser.add_argument("audio")
    parser.add_argument("locales", nargs="+", metavar="locale")
    args = parser.parse_args()

    try:
        # A process group of its own: a Ctrl-C reaches this host alone, which
        # decides what the tool is told.
        tool = subprocess.Popen([tool_path(args.tool), args.audio] + args.locales,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                start_new_session=True)
    except OSError as error:
        print("cannot start clipwright-speech: %s" % error, file=sys.stderr)
        return 1

    def forward(signum, frame):
        tool.send_signal(signal.SIGTERM)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, forward)

    progress = ProgressLines(sys.stderr)
    result = error = None
    for raw in tool.stdout:
        try:
            event = json.loads(raw.decode("utf-8"))
        except ValueError:
            continue  # not an event: the tool never writes one, a host copes
        if "assets" in event:
            progress.show("installing models", event["assets"])
        elif "progress" in event:
            progress.show("recognizing", event["progress"])
        elif "error" in event:
            error = event["error"]
        elif "words" in event:
            result = event
    progress.end()
    status = tool.wait()

    if result is not None:
        for word in result["words"]:
            print("%.3f\t%.3f\t%s" % (word["s"], word["e"], word["w"]))
    if error is not None:
        print("clipwright-speech: %s" % error, file=sys.stderr)
    if status < 0:  # ended by a signal it could not catch
        print("clipwright-speech: ended by signal %d" % -status, file=sys.stderr)
        return 128 - status
    if result is None and error is None:
        print("clipwright-speech: ended without a result", file=sys.stderr)
        return status or 1
    return status


if __name__ == "__main__":
    sys.exit(main())
