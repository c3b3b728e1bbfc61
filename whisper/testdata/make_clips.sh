#!/usr/bin/env bash
# Makes the fixture clips in clips/ (16 kHz, mono, 16-bit PCM WAV). Run again
# only to remake them; make_golden.py reads the committed files. Needs sox,
# espeak-ng and pocketsphinx-testdata (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/clips"

# English: LibriVox "Sense and Sensibility", 7.1 s, from pocketsphinx-testdata;
# its reference transcript is in the same folder's "transcription" file:
# "and mister john dashwood had then leisure to consider how much there might
# be prudently in his power to do for them".
sox /usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav \
  -r 16000 -c 1 -b 16 en_librivox_0870.wav

# German: espeak-ng's voice (22050 Hz) resampled to 16 kHz. -R seeds sox's
# dither so the file comes out the same every time.
espeak-ng -v de -s 150 -w de_espeak.22k.wav "Guten Morgen. Das Wetter ist heute schön, wir gehen in den Park."
sox -R de_espeak.22k.wav -r 16000 -c 1 -b 16 de_espeak.wav
rm de_espeak.22k.wav

# Quiet clips: 2 s of digital silence; 1 s of white noise and of pink noise,
# peak 0.1 of full scale (-R seeds sox's noise generator: the same samples
# every time); 1 s of a 440 Hz sine at 0.3 of full scale.
sox -R -n -r 16000 -c 1 -b 16 silence_2s.wav trim 0 2
sox -R -n -r 16000 -c 1 -b 16 white_noise_1s.wav synth 1 whitenoise vol 0.1
sox -R -n -r 16000 -c 1 -b 16 pink_noise_1s.wav synth 1 pinknoise vol 0.1
sox -R -n -r 16000 -c 1 -b 16 tone_440hz_1s.wav synth 1 sine 440 vol 0.3
