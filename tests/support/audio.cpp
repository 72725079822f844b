/*
 * Makes audio files for tests and measures audio by running ffmpeg, ffprobe, espeak-ng and flite
 * as child processes. Every tool goes through run, which throws on failure, so the helpers built
 * on it check no exit status. The tone, silence and noise makers describe a mono source as a
 * filter graph and copy it into the wanted channels. For measuring, DecodePCM turns a file into
 * interleaved float samples, which RMS and TonePower then take together with the same sample rate.
 */
#include "support/audio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace quelvox::testing {

namespace {

// Found anew on every call, so a test that points PATH elsewhere does not lose its fixtures.
std::string findTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/bin:/usr/local/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    // The last entry has no colon after it, so find gives npos and min turns that into the end of
    // the string.
    size_t end = std::min(dirs.find(':', pos), dirs.size());
    std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
    pos = end + 1;
    // Relative PATH entries are passed over, so the result does not depend on the current
    // directory.
    if (candidate[0] == '/' && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " not found");
}

struct Output {
  std::string out, err;
};

// Runs `tool` with `args`, its output going to temporary files; throws when it fails.
Output run(const std::string& tool, const std::vector<std::string>& args) {
  TempDir tmp;
  // With files instead of pipes the child can write any amount while the parent only waits; a full
  // pipe that nobody reads would block both.
  std::string out_path = tmp.file("out"), err_path = tmp.file("err");
  std::string exe = findTool(tool);
  std::vector<std::string> store = {exe};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of store, so store must be complete before this loop and outlive
  // the spawn.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(fmt::format("starting {}: {}", exe, std::strerror(rc)));
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would still be 0 and pass for
  // success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Read only after the child has ended, so the output is whole, and before the status check,
  // which puts stderr into the exception.
  Output o{ReadFile(out_path), ReadFile(err_path)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} {} failed: {}", tool, fmt::join(args, " "), o.err));
  }
  return o;
}

// A filter that copies a mono signal into `channels` channels at full level ("-ac" would lower
// each copy by 3 dB).
std::string copyToChannels(int channels) {
  // For 2 channels the result is "pan=stereo|c0=c0|c1=c0"; for 6 the layout is "6c".
  std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : fmt::format("{}c", channels);
  std::string pan = "pan=" + layout;
  for (int c = 0; c < channels; ++c) pan += fmt::format("|c{}=c0", c);
  return pan;
}

void makeLavfi(const std::string& path, const std::string& source, int channels) {
  RunFFmpeg({"-f", "lavfi", "-i", source + "," + copyToChannels(channels), "-y", path});
}

}  // namespace

// Returns stderr, where ffmpeg logs, not stdout.
std::string RunFFmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return run("ffmpeg", all).err;
}

// The amplitude is the peak relative to full scale, so the RMS is amplitude / √2: 0.5 gives about
// 0.354, or -9 dBFS.
void MakeSine(const std::string& path, double seconds, double freq, int sample_rate, int channels,
              double amplitude) {
  makeLavfi(path, fmt::format("aevalsrc={}*sin(2*PI*{}*t):s={}:d={}", amplitude, freq, sample_rate, seconds),
            channels);
}

void MakeSilence(const std::string& path, double seconds, int sample_rate, int channels) {
  // anullsrc has no end of its own here; atrim is what stops the file at the wanted length.
  makeLavfi(path, fmt::format("anullsrc=r={}:cl=mono,atrim=duration={}", sample_rate, seconds), channels);
}

void MakeNoise(const std::string& path, double seconds, double amplitude, int sample_rate, int channels) {
  // The fixed seed keeps the noise the same from run to run.
  makeLavfi(path, fmt::format("anoisesrc=r={}:a={}:d={}:c=white:seed=42", sample_rate, amplitude, seconds),
            channels);
}

// A sample_rate or channels of 0 or less keeps what espeak-ng produced. The "--" lets the text
// begin with a dash without being read as an option.
void MakeSpeech(const std::string& path, const std::string& text, int sample_rate, int channels) {
  TempDir tmp;
  std::string wav = tmp.file("speech.wav");
  run("espeak-ng", {"-w", wav, "--", text});
  std::vector<std::string> args = {"-i", wav};
  if (sample_rate > 0) args.insert(args.end(), {"-ar", std::to_string(sample_rate)});
  if (channels > 0) args.insert(args.end(), {"-af", copyToChannels(channels)});
  args.insert(args.end(), {"-y", path});
  RunFFmpeg(args);
}

namespace {

// flite's phones with their end times ("-psdur": "pau:0.224 w:0.269 ..."), pauses included.
struct Phone {
  std::string name;
  double end = 0;
};

std::vector<Phone> fliteSegments(const std::string& out) {
  std::vector<Phone> phones;
  std::istringstream in(out);
  std::string item;
  while (in >> item) {
    size_t colon = item.rfind(':');
    if (colon == std::string::npos) continue;
    phones.push_back({item.substr(0, colon), std::stod(item.substr(colon + 1))});
  }
  return phones;
}

// The number of phones flite speaks for `word` alone ("-ps": "pau sh ih t pau").
size_t flitePhoneCount(const std::string& word, const std::string& voice) {
  // The output name "none" makes flite discard the audio, as only the printed phones matter here.
  std::istringstream in(run("flite", {"-voice", voice, "-ps", "-t", word, "none"}).out);
  size_t n = 0;
  std::string phone;
  while (in >> phone) n += phone != "pau";
  return n;
}

}  // namespace

