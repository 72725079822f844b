#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelvox {

// One way of writing the clean copy. This table is the only place that lists them.
struct OutputFormat {
  std::string_view name;       // as typed and configured: "mp3", "opus"
  std::string_view extension;  // of the default output name, with its dot
  std::string_view muxer;      // ffmpeg's container ("-f"), also the name the length reader knows
  std::string_view codec;      // ffmpeg's encoder
  std::string_view bitrate;    // as "-b:a" takes it
  int sample_rate;             // of the encoded file; always stereo
  // What ffmpeg's own output filter lets through to the encoder, as an aformat filter: its sample
  // formats (in the encoder's order), the rate and the layout.
  std::string_view accepts;
  bool keeps_id3;  // the input's ID3 tags are carried over onto the output
};

// The name of the default format, the first row of the table. A constant, so that tables of
// settings can name it at compile time.
inline constexpr std::string_view kDefaultOutputFormat = "mp3";

// Every output format; the first is the default.
std::span<const OutputFormat> OutputFormats();

// The format named exactly `name`, or nullptr.
const OutputFormat* FindOutputFormat(std::string_view name);

// The format named `name`, or the default one for any other name. Callers that took `name` from a
// checked setting never see the default stand in.
const OutputFormat& OutputFormatOf(std::string_view name);

// The names joined by ", ".
std::string OutputFormatNames();

// What a default output name puts between the input's stem and the format's extension.
inline constexpr std::string_view kCleanNameSuffix = " (clean)";

// The default output of `input` as `format`: "<stem> (clean)<extension>" in `dir`, or beside
// the input when `dir` is empty. The stem is FileStem's and the path is cleaned (base/paths.h).
// A format that is not in the table gets the default format's extension.
std::string OutputFileName(std::string_view input, std::string_view format, std::string_view dir = {});

}  // namespace quelvox
