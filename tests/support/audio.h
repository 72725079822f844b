#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelvox::testing {

// Audio fixtures made and measured with the real ffmpeg, ffprobe and espeak-ng (found in PATH,
// else /usr/bin, /usr/local/bin). Every helper throws std::runtime_error carrying the tool's
// error output when a tool fails, which fails the calling test with that message.
//
// Output files are encoded as their extension says: ".wav" 16-bit PCM, ".mp3" LAME, ".flac",
// ".opus" Opus, ".ogg" Vorbis (RunFFmpeg gives full control).

// Runs ffmpeg with "-hide_banner -nostdin -loglevel error" and then `args`; returns its standard
// error. For fixtures the helpers below do not cover (mixing, concatenation, video).
std::string RunFFmpeg(const std::vector<std::string>& args);

// A sine tone: amplitude is the peak (1.0 = full scale), the same in every channel.
void MakeSine(const std::string& path, double seconds, double freq = 440, int sample_rate = 44100,
              int channels = 2, double amplitude = 0.5);
// Digital silence.
void MakeSilence(const std::string& path, double seconds, int sample_rate = 44100, int channels = 2);
// White noise of the given peak amplitude, the same seed every time.
void MakeNoise(const std::string& path, double seconds, double amplitude = 0.5, int sample_rate = 44100,
               int channels = 2);
// `text` spoken by espeak-ng (about 0.4 s per word). Keeps espeak's 22,050 Hz mono unless
// sample_rate / channels are given (non-zero).
void MakeSpeech(const std::string& path, const std::string& text, int sample_rate = 0, int channels = 0);

// A word of a flite fixture and the time its sounds take in the file.
struct SpokenWord {
  std::string word;  // lower case, punctuation dropped
  double start = 0;
  double end = 0;
};
// `text` spoken by flite's CMU voice `voice` ("slt", "rms", "awb", "kal16", ...) into the WAV file
// `path` (the voice's own rate, 16 kHz for the CMU voices, mono). Returns every word of `text`
// (split at blanks; spell numbers out) with the start and end of its sounds as flite placed them:
// flite's phone segments of the whole text, handed out in order by each word's phone count.
std::vector<SpokenWord> MakeFliteSpeech(const std::string& path, const std::string& text,
                                        const std::string& voice = "slt");

// The first audio stream of `path` decoded to 32-bit float samples at `sample_rate`, resampled
// and mixed to `channels` (interleaved when more than one).
std::vector<float> DecodePCM(const std::string& path, int sample_rate = 44100, int channels = 1);

// Root mean square of the frames from `from_s` to `to_s` seconds (clamped to the samples) of
// interleaved `samples`; 0 for an empty range.
double RMS(const std::vector<float>& samples, double from_s, double to_s, int sample_rate, int channels = 1);
// Power of the tone `freq` in mono `samples` from `from_s` to `to_s` seconds (Goertzel), normalised
// by the length, so that two ranges or two signals compare.
double TonePower(const std::vector<float>& samples, double from_s, double to_s, double freq,
                 int sample_rate = 44100);
// `rms` in dB relative to full scale (-inf for 0). A full-scale sine has about -3 dBFS.
double DBFS(double rms);

// The first audio stream as ffprobe describes it. bit_rate is the stream's, else the container's
// (0 when neither is known); duration is the container's in seconds (0 when unknown).
struct StreamInfo {
  std::string codec;  // "mp3", "opus", "flac", "pcm_s16le", ...
  int sample_rate = 0;
  int channels = 0;
  int64_t bit_rate = 0;
  double duration = 0;
};
StreamInfo ProbeStream(const std::string& path);

}  // namespace quelvox::testing
