#!/usr/bin/env python3
"""A host application of clipwright-speech, in the Python standard library.

usage: transcribe.py [--tool PATH] [--srt | --vtt] AUDIO LOCALE [LOCALE ...]

Starts the tool as a child process, reads its events (one JSON object per
line on its standard output) and prints the words it recognized, one per
line: start and end in seconds, then the word; with --srt or --vtt, the
words as subtitles instead (SubRip or WebVTT): cues of at most two lines of
42 characters, which end at a pause in the speech or after a sentence, and
otherwise where the punctuation allows, timed from their words. On a terminal it draws one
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


# Subtitles. A cue holds at most two lines of MAX_LINE characters and lasts
# at most MAX_CUE_SECONDS; a pause of PAUSE_SECONDS between two words ends
# it, and so does the end of a sentence once it holds SENTENCE_CHARS.
MAX_LINE = 42
MAX_CUE_SECONDS = 7.0
PAUSE_SECONDS = 0.5
SENTENCE_CHARS = 20
SENTENCE_END = (".", "!", "?", "\u2026", "\u3002", "\uff01", "\uff1f")
CLAUSE_END = SENTENCE_END + (",", ";", ":", "\u2014", "\u3001", "\uff0c")
# Languages written without spaces between words: their words are joined
# as they are.
UNSPACED = {"zh", "ja", "th", "lo", "km", "my", "bo", "yue"}


def ends_with(text, marks):
    return text.rstrip("\"')\u201d\u2019]").endswith(marks)


def split_lines(words, glue):
    """The words as one line or two balanced lines of MAX_LINE characters,
    or None. Two lines break where their lengths are closest, after a
    punctuation mark when that costs at most a few characters of balance."""
    whole = glue.join(words)
    if len(whole) <= MAX_LINE:
        return [whole]
    best = None
    for i in range(1, len(words)):
        first, second = glue.join(words[:i]), glue.join(words[i:])
        if len(first) > MAX_LINE or len(second) > MAX_LINE:
            continue
        cost = abs(len(first) - len(second)) - (6 if ends_with(words[i - 1], CLAUSE_END) else 0)
        if best is None or cost < best[0]:
            best = (cost, [first, second])
    return best[1] if best else None


def make_cues(words, glue):
    """Cues as (start, end, lines) from the words [(text, start, end)]."""
    cues = []
    current = []

    def close(count):
        taken = current[:count]
        del current[:count]
        texts = [w[0] for w in taken]
        lines = split_lines(texts, glue) or [glue.join(texts)]  # one word too long for a line
        cues.append((taken[0][1], taken[-1][2], lines))

    def fits(word):
        return (split_lines([w[0] for w in current + [word]], glue) is not None
                and word[2] - current[0][1] <= MAX_CUE_SECONDS)

    for word in words:
        if current and word[1] - current[-1][2] >= PAUSE_SECONDS:
            close(len(current))
        if current and not fits(word):
            # Full: end after the last clause that leaves the cue at least
            # half its length, else before this word.
            texts = [w[0] for w in current]
            count = len(current)
            for i in range(len(current) - 1, 0, -1):
                if ends_with(texts[i - 1], CLAUSE_END) and len(glue.join(texts[:i])) * 2 >= len(
                        glue.join(texts)):
                    count = i
                    break
            close(count)
            if current and not fits(word):
                close(len(current))
        current.append(word)
        text = glue.join(w[0] for w in current)
        if ends_with(word[0], SENTENCE_END) and len(text) >= SENTENCE_CHARS:
            close(len(current))
    if current:
        close(len(current))
    # A cue lasts until the next begins at the latest, and at least 0.1 s.
    timed = []
    for i, (start, end, lines) in enumerate(cues):
        end = max(end, start + 0.1)
        if i + 1 < len(cues):
            end = min(end, cues[i + 1][0])
        timed.append((start, max(end, start), lines))
    return timed


def timestamp(seconds, separator):
    ms = int(round(seconds * 1000))
    return "%02d:%02d:%02d%s%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, separator,
                                     ms % 1000)


def subtitles(result, kind):
    language = result.get("locale", "").split("-")[0].lower()
    glue = "" if language in UNSPACED else " "
    words = [(w["w"].strip(), w["s"], w["e"]) for w in result["words"] if w["w"].strip()]
    out = ["WEBVTT\n"] if kind == "vtt" else []
    for n, (start, end, lines) in enumerate(make_cues(words, glue), 1):
        separator = "." if kind == "vtt" else ","
        text = "\n".join(line.replace("-->", "->") for line in lines)
        if kind == "vtt":
            text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        header = "" if kind == "vtt" else "%d\n" % n
        out.append("%s%s --> %s\n%s\n" % (header, timestamp(start, separator),
                                           timestamp(end, separator), text))
    return "\n".join(out)


def tool_path(given):
    return given or os.environ.get("CLIPWRIGHT_SPEECH") or "clipwright-speech"


def main():
    parser = argparse.ArgumentParser(description="Print the timed words of an audio file.")
    parser.add_argument("--tool", help="the clipwright-speech executable")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--srt", dest="subtitles", action="store_const", const="srt",
                      help="print the words as SubRip subtitles")
    form.add_argument("--vtt", dest="subtitles", action="store_const", const="vtt",
                      help="print the words as WebVTT subtitles")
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

    if result is not None and args.subtitles:
        sys.stdout.write(subtitles(result, args.subtitles))
    elif result is not None:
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
