/*
 * Keeps the ffmpeg settings of each output format in one constant table and builds default output
 * paths from it. Lookups return pointers or references into that table, so they stay valid for the
 * whole run and callers do not free them.
 */
#include "words/output_format.h"

#include "base/paths.h"

namespace quelvox {
namespace {

constexpr OutputFormat kFormats[] = {
    {kDefaultOutputFormat, ".mp3", "mp3", "libmp3lame", "320k", 44100,
     "aformat=sample_fmts=s32p|fltp|s16p:sample_rates=44100:channel_layouts=stereo", true},
    {"opus", ".opus", "opus", "libopus", "128k", 48000,
     "aformat=sample_fmts=s16|flt:sample_rates=48000:channel_layouts=stereo", false},
};

}  // namespace

std::span<const OutputFormat> OutputFormats() { return kFormats; }

const OutputFormat* FindOutputFormat(std::string_view name) {
  for (const OutputFormat& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const OutputFormat& OutputFormatOf(std::string_view name) {
  const OutputFormat* f = FindOutputFormat(name);
  // Row 0 has to stay the default format's row, since unknown names fall back to it by position.
  return f != nullptr ? *f : kFormats[0];
}

std::string OutputFormatNames() {
  std::string out;
  for (const OutputFormat& f : kFormats) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

std::string OutputFileName(std::string_view input, std::string_view format, std::string_view dir) {
  // For "song.wav" as "opus" the name grows from "song" to "song (clean)" to "song (clean).opus".
  std::string name = FileStem(input);
  name += kCleanNameSuffix;
  name += OutputFormatOf(format).extension;
  return JoinPath(dir.empty() ? DirPath(input) : std::string(dir), name);
}

}  // namespace quelvox
