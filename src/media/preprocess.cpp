#include "media/preprocess.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "base/temporaries.h"
#include "base/utf8.h"
#include "media/duration.h"
#include "media/tools.h"

namespace quelvox {

namespace {

std::string nanoStamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// How much of the song's name the upload's name keeps: enough to tell songs apart in a
// provider's records, and short whatever the song is called.
constexpr size_t kUploadStemBytes = 64;

// Removes the intermediate and its private folder.
Status removeUpload(const std::string& path) {
  int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
  ::rmdir(DirPath(path).c_str());
  if (err != 0) return Fail(SysError("remove", path, err, ReasonCase::kLower));
  return {};
}

std::vector<std::string> ffmpegArgs(const std::string& input, const std::string& output, bool flac) {
  // Errors only, so that a failure quotes ffmpeg's complaint and not its banner or stream list.
  std::vector<std::string> args = {"-hide_banner", "-v",    "error", "-nostdin", "-i", toolFileArg(input),
                                   "-map",         "0:a:0", "-vn",   "-ac",      "1",  "-ar",
                                   "16000"};
  if (flac) {
    args.insert(args.end(), {"-sample_fmt", "s16", "-c:a", "flac", "-compression_level", "8"});
  } else {
    // The Ogg muxer draws a random stream serial number unless told to be bit-exact, and a file
    // that differs on every run defeats every hash of it (the backend's file_hash, its reuse of
    // an upload). "-serial_offset" alone still adds to a random number.
    args.insert(args.end(), {"-c:a", "libopus", "-b:a", "32k", "-fflags", "+bitexact"});
  }
  args.insert(args.end(), {"-y", toolFileArg(output)});
  return args;
}

}  // namespace

Result<PreparedFile> PrepareTranscriptionFile(const Context& ctx, const std::string& input, bool preprocess,
                                              bool flac) {
  if (!preprocess) return PreparedFile{input, [] { return Status{}; }};

  // A private folder keeps the copy of the user's audio from other users while it is written.
  Result<std::string> dir = MakePrivateDir("quelvox-upload-");
  if (!dir) return Fail(Wrap(dir.error(), "error preprocessing audio for transcription"));
  std::string name = fmt::format("{}_fasttranscribe_{}.{}", UTF8Prefix(FileStem(input), kUploadStemBytes),
                                 nanoStamp(), flac ? "flac" : "ogg");
  std::string output = JoinPath(*dir, name);

  // A run that failed after opening its output would leave a half-written file behind.
  ScopeGuard remove_partial([&output] { (void)removeUpload(output); });
  // Made here, so that ffmpeg writes into a file that is private from the start.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrap(SysError("create", output, errno, ReasonCase::kLower),
                     "error preprocessing audio for transcription"));
  }
  ::close(fd);
  ToolRun run = runToolWithFallback(ctx, "ffmpeg", ffmpegArgs(input, output, flac));
  if (!run.ok()) {
    return Fail(Error(fmt::format("error preprocessing audio for transcription: {}\nFFmpeg output: {}",
                                  run.error->message(), toolErrorLines(run.stderr_text)),
                      *run.error));
  }
  // A full temporary directory cuts the intermediate short, and ffmpeg may still exit with 0;
  // half a song must never be uploaded.
  if (std::optional<std::string> failed = ffmpegWriteError(run.stderr_text)) {
    return Fail(fmt::format("error preprocessing audio for transcription: {}", *failed));
  }
  if (Status whole = CheckCompleteCopy(ctx, input, output); !whole) {
    return Fail(Wrap(whole.error(), "error preprocessing audio for transcription"));
  }
  remove_partial.Dismiss();
  return PreparedFile{output, [output] { return removeUpload(output); }};
}

Result<int> ProbeSampleRate(const Context& ctx, const std::string& input) {
  ToolRun run = runToolWithFallback(ctx, "ffprobe",
                                    {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "stream=sample_rate", "-of", "csv=p=0", toolFileArg(input)});
  if (!run.ok()) {
    return Fail(Error(fmt::format("error probing sample rate: {}\nffprobe output: {}", run.error->message(),
                                  toolErrorLines(run.stderr_text)),
                      *run.error));
  }
  int rate = 0;
  std::string_view text = run.stdout_text;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (parsed.ec != std::errc() || rate <= 0)
    return Fail(fmt::format("ffprobe did not report a sample rate for {}", input));
  return rate;
}

}  // namespace quelvox
