/*
 * Decides which offline recogniser runs and with what model file and thread count.
 * ChooseLocalEngine combines WhisperThreads with the model that was given or that FindWhisperModel
 * finds in the folders of WhisperModelDirs. It returns a factory, so a decoder is made only when
 * that factory is called with a language. The environment and the disk are consulted anew on each
 * search; nothing is cached.
 */
#include "transcribe/local_engine.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "transcribe/pocketsphinx.h"
#include "transcribe/whisper.h"

namespace quelvox {

namespace {

// Limits only the derived count; a thread count set explicitly is used as given.
constexpr int kMaxDefaultThreads = 8;

// "/a::b:/c" gives "/a" and "/c": the empty piece fails `colon > from` and "b" is relative. After
// the last piece `from` is size + 1, which ends the loop.
std::vector<std::string> splitPaths(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= list.size()) {
    size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    // XDG data folders must be absolute; a relative entry is ignored.
    if (colon > from && list[from] == '/') out.push_back(list.substr(from, colon - from));
    from = colon + 1;
  }
  return out;
}

// Counts the cores in the process's affinity mask, so a process pinned to 2 cores of 16 gets 2. If
// the mask cannot be read, one core is assumed.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

SpeechEngine pocketSphinx() {
  return [](std::string_view language) { return NewPocketSphinxDecoder(language); };
}

LocalEngine whisperEngine(const std::string& model, int threads) {
  LocalEngine e;
  e.name = "whisper";
  e.model = model;
  e.threads = threads;
  // Captures copies, because the engine outlives this call and its arguments.
  e.engine = [model, threads](std::string_view language) {
    return NewWhisperDecoder(language, WhisperOptions{.model_path = model, .threads = threads});
  };
  return e;
}

std::string missingModel() {
  std::string dirs;
  for (const std::string& d : WhisperModelDirs()) dirs += (dirs.empty() ? "" : ", ") + d;
  return fmt::format("no whisper model found in {}", dirs);
}

}  // namespace

LocalSettings LocalSettingsOf(const CLIConfig& cfg) {
  return {.engine = cfg.local_engine,
          .model = cfg.local_model,
          .threads = cfg.local_threads,
          .concurrency = std::max(1, cfg.concurrency)};
}

std::vector<std::string> WhisperModelDirs() {
  std::vector<std::string> roots;
  std::string home_data = GetEnv("XDG_DATA_HOME");
  // A relative value is treated like an unset one. When no home folder is known either, the root
  // stays empty and is left out.
  if (home_data.empty() || home_data.front() != '/') {
    auto home = HomeDir();
    home_data = home ? *home + "/.local/share" : "";
  }
  if (!home_data.empty()) roots.push_back(home_data);
  std::string dirs = GetEnv("XDG_DATA_DIRS");
  for (const std::string& d : splitPaths(dirs.empty() ? "/usr/local/share:/usr/share" : dirs))
    roots.push_back(d);
  for (std::string& r : roots) r = (std::filesystem::path(r) / "quelvox" / "models").string();
  return roots;
}

std::string FindWhisperModel() {
  namespace fs = std::filesystem;
  for (const std::string& dir : WhisperModelDirs()) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing; the search just
    // moves to the next one. An error from is_regular_file does not end the loop, as increment
    // resets `ec` before it is tested.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("ggml-") && name.ends_with(".bin") && it->is_regular_file(ec))
        found.push_back(it->path().string());
    }
    // Directory order is unspecified, so the smallest path is taken to make the choice repeatable:
    // ggml-base.bin wins over ggml-small.bin.
    if (!found.empty()) return *std::min_element(found.begin(), found.end());
  }
  return "";
}

int WhisperThreads(int threads, int concurrency) {
  if (threads > 0) return threads;
  // With 16 cores and 3 files each gets 5 threads; 4 cores and 8 files divide to 0, raised to 1;
  // 32 cores and one file are cut to 8.
  return std::clamp(usableCores() / std::max(1, concurrency), 1, kMaxDefaultThreads);
}

Result<LocalEngine> ChooseLocalEngine(const LocalSettings& settings) {
  const std::string& name = settings.engine;
  if (name == "pocketsphinx") return LocalEngine{.engine = pocketSphinx(), .name = "pocketsphinx"};
  if (name != "" && name != "whisper")
    return Fail(fmt::format("unknown local engine {}; valid engines: whisper, pocketsphinx", Quote(name)));
  int threads = WhisperThreads(settings.threads, settings.concurrency);
  std::string model = settings.model.empty() ? FindWhisperModel() : settings.model;
  // Naming a model counts as asking for whisper even when the engine is "", so a build without it
  // fails here rather than quietly using the other engine.
  if (name == "whisper" || !settings.model.empty()) {
    if (!WhisperAvailable()) return Fail("this build of quelvox has no whisper engine");
    if (model.empty()) return Fail(missingModel() + "; pass --local-model or run scripts/install-deps");
    return whisperEngine(model, threads);
  }
  // Nothing specific was asked for from here on, so a lacking engine or model leads to
  // PocketSphinx and a note, not an error.
  if (WhisperAvailable() && !model.empty()) return whisperEngine(model, threads);
  LocalEngine e{.engine = pocketSphinx(), .name = "pocketsphinx"};
  e.note = WhisperAvailable()
               ? "note: offline run: using PocketSphinx; " + missingModel() +
                     " (put a ggml whisper model there, or pass --local-model, for far better words)"
               : "note: offline run: using PocketSphinx (this build has no whisper engine)";
  return e;
}

}  // namespace quelvox
