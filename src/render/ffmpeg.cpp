/*
 * Renders an audio filter graph through ffmpeg so that a failed run leaves the output path as it
 * was. The graph goes onto the command line or, when long, into a script file; ffmpeg encodes into
 * a hidden file beside the output, the input's tags are put onto that file, and a rename moves it
 * into place. Scope guards remove the script and the hidden file on each return after their
 * creation.
 */
#include "render/ffmpeg.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "effects/id3.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

bool contains(const ToolRun& run, std::string_view needle) {
  // Looks in both streams, so callers need not know where ffmpeg prints its help. The run's exit
  // status is not considered.
  return (run.stdout_text + run.stderr_text).find(needle) != std::string::npos;
}

Result<std::string> writeGraphScript(const std::string& graph) {
  std::string path = TempDirPath() + "/quelvox-filter-XXXXXX.txt";
  // The 4 is the length of ".txt", which mkstemps leaves in place while it rewrites the X's in
  // `path`.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "create filter graph"));
  Status written = WriteAll(fd, graph, path, ReasonCase::kLower);
  // A delayed write error may show up only at close, so its result counts as much as that of the
  // write.
  std::string close_error;
  if (::close(fd) != 0) close_error = SysError("close", path, errno, ReasonCase::kLower).message();
  if (written && close_error.empty()) return path;
  ::unlink(path.c_str());
  std::string both = written               ? close_error
                     : close_error.empty() ? written.error().message()
                                           : written.error().message() + "\n" + close_error;
  return Fail(Wrap(Error(both), "save filter graph"));
}

// A name beside `output` that no file has yet, with the output's extension so that ffmpeg picks
// the same container: "<dir>/.<name>.quelvox-<random><ext>", absolute so that it never reads as an
// ffmpeg option or protocol.
std::string tempOutputPath(const std::string& output) {
  fs::path out = fs::absolute(fs::path(output));
  std::random_device rd;
  // Two draws give 16 hex digits: "/m/a.mp3" becomes, say,
  // "/m/.a.mp3.quelvox-0011223344556677.mp3". Staying in one directory keeps the later rename
  // within one file system.
  std::string random = fmt::format("{:08x}{:08x}", rd(), rd());
  std::string name = "." + out.filename().string() + ".quelvox-" + random + out.extension().string();
  return (out.parent_path() / name).string();
}

bool sameFile(const std::string& a, const std::string& b) {
  // Compares the files themselves, so links to one file match too. An output that does not exist
  // yet sets `ec` and counts as different.
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Moves the finished encode into place. An output that exists already (the pipeline creates it
// before rendering) keeps its permission bits, as if ffmpeg had overwritten it.
Status commitOutput(const std::string& tmp, const std::string& output) {
  struct stat st;
  // Must come before the rename, after which `output` names the new file. The mask drops the file
  // type: 0100644 becomes 0644.
  if (::stat(output.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  if (::rename(tmp.c_str(), output.c_str()) != 0) {
    return Fail(Wrap(SysError("rename", fmt::format("{} {}", tmp, output), errno, ReasonCase::kLower),
                     "save output"));
  }
  return {};
}

}  // namespace

bool hasAmixNormalize(const renderFFmpeg& r, const Context& ctx) {
  return contains(r.run(ctx, {"-hide_banner", "-h", "filter=amix"}), "normalize ");
}

Result<GraphArgs> audioGraphArgs(const renderFFmpeg& r, const Context& ctx, const std::string& graph) {
  // A graph of exactly kGraphScriptBytes already goes to a script. The empty cleanup lets callers
  // call it in either case.
  if (graph.size() < kGraphScriptBytes) return GraphArgs{{"-filter_complex", graph}, [] {}};
  Result<std::string> path = writeGraphScript(graph);
  if (!path) return Fail(path.error());
  auto remove = [p = *path] { ::unlink(p.c_str()); };
  ToolRun probe = r.run(ctx, {"-hide_banner", "-h", "full"});
  if (!probe.ok()) {
    // The caller gets no cleanup with an error, so the script has to go here.
    remove();
    return Fail(Wrap(*probe.error, "check FFmpeg filter script support"));
  }
  // Without the dedicated script option in the help, ffmpeg's general "-/option" form reads the
  // value from the file.
  std::string option =
      contains(probe, "-filter_complex_script ") ? "-filter_complex_script" : "-/filter_complex";
  return GraphArgs{{option, *path}, remove};
}

std::vector<std::string> encoderArgs(const std::string& format) {
  if (format == "opus") return {"-c:a", "libopus", "-b:a", "128k", "-ar", "48000", "-ac", "2"};
  return {"-c:a", "libmp3lame", "-b:a", "320k", "-ar", "44100", "-ac", "2"};
}

// `input` serves only the same-file check and the tags here; `input_args` must itself name the
// song for ffmpeg to read.
Status executeAudioGraphWithProgress(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                                     const std::string& output, const std::string& graph,
                                     const std::string& format, const std::vector<std::string>& input_args) {
  if (sameFile(input, output)) return Fail(fmt::format("output {} is the input file", output));
  std::optional<ID3> tags = PreserveID3Metadata(input, format);

  Result<GraphArgs> graph_args = audioGraphArgs(r, ctx, graph);
  if (!graph_args) return Fail(graph_args.error());
  ScopeGuard cleanup([&] { graph_args->cleanup(); });

  std::string tmp = tempOutputPath(output);
  ScopeGuard remove_tmp([&] { ::unlink(tmp.c_str()); });  // finds nothing after a successful rename

  std::vector<std::string> args = input_args;
  args.insert(args.end(), graph_args->args.begin(), graph_args->args.end());
  // ffmpeg applies output options to the next file named, so the map and encoder settings precede
  // `tmp`.
  args.insert(args.end(), {"-map", "[out]"});
  std::vector<std::string> encoder = encoderArgs(format);
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-y", tmp});

  ToolRun run = r.run(ctx, args);
  if (!run.ok()) {
    return Fail(Error(
        fmt::format("error executing ffmpeg: {}\nFFmpeg output: {}", run.error->message(), run.stderr_text),
        *run.error));
  }
  // Restored before the rename, so the output never appears without its tags.
  RestoreID3Metadata(tmp, format, tags);
  return commitOutput(tmp, output);
}

}  // namespace quelvox
