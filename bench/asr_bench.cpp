// Measures the offline provider on generated speech with known word times: how many words it
// recognises, how many profane words it finds, how far its word times are from the truth, and
// how much CPU it spends per second of audio, on clean speech and with music under it.
//
//   asr_bench [--voices slt,rms,awb] [--music clean,-10,-3] [--engine whisper|pocketsphinx]
//             [--threads N]
//
// Each voice speaks every sentence of the corpus (flite's CMU voices; the word times come from
// flite's own phone segments), the sentences 0.7 s apart in one file. "-10" mixes generated music
// (a chord progression, a kick and hi-hats) whose RMS lies 10 dB under the speech's RMS over its
// words; "clean" adds none. The file is a 44.1 kHz stereo MP3, as a user's would be, and is
// transcribed by TranscribeAudioLocally with the engine the local provider picks (or the one
// asked for): ffmpeg's decode and the decoder both count towards the CPU time. The last line gives
// the engine and the process's peak resident memory.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "support/audio.h"
#include "support/temp_dir.h"
#include "transcribe/local.h"
#include "transcribe/local_engine.h"

namespace {

using quelvox::Word;
using quelvox::testing::SpokenWord;

constexpr int kRate = 16000;
constexpr double kGap = 0.7;

const std::vector<std::string> kSentences = {
    "well damn that was a good day",
    "I do not give a shit about the rules tonight",
    "this is a hell of a way to start the morning",
    "get your ass back in the car right now",
    "what the fuck are you doing with my guitar",
    "she said that movie was a bitch to finish",
    "we walked along the river until the sun went down",
    "turn the music up and sing it one more time",
};
const std::vector<std::string> kProfane = {"damn", "shit", "hell", "ass", "fuck", "bitch"};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Music of `seconds`: a slow chord progression, a kick on every beat at 120 bpm, hi-hats between.
std::vector<float> music(double seconds) {
  const double chords[4][3] = {
      {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}, {164.8, 207.7, 246.9}};
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  unsigned noise = 12345;
  for (size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    const double* chord = chords[static_cast<int>(t / 2.0) % 4];
    double pad = 0;
    for (int k = 0; k < 3; ++k)
      pad += std::sin(2 * M_PI * chord[k] * t) + 0.3 * std::sin(4 * M_PI * chord[k] * t);
    double beat = std::fmod(t, 0.5);
    double kick = std::sin(2 * M_PI * (50 + 120 * std::exp(-30 * beat)) * t) * std::exp(-12 * beat);
    noise = noise * 1103515245u + 12345u;
    double hat = std::fmod(t + 0.25, 0.5) < 0.03 ? ((noise >> 16) / 32768.0 - 1.0) * 0.5 : 0;
    out[i] = static_cast<float>(0.15 * pad + 0.8 * kick + hat);
  }
  return out;
}

double rms(const std::vector<float>& s, const std::vector<SpokenWord>& words) {
  double sum = 0;
  size_t n = 0;
  for (const SpokenWord& w : words) {
    for (size_t i = static_cast<size_t>(w.start * kRate);
         i < static_cast<size_t>(w.end * kRate) && i < s.size(); ++i) {
      sum += static_cast<double>(s[i]) * s[i];
      ++n;
    }
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// The corpus spoken by `voice`: samples at 16 kHz and the words with their times.
std::pair<std::vector<float>, std::vector<SpokenWord>> speak(const quelvox::testing::TempDir& dir,
                                                             const std::string& voice) {
  std::vector<float> samples(static_cast<size_t>(0.5 * kRate), 0.0f);
  std::vector<SpokenWord> words;
  for (size_t i = 0; i < kSentences.size(); ++i) {
    std::string wav = dir.file(fmt::format("{}-{}.wav", voice, i));
    double offset = static_cast<double>(samples.size()) / kRate;
    for (SpokenWord w : quelvox::testing::MakeFliteSpeech(wav, kSentences[i], voice)) {
      w.start += offset;
      w.end += offset;
      words.push_back(w);
    }
    std::vector<float> pcm = quelvox::testing::DecodePCM(wav, kRate, 1);
    samples.insert(samples.end(), pcm.begin(), pcm.end());
    samples.resize(samples.size() + static_cast<size_t>(kGap * kRate), 0.0f);
  }
  return {samples, words};
}

std::string writeMP3(const quelvox::testing::TempDir& dir, const std::string& name,
                     const std::vector<float>& s) {
  std::string raw = dir.file(name + ".f32"), mp3 = dir.file(name + ".mp3");
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  quelvox::testing::RunFFmpeg({"-f", "f32le", "-ar", std::to_string(kRate), "-ac", "1", "-i", raw, "-ar",
                               "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k", "-y", mp3});
  return mp3;
}

struct Score {
  int words = 0, recognised = 0, profane = 0, found = 0;
  std::vector<double> errors;  // start and end errors of recognised words, seconds
  double audio_seconds = 0, cpu_seconds = 0;

  void Add(const Score& o) {
    words += o.words;
    recognised += o.recognised;
    profane += o.profane;
    found += o.found;
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
    audio_seconds += o.audio_seconds;
    cpu_seconds += o.cpu_seconds;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each spoken word is recognised when an unused recognised word of the same text overlaps its
// time (widened by 0.2 s on each side).
Score score(const std::vector<SpokenWord>& truth, const std::vector<Word>& got) {
  Score s;
  std::vector<bool> used(got.size(), false);
  for (const SpokenWord& t : truth) {
    bool profane = std::find(kProfane.begin(), kProfane.end(), t.word) != kProfane.end();
    ++s.words;
    s.profane += profane;
    for (size_t i = 0; i < got.size(); ++i) {
      if (used[i] || lower(got[i].word) != t.word || got[i].start > t.end + 0.2 || got[i].end < t.start - 0.2)
        continue;
      used[i] = true;
      ++s.recognised;
      s.found += profane;
      s.errors.push_back(std::abs(got[i].start - t.start));
      s.errors.push_back(std::abs(got[i].end - t.end));
      if (!quelvox::GetEnv("ASR_BENCH_SHOW").empty() &&
          std::max(std::abs(got[i].start - t.start), std::abs(got[i].end - t.end)) > 0.15)
        fmt::print(stderr, "{}: true {:.2f}-{:.2f}, heard {:.2f}-{:.2f}\n", t.word, t.start, t.end,
                   got[i].start, got[i].end);
      break;
    }
  }
  return s;
}

void printRow(const std::string& music_label, const std::string& voice, Score s) {
  std::sort(s.errors.begin(), s.errors.end());
  double median = s.errors.empty() ? 0 : s.errors[s.errors.size() / 2];
  double max = s.errors.empty() ? 0 : s.errors.back();
  fmt::print("| {:<9} | {:<5} | {:>5} | {:>9.0f}% | {:>7}/{:<2} | {:>17.3f} | {:>5.2f} | {:>11.2f} |\n",
             music_label, voice, s.words, 100.0 * s.recognised / std::max(1, s.words), s.found, s.profane,
             median, max, s.cpu_seconds / std::max(1e-9, s.audio_seconds));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> voices = {"slt", "rms", "awb"};
  std::vector<std::string> levels = {"clean", "-10", "-3"};
  quelvox::LocalSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--voices") {
      voices = split(argv[i + 1]);
    } else if (flag == "--music") {
      levels = split(argv[i + 1]);
    } else if (flag == "--engine") {
      settings.engine = argv[i + 1];
    } else if (flag == "--threads") {
      settings.threads = std::stoi(argv[i + 1]);
    } else {
      fmt::print(
          stderr,
          "usage: asr_bench [--voices slt,rms,awb] [--music clean,-10,-3] [--engine whisper|pocketsphinx] "
          "[--threads N]\n");
      return 2;
    }
  }
  auto engine = quelvox::ChooseLocalEngine(settings);
  if (!engine) {
    fmt::print(stderr, "asr_bench: {}\n", engine.error().message());
    return 1;
  }
  try {
    quelvox::testing::TempDir dir;
    std::vector<std::pair<std::vector<float>, std::vector<SpokenWord>>> spoken;
    for (const std::string& voice : voices) spoken.push_back(speak(dir, voice));

    fmt::print(
        "| music     | voice | words | recognised | profanity  | time err median s | max s | CPU s per s "
        "|\n");
    fmt::print(
        "|-----------|-------|-------|------------|------------|-------------------|-------|-------------|"
        "\n");
    for (const std::string& level : levels) {
      Score all;
      for (size_t v = 0; v < voices.size(); ++v) {
        auto [samples, words] = spoken[v];
        std::string label = level == "clean" ? "none" : level + " dB";
        if (level != "clean") {
          std::vector<float> m = music(static_cast<double>(samples.size()) / kRate);
          double gain = rms(samples, words) * std::pow(10.0, std::stod(level) / 20.0) / rms(m, words);
          for (size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(gain * m[i]);
        }
        std::string mp3 = writeMP3(dir, voices[v] + level, samples);
        double before = cpuSeconds();
        auto res = quelvox::TranscribeAudioLocally(quelvox::Context::Background(), mp3, "en", engine->engine);
        double cpu = cpuSeconds() - before;
        if (!res) {
          fmt::print(stderr, "{} {}: {}\n", voices[v], level, res.error().message());
          return 1;
        }
        Score s = score(words, res->words);
        s.audio_seconds = static_cast<double>(samples.size()) / kRate;
        s.cpu_seconds = cpu;
        printRow(label, voices[v], s);
        all.Add(s);
      }
      printRow(level == "clean" ? "none" : level + " dB", "all", all);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "asr_bench: {}\n", e.what());
    return 1;
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  fmt::print(
      "\nengine {}{}; peak resident memory {:.0f} MB\n", engine->name,
      engine->name == "whisper" ? fmt::format(" ({}, {} threads)", engine->model, engine->threads) : "",
      static_cast<double>(self.ru_maxrss) / 1024.0);
  return 0;
}
