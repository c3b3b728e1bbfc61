#!/usr/bin/env python3
"""Writes golden/<clip>.json: what the reference implementation (Hugging Face
transformers, float32 on CPU) computes for each fixture clip in clips/, for
our C++ front end, network, decoding and word alignment to be checked against.

Usage: python3 whisper/testdata/make_golden.py <model dir> [<model name>]
  <model dir>: a folder with openai/whisper-tiny's files (config.json,
  generation_config.json, model.safetensors, tokenizer files,
  preprocessor_config.json), e.g. /work/models/whisper-tiny.

Needs (not in CI; only to remake the files):
  Debian bookworm: python3-torch 1.13.1+dfsg-4, python3-numpy 1.24.2
  a venv over them: /usr/bin/python3 -m venv --system-site-packages /work/venv-ref
  /work/venv-ref/bin/pip install transformers==4.46.3 numpy==1.24.2
    (brings tokenizers 0.20.3, safetensors 0.8.0, huggingface-hub 0.36.2,
    regex, tqdm, pyyaml, filelock, packaging, fsspec)
  run as: /work/venv-ref/bin/python whisper/testdata/make_golden.py /work/models/whisper-tiny

The clips are made by make_clips.sh beside this file. The samples are read as
int16 / 32768.0 (float32), as ffmpeg's s16 to f32 conversion gives them.
"""

import json
import math
import zlib
import os
import sys
import wave

import numpy as np
import torch
import transformers
from transformers import (
    WhisperFeatureExtractor,
    WhisperForConditionalGeneration,
    WhisperProcessor,
    WhisperTokenizer,
    pipeline,
)

HERE = os.path.dirname(os.path.abspath(__file__))

# clip file, language code (the model's "<|xx|>"), what is said (None: nothing)
CLIPS = [
    ("en_librivox_0870.wav", "en",
     "and mister john dashwood had then leisure to consider how much there might "
     "be prudently in his power to do for them"),
    ("de_espeak.wav", "de", "Guten Morgen. Das Wetter ist heute schön, wir gehen in den Park."),
    ("silence_2s.wav", "en", None),
    ("white_noise_1s.wav", "en", None),
    ("pink_noise_1s.wav", "en", None),
    ("tone_440hz_1s.wav", "en", None),
]

# Sampled log-mel frames: every 20th frame while there is audio (and 20 past
# it), every 250th frame of the zero padding after, frames 1 and 2, and the
# last frame.
def mel_frame_indices(num_frames):
    speech_end = min(3000, num_frames + 20)
    indices = set(range(0, speech_end, 20))
    indices.update(range(0, 3000, 250))
    indices.update([1, 2, 2999])
    return sorted(indices)


# Sampled encoder rows (of 1500, one per 20 ms): the first, three inside the
# audio, one just after it, the last.
def encoder_row_indices(num_frames):
    audio_rows = num_frames // 2
    rows = {0, audio_rows // 4, audio_rows // 2, (3 * audio_rows) // 4,
            min(1499, audio_rows + 5), 1499}
    return sorted(rows)


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        data = w.readframes(w.getnframes())
    return (np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0).astype(np.float32)


def f(x, digits=6):
    """A float rounded for the file (JSON numbers)."""
    x = float(x)
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    return round(x, digits)


