#!/usr/bin/env python3
"""Writes golden/reference_wer.txt: the word error rate of the reference
implementation (Hugging Face transformers, float32 on CPU) on the five
LibriVox clips of Debian's pocketsphinx-testdata, one Whisper model per
argument, for our own decoding's figures to be compared with.

Usage: python3 whisper/testdata/reference_wer.py <model dir>...
  e.g. /work/models/whisper-tiny /work/models/whisper-base /work/models/whisper-small
  (each folder holds the model's files from https://huggingface.co/openai/whisper-<size>).

Environment as for make_golden.py (transformers 4.46.3 over Debian's
python3-torch 1.13.1 and python3-numpy 1.24.2, in a --system-site-packages venv).

Decoding: greedy with timestamps, as make_golden.py (language "en", task
"transcribe", num_beams 1, temperature 0, no fallback), each clip alone in one
30 s window. Normalisation of both sides: lower case, "-" becomes a space,
every character other than a-z, 0-9 and space removed (so "Mr." becomes "mr",
which counts against "mister"); the second figure uses the reference's English
text normaliser (tokenizer.normalize: "mr" -> "mister", numbers spelled out
as digits ...) on both sides. WER = (substitutions + deletions + insertions) /
reference words, by word-level edit distance, summed over the five clips.

Also the file bench/run makes of the clips (the five in order, repeated 10
times: 247.3 s) decoded by the reference's long-form loop (30 s windows one
after another, each starting where the last complete segment ended; greedy,
no fallback, not conditioned on the previous text), one WER over the whole.
"""

import os
import re
import sys
import time
import wave

import numpy as np
import torch
import transformers
from transformers import WhisperForConditionalGeneration, WhisperProcessor

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = "/usr/share/pocketsphinx/test/data/librivox"
REPEATS = 10  # bench/run's 4-minute file: ceil(240 s / 24.73 s) repeats of the five clips


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def references():
    refs = {}
    with open(os.path.join(DATA, "transcription")) as fh:
        for line in fh:
            m = re.match(r"\s*<s>(.*)</s>\s*\((\S+)\)", line)
            if m:
                refs[m.group(2)] = m.group(1).strip()
    with open(os.path.join(DATA, "fileids")) as fh:
        ids = [line.strip() for line in fh if line.strip()]
    return [(i, refs[i]) for i in ids]


def plain(text):
    text = text.lower().replace("-", " ")
    text = re.sub(r"[^a-z0-9 ]", "", text)
    return text.split()


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    torch.set_num_threads(int(os.environ.get("THREADS", "2")))
    clips = references()
    lines = [
        "Word error rate of the reference (transformers %s, torch %s, float32, CPU) on the five"
        % (transformers.__version__, torch.__version__),
        "LibriVox clips of pocketsphinx-testdata (%s), greedy with timestamps, language en," % DATA,
        "each clip alone. Made by whisper/testdata/reference_wer.py; see its header for the",
        "normalisation. 'plain': lower case, no punctuation; 'normaliser': the reference's",
        "English text normaliser on both sides. PocketSphinx with Debian's model: 35 % (plain).",
        "The long file: the five clips repeated %d times, as bench/run makes it, decoded by the" % REPEATS,
        "reference's long-form loop (30 s windows in turn, greedy, no fallback).",
        "",
    ]
    summary = []
    for model_dir in sys.argv[1:]:
        name = os.path.basename(os.path.normpath(model_dir))
        model = WhisperForConditionalGeneration.from_pretrained(model_dir, torch_dtype=torch.float32).eval()
        processor = WhisperProcessor.from_pretrained(model_dir)
        tok = processor.tokenizer
        errors = words = errors_n = words_n = 0
        seconds = 0.0
        lines.append(f"== {name} ==")
        for clip_id, ref in clips:
            audio = read_wav(os.path.join(DATA, clip_id + ".wav"))
            feats = processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt")
            start = time.monotonic()
            with torch.no_grad():
                out = model.generate(feats.input_features, language="en", task="transcribe",
                                     return_timestamps=True, num_beams=1, do_sample=False,
                                     temperature=0.0)
            seconds += time.monotonic() - start
            hyp = tok.decode(out[0], skip_special_tokens=True).strip()
            r, h = plain(ref), plain(hyp)
            e = edit_distance(r, h)
            rn, hn = tok.normalize(ref).split(), tok.normalize(hyp).split()
            en = edit_distance(rn, hn)
            errors += e
            words += len(r)
            errors_n += en
            words_n += len(rn)
            lines.append(f"{clip_id}: {e}/{len(r)} plain, {en}/{len(rn)} normaliser")
            lines.append(f"  ref: {ref}")
            lines.append(f"  hyp: {hyp}")
        wer = 100.0 * errors / words
        wer_n = 100.0 * errors_n / words_n
        lines.append(f"{name}: WER {wer:.1f} % plain ({errors}/{words}), {wer_n:.1f} % normaliser "
                     f"({errors_n}/{words_n})")

        # The 4-minute file, long-form.
        long_audio = np.concatenate([read_wav(os.path.join(DATA, i + ".wav")) for i, _ in clips] * REPEATS)
        long_ref = " ".join(r for _, r in clips * REPEATS)
        feats = processor.feature_extractor(long_audio, sampling_rate=16000, return_tensors="pt",
                                            truncation=False, padding="longest",
                                            return_attention_mask=True)
        start = time.monotonic()
        with torch.no_grad():
            out = model.generate(feats.input_features, attention_mask=feats.attention_mask,
                                 language="en", task="transcribe", return_timestamps=True,
                                 num_beams=1, do_sample=False, temperature=0.0)
        long_seconds = time.monotonic() - start
        hyp = tok.decode(out[0], skip_special_tokens=True).strip()
        r, h = plain(long_ref), plain(hyp)
        e = edit_distance(r, h)
        rn, hn = tok.normalize(long_ref).split(), tok.normalize(hyp).split()
        en = edit_distance(rn, hn)
        lwer, lwer_n = 100.0 * e / len(r), 100.0 * en / len(rn)
        lines.append(f"{name}, {len(long_audio) / 16000:.1f} s file (long-form): WER {lwer:.1f} % plain "
                     f"({e}/{len(r)}), {lwer_n:.1f} % normaliser ({en}/{len(rn)})")
        lines.append(f"  hyp: {hyp}")
        lines.append("")
        summary.append(f"{name:14s} clips {wer:5.1f} % plain {wer_n:5.1f} % normaliser;  "
                       f"{len(long_audio) / 16000:.0f} s file {lwer:5.1f} % plain {lwer_n:5.1f} % normaliser")
        print(summary[-1], f"({seconds:.1f} s + {long_seconds:.1f} s of decoding)", flush=True)
    lines.append("summary:")
    lines.extend(summary)
    with open(os.path.join(HERE, "golden", "reference_wer.txt"), "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
