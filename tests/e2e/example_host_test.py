"""The example host (examples/transcribe.py) against the built tool.

Run by ctest with CLIPWRIGHT_TOOL (the built tool), CLIPWRIGHT_EXAMPLE (the
host), CLIPWRIGHT_CLIP (a LibriVox clip of pocketsphinx-testdata) and
CLIPWRIGHT_TEST_WHISPER_TINY (the whisper-tiny fixture folder, the model of
every run) set. Every run gets data directories of its own, as the C++
tests' PrivateData. The subtitles are made from a fake tool's words, timed
and punctuated to meet each rule of the cues, and read back with ffmpeg, as
a player would.
"""

import json
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = os.environ.get("CLIPWRIGHT_TOOL", "")
MODEL = os.environ.get("CLIPWRIGHT_TEST_WHISPER_TINY") or \
    "(CLIPWRIGHT_TEST_WHISPER_TINY is not set: the test lacks the whisper_tiny fixture)"
EXAMPLE = os.environ.get("CLIPWRIGHT_EXAMPLE", "")
CLIP = os.environ.get("CLIPWRIGHT_CLIP", "")
TIMEOUT = 300


class PrivateData:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="clipwright-host-")
        self.data_home = os.path.join(self.root, "data-home")
        self.store = os.path.join(self.data_home, "clipwright-speech", "models")
        for name in ("data-home", "system-data", "home"):
            os.makedirs(os.path.join(self.root, name))
        self.env = dict(os.environ)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                     "ALL_PROXY", "HF_HUB_CACHE", "XDG_CACHE_HOME"):
            self.env.pop(name, None)
        # The fixture's whisper-tiny unless a test chooses, and a hub cache
        # of the test's own.
        self.env.update(XDG_DATA_HOME=self.data_home, HOME=os.path.join(self.root, "home"),
                        XDG_DATA_DIRS=os.path.join(self.root, "system-data"),
                        HF_HOME=os.path.join(self.root, "hf"), CLIPWRIGHT_SPEECH_MODEL=MODEL)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Terminal:
    """A pseudo-terminal for the host's standard error, read as it is drawn."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.text = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO once the last writer has gone
                return
            if not data:
                return
            with self.lock:
                self.text += data.decode("utf-8", "replace")

    def seen(self):
        with self.lock:
            return self.text

    def close(self):
        self.reader.join(timeout=10)
        os.close(self.master)


def host_command(*args):
    return [sys.executable, EXAMPLE, "--tool", TOOL] + list(args)


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no " + what + " within %d s" % seconds)
        time.sleep(0.02)


@unittest.skipUnless(os.access(CLIP, os.R_OK), "needs pocketsphinx-testdata")
class ExampleHost(unittest.TestCase):
    def setUp(self):
        self.data = PrivateData()
        self.addCleanup(self.data.close)

    def run_host(self, *args, stderr=subprocess.PIPE):
        return subprocess.run(host_command(*args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=stderr, env=self.data.env,
                              timeout=TIMEOUT)

    def test_prints_the_words_of_the_tools_result(self):
        tool = subprocess.run([TOOL, CLIP, "en-US"], stdout=subprocess.PIPE, env=self.data.env,
                              timeout=TIMEOUT, check=True)
        result = json.loads(tool.stdout.splitlines()[-1])
        self.assertTrue(result["words"], tool.stdout)
        expected = "".join("%.3f\t%.3f\t%s\n" % (w["s"], w["e"], w["w"]) for w in result["words"])

        host = self.run_host(CLIP, "en_US.UTF-8")
        self.assertEqual(host.stdout.decode("utf-8"), expected)
        self.assertEqual(host.stderr, b"", "no progress drawn off a terminal")
        self.assertEqual(host.returncode, 0)

    def test_prints_the_tools_error_and_passes_its_status_on(self):
        host = self.run_host("/nonexistent/audio.wav", "xx-YY")
        self.assertEqual(host.stdout, b"")
        self.assertEqual(host.stderr, b"clipwright-speech: no supported locale\n")
        self.assertEqual(host.returncode, 1)

    def test_draws_one_progress_line_for_recognition_on_a_terminal(self):
        terminal = Terminal()
        try:
            host = self.run_host(CLIP, "en-US", stderr=terminal.slave)
            os.close(terminal.slave)
        finally:
            terminal.close()
        self.assertEqual(host.returncode, 0)
        self.assertTrue(host.stdout)
        lines = terminal.seen().replace("\r\n", "\n").split("\n")
        self.assertEqual(lines[-1], "", "the last progress line ends")
        self.assertEqual(len(lines), 2, terminal.seen())
        self.assertTrue(lines[0].startswith("\rrecognizing"), terminal.seen())
        self.assertTrue(lines[0].endswith("100%"), terminal.seen())

    def test_ctrl_c_stops_the_tool_with_sigterm_mid_install(self):
        # A server that takes the connection and never answers: the install
        # waits in its download until it is stopped.
        server = socket.socket()
        self.addCleanup(server.close)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        connected = threading.Event()
        held = []

        def accept():
            try:
                held.append(server.accept()[0])
                connected.set()
            except OSError:
                pass

        threading.Thread(target=accept, daemon=True).start()
        # The tiny model from a "hub" at that server.
        self.data.env.update(CLIPWRIGHT_SPEECH_MODEL="tiny",
                             HF_ENDPOINT="http://127.0.0.1:%d" % server.getsockname()[1])

        terminal = Terminal()
        try:
            host = subprocess.Popen(host_command(CLIP, "en-GB"), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=terminal.slave,
                                    env=self.data.env)
            os.close(terminal.slave)
            wait_for(connected.is_set, "download")
            wait_for(lambda: "installing models" in terminal.seen(), "install progress line")
            host.send_signal(signal.SIGINT)  # to the host alone, as its own Ctrl-C handler sees it
            out, _ = host.communicate(timeout=60)
        finally:
            terminal.close()
            for connection in held:
                connection.close()
        self.assertEqual(host.returncode, 1)
        self.assertEqual(out, b"")
        self.assertIn("\nclipwright-speech: interrupted by SIGTERM\r\n", terminal.seen())
        left = [n for n in os.listdir(self.data.store) if not n.startswith(".lock-")]
        self.assertEqual(left, [], "the install's working directory is removed")


# A tool that prints the result event in $FAKE_RESULT and succeeds.
FAKE_TOOL = """#!%s
import os, sys
print('{"progress":1.0}')
print(os.environ["FAKE_RESULT"])
""" % sys.executable


def timed_words(text, start=0.5):
    """Words 0.25 s long, 0.05 s apart; a "|" stands for a pause of 1 s."""
    words, t = [], start
    for w in text.split():
        if w == "|":
            t += 1.0
            continue
        words.append({"w": w, "s": round(t, 3), "e": round(t + 0.25, 3)})
        t += 0.3
    return words


def parse_cues(text, kind):
    """(start, end, lines) of each cue of an SRT or WebVTT file."""
    blocks = [b for b in text.split("\n\n") if b.strip()]
    if kind == "vtt":
        assert blocks[0] == "WEBVTT", blocks[0]
        blocks = blocks[1:]
    cues = []
    for block in blocks:
        lines = block.strip("\n").split("\n")
        if kind == "srt":
            assert lines[0] == str(len(cues) + 1), block
            lines = lines[1:]
        start, _, end = lines[0].partition(" --> ")
        seconds = [sum(float(p) * m for p, m in zip(t.replace(",", ".").split(":"), (3600, 60, 1)))
                   for t in (start, end)]
        cues.append((seconds[0], seconds[1], lines[1:]))
    return cues


@unittest.skipUnless(shutil.which("ffmpeg"), "needs ffmpeg")
class Subtitles(unittest.TestCase):
    PARAGRAPH = ("Hello, and welcome to the show. Today we talk about subtitles, the lines of "
                 "text that follow the speech of a film, timed to its words; a good cue is "
                 "short, balanced and easy to read. | Yes. No. | "
                 "Supercalifragilisticexpialidocious words are long, but they still fit.")
    CASES = [
        # locale, words, the cues' lines
        ("en-US", timed_words(PARAGRAPH), [
            ["Hello, and welcome to the show."],  # a sentence ends the cue
            ["Today we talk about subtitles, the lines",
             "of text that follow the speech of a film,"],
            ["timed to its words; a good cue is", "short, balanced and easy to read."],
            ["Yes. No."],  # pauses either side; too short to end after "Yes."
            ["Supercalifragilisticexpialidocious", "words are long, but they still fit."],
        ]),
        # Past 7 s a cue ends, at the last clause that leaves it half full.
        ("en-GB", timed_words(" ".join(str(n) + ("," if n == 15 else "") for n in range(1, 31))), [
            ["1 2 3 4 5 6 7 8 9 10 11 12 13 14 15,"],
            ["16 17 18 19 20 21 22", "23 24 25 26 27 28 29 30"],
        ]),
        # Words of a language written without spaces are joined as they are.
        ("zh-CN", timed_words("\u4f60 \u597d \u3002 | \u8c22 \u8c22"), [
            ["\u4f60\u597d\u3002"], ["\u8c22\u8c22"]]),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="clipwright-subtitles-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tool = os.path.join(self.dir, "fake-tool")
        with open(self.tool, "w") as f:
            f.write(FAKE_TOOL)
        os.chmod(self.tool, 0o755)

    def subtitles(self, kind, locale, words):
        env = dict(os.environ, FAKE_RESULT=json.dumps({"locale": locale, "words": words}))
        host = subprocess.run([sys.executable, EXAMPLE, "--tool", self.tool, "--" + kind,
                               "clip.wav", locale], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=TIMEOUT)
        self.assertEqual(host.returncode, 0, host.stderr)
        self.assertEqual(host.stderr, b"")
        return host.stdout.decode("utf-8")

    def test_cues_break_at_pauses_and_punctuation_and_fit_two_lines(self):
        for kind in ("srt", "vtt"):
            for locale, words, expected in self.CASES:
                with self.subTest(kind=kind, locale=locale):
                    cues = parse_cues(self.subtitles(kind, locale, words), kind)
                    self.assertEqual([c[2] for c in cues], expected)
                    # Each cue from its first word's start to its last word's end.
                    first = 0
                    for start, end, lines in cues:
                        self.assertTrue(all(len(line) <= 42 for line in lines), lines)
                        count = len("".join(lines).replace(" ", "")) if locale == "zh-CN" else \
                            len(" ".join(lines).split())
                        self.assertAlmostEqual(start, words[first]["s"], places=3)
                        self.assertAlmostEqual(end, words[first + count - 1]["e"], places=3)
                        first += count
                    self.assertEqual(first, len(words))

    def test_ffmpeg_reads_every_cue(self):
        for kind in ("srt", "vtt"):
            for locale, words, expected in self.CASES:
                with self.subTest(kind=kind, locale=locale):
                    path = os.path.join(self.dir, "out." + kind)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(self.subtitles(kind, locale, words))
                    read = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path,
                                           "-c:s", "srt", "-f", "srt", "-"],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=TIMEOUT)
                    self.assertEqual(read.returncode, 0, read.stderr)
                    self.assertEqual(read.stderr, b"")
                    cues = parse_cues(read.stdout.decode("utf-8").replace("\r\n", "\n"), "srt")
                    self.assertEqual([c[2] for c in cues], expected)


if __name__ == "__main__":
    unittest.main()
