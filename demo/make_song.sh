#!/usr/bin/env bash
# Makes a short demo song: two lines spoken by flite's CMU voices (a natural voice, which offline
# recognition hears well) over a simple beat, with two profane words, and the list of the words
# to clean.
#   demo/make_song.sh <output dir>
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rate=44100
flite -voice slt -t "well damn, this beat is so good and I love the sound of it." -o "$work/line1.wav"
flite -voice rms -t "nobody gives a shit about the rules tonight, so turn it up." -o "$work/line2.wav"

# The lines half a second apart, then a kick on every beat at 120 bpm and a soft bass tone about
# 20 dB under the voice.
ffmpeg -v error -y -i "$work/line1.wav" -f lavfi -t 0.5 -i "anullsrc=r=16000:cl=mono" -i "$work/line2.wav" \
  -filter_complex "[0:a][1:a][2:a]concat=n=3:v=0:a=1,adelay=500:all=1,apad=pad_dur=0.8,aresample=$rate[voice]" \
  -map "[voice]" "$work/voice.wav"
total=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/voice.wav")
beat="aevalsrc=exprs='0.08*sin(2*PI*(50+120*exp(-30*mod(t,0.5)))*t)*exp(-12*mod(t,0.5))+0.015*sin(2*PI*110*t)':s=$rate:d=$total"
ffmpeg -v error -y -i "$work/voice.wav" -filter_complex \
  "${beat}[beat];[0:a][beat]amix=inputs=2:normalize=0,pan=stereo|c0=c0|c1=c0,volume=0.9[out]" \
  -map "[out]" -c:a libmp3lame -b:a 192k "$out/demo-song.mp3"
printf 'damn\nshit\n' > "$out/badwords.txt"