// flite reports when phones end but not where words begin, so each word is also spoken alone to
// count its phones, and that many are taken from the sentence's list. This needs text whose words
// have as many phones alone as in the sentence.
std::vector<SpokenWord> MakeFliteSpeech(const std::string& path, const std::string& text,
                                        const std::string& voice) {
  std::vector<Phone> phones = fliteSegments(run("flite", {"-voice", voice, "-psdur", "-t", text, path}).out);
  std::vector<SpokenWord> words;
  std::istringstream in(text);
  std::string token;
  size_t at = 0;
  double previous_end = 0;
  while (in >> token) {
    SpokenWord w;
    for (char c : token) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
        w.word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    // A token of punctuation alone, such as "-", is no word and takes no phones.
    if (w.word.empty()) continue;
    for (; at < phones.size() && phones[at].name == "pau"; ++at) previous_end = phones[at].end;
    size_t count = flitePhoneCount(w.word, voice);
    if (count == 0 || at + count > phones.size()) {
      throw std::runtime_error(fmt::format("flite phones do not match the words of {:?}", text));
    }
    // If phone 0 is a pause ending at 0.224 and the word has 3 phones, it starts at 0.224, takes
    // phones 1 to 3 and ends with phone 3.
    w.start = previous_end;
    at += count;
    w.end = phones[at - 1].end;
    previous_end = w.end;
    words.push_back(std::move(w));
  }
  // Only pauses may be left over; a spoken phone here means the counts fell short and the word
  // times cannot be relied on.
  for (; at < phones.size(); ++at) {
    if (phones[at].name != "pau") {
      throw std::runtime_error(fmt::format("flite phones do not match the words of {:?}", text));
    }
  }
  return words;
}

std::vector<float> DecodePCM(const std::string& path, int sample_rate, int channels) {
  TempDir tmp;
  std::string raw = tmp.file("pcm.f32");
  RunFFmpeg({"-i", path, "-map", "0:a:0", "-ac", std::to_string(channels), "-ar", std::to_string(sample_rate),
             "-f", "f32le", "-y", raw});
  std::string bytes = ReadFile(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  // The file holds little-endian floats that are copied unconverted, so the host must be
  // little-endian too.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double RMS(const std::vector<float>& samples, double from_s, double to_s, int sample_rate, int channels) {
  auto frames = static_cast<long>(samples.size()) / channels;
  long from = std::clamp(std::lround(from_s * sample_rate), 0L, frames);
  // Using from as the lower bound turns a reversed range into an empty one, for which RMS returns
  // 0.
  long to = std::clamp(std::lround(to_s * sample_rate), from, frames);
  if (to == from) return 0;
  double sum = 0;
  // Times count frames, indexes count samples: in stereo at 44100 Hz, 0.5 s is frame 22050 and
  // index 44100. All channels share one mean.
  for (long i = from * channels; i < to * channels; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double((to - from) * channels));
}

// Full scale 1.0 gives 0, 0.1 gives -20, and silence gives minus infinity.
double DBFS(double rms) { return 20 * std::log10(rms); }

StreamInfo ProbeStream(const std::string& path) {
  std::string json =
      run("ffprobe",
          {"-v", "error", "-select_streams", "a:0", "-show_entries",
           "stream=codec_name,sample_rate,channels,bit_rate:format=duration,bit_rate", "-of", "json", path})
          .out;
  auto doc = nlohmann::json::parse(json);
  if (doc["streams"].empty()) throw std::runtime_error(path + " has no audio stream");
  const auto& s = doc["streams"][0];
  const auto& f = doc["format"];
  // ffprobe writes some numbers as JSON strings and others as plain numbers; both are accepted,
  // and a missing key gives 0.
  auto number = [](const nlohmann::json& obj, const char* key) -> double {
    return obj.contains(key) ? std::stod(obj[key].is_string() ? obj[key].get<std::string>() : obj[key].dump())
                             : 0;
  };
  StreamInfo info;
  info.codec = s.value("codec_name", "");
  info.sample_rate = static_cast<int>(number(s, "sample_rate"));
  info.channels = s.value("channels", 0);
  info.bit_rate = static_cast<int64_t>(number(s, "bit_rate"));
  // Some streams state no bit rate; the container's rate, which covers the whole file, then takes
  // its place.
  if (info.bit_rate == 0) info.bit_rate = static_cast<int64_t>(number(f, "bit_rate"));
  info.duration = number(f, "duration");
  return info;
}

// The Goertzel algorithm: a two-term recurrence gives the power at one frequency without a full
// transform. Samples are taken as mono. Dividing by n² removes the length, so a sine of amplitude
// A at freq gives about A²/4, or 0.0625 for 0.5.
double TonePower(const std::vector<float>& samples, double from_s, double to_s, double freq,
                 int sample_rate) {
  auto a = static_cast<size_t>(from_s * sample_rate);
  auto b = std::min(samples.size(), static_cast<size_t>(to_s * sample_rate));
  double coeff = 2 * std::cos(2 * std::numbers::pi * freq / sample_rate), s1 = 0, s2 = 0;
  for (size_t i = a; i < b; ++i) {
    double s = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double n = static_cast<double>(b - a);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

}  // namespace quelvox::testing
