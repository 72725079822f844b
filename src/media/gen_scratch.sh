#!/bin/sh
# Makes the built-in scratch sound, scratch.mp3, which the build embeds in the binary.
#
# The sound is synthetic: a "record" holding a three-partial tone is pushed back and forth four
# times a second (its position follows 1 - cos, so the pitch sweeps up and down with the hand's
# speed and falls silent at each turn), with a little grit (noise scaled by the same speed),
# band-limited to 150 Hz - 7 kHz and faded at both ends. 1.09 s, 48 kHz stereo, encoded by LAME
# at 128 kbit/s CBR without tags: 48 frames (the first the encoder's Info frame), 18,432 bytes.
#
# Run from anywhere: sh src/media/gen_scratch.sh. Writes scratch.mp3 beside this script. The output is deterministic for a given ffmpeg/LAME build.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mp3="$here/scratch.mp3"

pos='2*(1-cos(2*PI*4*t))/(2*PI*4)'
speed='abs(sin(2*PI*4*t))'
tone="(sin(2*PI*300*$pos)+0.6*sin(2*PI*650*$pos)+0.4*sin(2*PI*1200*$pos))/2"
expr="0.55*$speed*$tone+0.15*$speed*(2*random(0)-1)"

ffmpeg -hide_banner -loglevel error -nostdin \
  -f lavfi -i "aevalsrc=exprs='$expr':s=48000:d=1.09" \
  -af "highpass=f=150,lowpass=f=7000,afade=t=in:d=0.01,afade=t=out:st=1.06:d=0.03" \
  -ac 2 -c:a libmp3lame -b:a 128k -map_metadata -1 -id3v2_version 0 -write_id3v1 0 \
  -fflags +bitexact -flags:a +bitexact -y "$mp3"