def alignment_matrix(model, gen, num_frames):
    """The matrix the reference's token times are aligned on, rebuilt from the
    same cross-attention with the reference's own filter, for checking each
    step: rows = decoder positions, columns = the first num_frames // 2
    encoder positions. Checked against the reference's times below."""
    from transformers.models.whisper.generation_whisper import _dynamic_time_warping, _median_filter

    layers = model.config.decoder_layers
    cross = [torch.cat([step[i] for step in gen["cross_attentions"]], dim=2) for i in range(layers)]
    heads = model.generation_config.alignment_heads
    weights = torch.stack([cross[l][0, h] for l, h in heads])  # (heads, rows, frames)
    weights = weights[..., : num_frames // 2]
    raw_mean = weights.mean(dim=0)
    std = torch.std(weights, dim=-2, keepdim=True, unbiased=False)
    mean = torch.mean(weights, dim=-2, keepdim=True)
    normed = (weights - mean) / std
    filtered = _median_filter(normed.unsqueeze(0), model.config.median_filter_width)[0]
    matrix = filtered.mean(dim=0)
    text_idx, time_idx = _dynamic_time_warping(-matrix.double().numpy())
    jumps = np.pad(np.diff(text_idx), (1, 0), constant_values=1).astype(bool)
    jump_times = (time_idx[jumps] * 0.02).tolist()
    reference = gen["token_timestamps"][0].tolist()[1:]
    assert np.allclose(jump_times, reference, atol=1e-6), (jump_times, reference)
    return {
        "heads": [list(h) for h in heads],
        "median_filter_width": model.config.median_filter_width,
        "rows": int(matrix.shape[0]),
        "columns": int(matrix.shape[1]),
        "note": "rows: decoder positions 0 .. len(sequence) - 2 (prompt included); columns: encoder "
                "positions 0 .. num_frames // 2 - 1; M = mean over heads of median-filtered, "
                "row-normalised attention probabilities",
        "raw_row_argmax": [int(v) for v in raw_mean.argmax(dim=-1).tolist()],
        "raw_row_max": [f(v) for v in raw_mean.max(dim=-1).values.tolist()],
        "row_argmax": [int(v) for v in matrix.argmax(dim=-1).tolist()],
        "row_max": [f(v) for v in matrix.max(dim=-1).values.tolist()],
        "row_mean": [f(v) for v in matrix.mean(dim=-1).tolist()],
        "jump_columns": [int(round(t / 0.02)) for t in jump_times],
    }


def golden_for_clip(model, processor, asr, clip, lang, reference_text):
    with_values = reference_text is not None  # the quiet clips get statistics only
    tokenizer = processor.tokenizer
    audio = read_wav(os.path.join(HERE, "clips", clip))
    num_samples = len(audio)
    num_frames = num_samples // 160  # what the feature extractor reports as num_frames

    feats = processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt")
    mel = feats.input_features  # (1, 80, 3000) float32
    mel_np = mel[0].numpy()

    sot = tokenizer.convert_tokens_to_ids("<|startoftranscript|>")
    lang_id = tokenizer.convert_tokens_to_ids(f"<|{lang}|>")
    transcribe = tokenizer.convert_tokens_to_ids("<|transcribe|>")
    nocaptions = tokenizer.convert_tokens_to_ids("<|nocaptions|>")
    eot = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    prompt = [sot, lang_id, transcribe]

    with torch.no_grad():
        enc = model.model.encoder(mel).last_hidden_state  # (1, 1500, 384)
        out = model(encoder_outputs=(enc,), decoder_input_ids=torch.tensor([prompt]))
    logits = out.logits[0].float()  # (3, vocab), raw: no token suppressed
    enc_np = enc[0].numpy()

    last = logits[-1]
    top = torch.topk(last, 20)
    first = logits[0]
    no_speech_prob = torch.softmax(first, dim=-1)[nocaptions].item()

    # Greedy decoding with timestamps, the language forced, no fallback.
    with torch.no_grad():
        gen = model.generate(
            mel,
            language=lang,
            task="transcribe",
            return_timestamps=True,
            return_token_timestamps=True,
            num_frames=[num_frames],
            num_beams=1,
            do_sample=False,
            temperature=0.0,
            return_dict_in_generate=True,
            output_scores=True,
            output_attentions=True,
        )
    sequence = gen["sequences"][0].tolist()
    token_times = gen["token_timestamps"][0].tolist()
    assert sequence[:3] == prompt, sequence[:3]
    assert len(token_times) == len(sequence), (len(token_times), len(sequence))
    generated = sequence[3:]

    # Raw log-probabilities of each generated token (the decoder run over the
    # whole sequence at once; log-softmax over the full vocabulary, no token
    # suppressed), and the generation's processed ones (after the suppressed
    # tokens and the timestamp rules; -inf where a rule forbade the token).
    with torch.no_grad():
        full = model(encoder_outputs=(enc,), decoder_input_ids=torch.tensor([sequence[:-1]]))
    raw_logprobs = torch.log_softmax(full.logits[0].float(), dim=-1)
    token_rows = []
    for i, tok in enumerate(generated):
        pos = 2 + i  # the position whose output predicts this token
        processed = torch.log_softmax(gen["scores"][i][0].float(), dim=-1)[tok].item()
        ts = token_times[3 + i]
        te = token_times[3 + i + 1] if 3 + i + 1 < len(token_times) else None
        token_rows.append({
            "id": tok,
            "text": tokenizer.decode([tok], decode_with_timestamps=True),
            "raw_logit": f(full.logits[0, pos, tok].item()),
            "raw_logsumexp": f(torch.logsumexp(full.logits[0, pos].float(), dim=-1).item()),
            "raw_logprob": f(raw_logprobs[pos, tok].item()),
            "raw_argmax": int(raw_logprobs[pos].argmax().item()),
            "processed_logprob": f(processed),
            "start": f(ts, 4),
            "end": None if te is None else f(te, 4),
        })

    alignment = alignment_matrix(model, gen, num_frames)

    text = tokenizer.decode(generated, skip_special_tokens=True)
    text_ts = tokenizer.decode(generated, decode_with_timestamps=True)

    # The fallback's measures. openai-whisper: the mean of the processed
    # log-probabilities of the generated tokens, <|endoftext|> included;
    # zlib on the UTF-8 text. transformers: the same sum without the
    # <|endoftext|> term, still divided by the count with it; zlib on the
    # token ids as 2-byte little-endian integers.
    processed = [row["processed_logprob"] for row in token_rows]
    avg_openai = sum(processed) / len(processed)
    avg_transformers = sum(lp for lp, t in zip(processed, generated) if t != eot) / (
        sum(1 for t in generated if t != eot) + 1)
    text_bytes = text.encode("utf-8")
    ratio_text = len(text_bytes) / len(zlib.compress(text_bytes)) if text_bytes else 0.0
    id_width = int(math.log2(model.config.vocab_size) / 8) + 1
    token_bytes = b"".join(t.to_bytes(id_width, "little") for t in generated)
    ratio_tokens = len(token_bytes) / len(zlib.compress(token_bytes))

    # Word times of this decoding, as the ASR pipeline makes them for
    # return_timestamps="word": the token times above (cross-attention of the
    # alignment heads over the timestamped sequence, DTW) grouped into words
    # by the tokenizer's own pipeline post-processing.
    _, optional = tokenizer._decode_asr(
        [{"tokens": gen["sequences"], "token_timestamps": gen["token_timestamps"]}],
        return_timestamps="word", return_language=False, time_precision=0.02)
    words = [{"text": c["text"], "start": c["timestamp"][0], "end": c["timestamp"][1]}
             for c in optional.get("chunks", [])]

    # The ASR pipeline's own return_timestamps="word" run, for comparison: in
    # this transformers version it decodes WITHOUT timestamp tokens
    # (<|notimestamps|> forced), so its tokens differ from the greedy ones.
    piped_kwargs = {"language": lang, "task": "transcribe", "num_beams": 1, "do_sample": False,
                    "temperature": 0.0}
    piped_tokens = []
    real_generate = model.generate

    def spy(*args, **kwargs):
        result = real_generate(*args, **kwargs)
        piped_tokens.extend(result["sequences"][0].tolist())
        return result

    model.generate = spy
    try:
        piped = asr({"raw": audio.copy(), "sampling_rate": 16000}, return_timestamps="word",
                    generate_kwargs=piped_kwargs)
    finally:
        model.generate = real_generate
    piped_words = [{"text": c["text"], "start": c["timestamp"][0], "end": c["timestamp"][1]}
                   for c in piped.get("chunks", [])]

    lse_last = torch.logsumexp(last, dim=-1).item()
    return {
        "clip": f"clips/{clip}",
        "reference": f"transformers {transformers.__version__}, torch {torch.__version__}, "
                     f"numpy {np.__version__}, float32, CPU",
        "language": lang,
        "said": reference_text,
        "samples": num_samples,
        "sample_scale": "int16 / 32768.0",
        "num_frames": num_frames,
        "mel": {
            "bins": 80,
            "frames": 3000,
            "layout": "values[k][bin] is bin `bin` of frame frame_indices[k]",
            "frame_indices": mel_frame_indices(num_frames) if with_values else [],
            "values": [[f(mel_np[b, t], 5) for b in range(80)] for t in mel_frame_indices(num_frames)]
            if with_values else [],
            "min": f(mel_np.min()),
            "max": f(mel_np.max()),
            "mean": f(mel_np.astype(np.float64).mean()),
            "frame_mean": [f(v, 5) for v in mel_np.astype(np.float64).mean(axis=0)][::10],
            "frame_mean_indices": "every 10th frame: 0, 10, ..., 2990 (mean over the 80 bins)",
        },
        "encoder": {
            "rows": 1500,
            "dims": 384,
            "layout": "values[k][d] is dimension d of row row_indices[k] (last_hidden_state, after the final layer norm)",
            "row_indices": encoder_row_indices(num_frames) if with_values else [],
            "values": [[f(enc_np[r, d], 5) for d in range(384)] for r in encoder_row_indices(num_frames)]
            if with_values else [],
            "row_stats_indices": "every 10th row: 0, 10, ..., 1490",
            "row_mean": [f(v) for v in enc_np.astype(np.float64).mean(axis=1)][::10],
            "row_abs_mean": [f(v) for v in np.abs(enc_np.astype(np.float64)).mean(axis=1)][::10],
            "mean": f(enc_np.astype(np.float64).mean()),
            "abs_mean": f(np.abs(enc_np.astype(np.float64)).mean()),
        },
        "prompt_logits": {
            "prompt": prompt,
            "position": 2,
            "note": "raw logits (no suppression) at the last prompt position, which predicts the first generated token",
            "top": [[int(i), f(v)] for v, i in zip(top.values.tolist(), top.indices.tolist())],
            "logsumexp": f(lse_last),
        },
        "no_speech": {
            "token": nocaptions,
            "position": 0,
            "prob": f(no_speech_prob, 8),
            "logit": f(first[nocaptions].item()),
            "logsumexp": f(torch.logsumexp(first, dim=-1).item()),
            "how": "softmax over the full vocabulary of the raw logits at position 0 (the output for "
                   "<|startoftranscript|>) of the decoder run on [sot, lang, transcribe], taken at <|nocaptions|>",
        },
        "greedy": {
            "prompt": prompt,
            "tokens": generated,
            "eot": eot,
            "text": text,
            "text_with_timestamps": text_ts,
            "token_rows": token_rows,
            "avg_logprob_openai": f(avg_openai),
            "avg_logprob_transformers": f(avg_transformers),
            "compression_ratio_text": f(ratio_text),
            "compression_ratio_tokens": f(ratio_tokens),
            "openai_rule_drops_it": bool(no_speech_prob > 0.6 and avg_openai < -1.0),
        },
        "words": words,
        "alignment": alignment,
        "pipeline_word_mode": {
            "note": "the ASR pipeline called with return_timestamps='word': decodes with <|notimestamps|>",
            "tokens": piped_tokens,
            "text": piped["text"],
            "words": piped_words,
        },
    }


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    model_dir = sys.argv[1]
    torch.manual_seed(0)
    torch.set_num_threads(max(1, min(6, os.cpu_count() or 1)))
    model = WhisperForConditionalGeneration.from_pretrained(model_dir, torch_dtype=torch.float32).eval()
    processor = WhisperProcessor.from_pretrained(model_dir)
    asr = pipeline("automatic-speech-recognition", model=model, tokenizer=processor.tokenizer,
                   feature_extractor=processor.feature_extractor, device="cpu")
    name = os.path.basename(os.path.normpath(model_dir))
    out_dir = os.path.join(HERE, "golden")
    os.makedirs(out_dir, exist_ok=True)
    only = set(sys.argv[2:])
    for clip, lang, said in CLIPS:
        if only and clip not in only:
            continue
        g = golden_for_clip(model, processor, asr, clip, lang, said)
        g["model"] = name
        path = os.path.join(out_dir, clip[:-4] + ".json")
        with open(path, "w", encoding="utf-8") as fh:
            json.dump(g, fh, ensure_ascii=False, separators=(",", ":"))
            fh.write("\n")
        print(f"{path}: {g['greedy']['text']!r} no_speech={g['no_speech']['prob']:.4f} "
              f"words={[(w['text'], w['start'], w['end']) for w in g['words']]}")


if __name__ == "__main__":
    main()
