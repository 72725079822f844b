#!/usr/bin/env bash
# Makes a short demo song: spoken words (espeak-ng) over a simple beat, plus the transcript that
# matches it word for word, so that quelvox can clean it without any speech-to-text service.
#   demo/make_song.sh <output dir>
set -euo pipefail
out=${1:?output directory}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

words=(well damn this beat is so good and nobody gives a shit about the rules tonight)
rate=44100
t=0.5   # the first word starts half a second in
inputs=()
filters=""
json=""
i=0
for w in "${words[@]}"; do
  espeak-ng -s 150 -w "$work/w$i.wav" "$w"
  # espeak pads each word with silence; trim it so the timings are tight.
  ffmpeg -v error -y -i "$work/w$i.wav" -af "silenceremove=start_periods=1:start_threshold=-45dB,areverse,silenceremove=start_periods=1:start_threshold=-45dB,areverse,aresample=$rate" "$work/t$i.wav"
  d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/t$i.wav")
  end=$(awk -v a="$t" -v b="$d" 'BEGIN{printf "%.3f", a+b}')
  ms=$(awk -v a="$t" 'BEGIN{printf "%d", a*1000}')
  inputs+=(-i "$work/t$i.wav")
  filters+="[$i:a]adelay=${ms}:all=1[d$i];"
  [ -n "$json" ] && json+=","
  json+="{\"word\":\"$w\",\"start\":$t,\"end\":$end,\"confidence\":0.95}"
  t=$(awk -v a="$end" 'BEGIN{printf "%.3f", a+0.12}')
  i=$((i+1))
done
total=$(awk -v a="$t" 'BEGIN{printf "%.3f", a+0.8}')

mix=""
for ((k=0; k<i; k++)); do mix+="[d$k]"; done
# A kick on every beat at 120 bpm and a soft bass tone under the voice.
beat="aevalsrc=exprs='0.6*sin(2*PI*(50+120*exp(-30*mod(t,0.5)))*t)*exp(-12*mod(t,0.5))+0.08*sin(2*PI*110*t)':s=$rate:d=$total"
ffmpeg -v error -y "${inputs[@]}" -filter_complex \
  "${filters}${mix}amix=inputs=$i:normalize=0,apad=whole_dur=$total[voice];${beat}[beat];[voice][beat]amix=inputs=2:normalize=0,pan=stereo|c0=c0|c1=c0,volume=0.8[out]" \
  -map "[out]" -c:a libmp3lame -b:a 192k "$out/demo-song.mp3"
printf '{"provider":"demo","words":[%s]}\n' "$json" > "$out/demo-song.transcript.json"
printf 'damn\nshit\n' > "$out/badwords.txt"
