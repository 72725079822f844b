// The config file ~/.quelvox/config.yaml: locating, loading and saving it.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/config_yaml.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The file a write to `path` should replace: the target of a symbolic link, so that renaming
// over it keeps the user's link in place.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

// The existing file's settings; an empty record when there is no file yet.
Result<CLIConfig> readExisting(const std::string& path) {
  auto text = ReadUserFile(path);
  if (!text) {
    if (const auto* os = text.error().find<OSError>(); os && os->err == ENOENT) return CLIConfig{};
    return Fail(Wrap(text.error(), "cannot read existing config"));
  }
  auto cfg = ParseConfigYAML(*text);
  if (!cfg) return Fail(Wrap(cfg.error(), "cannot parse existing config"));
  return cfg;
}

}  // namespace

Result<std::string> ConfigDir() {
  auto home = HomeDir();
  if (!home) {
    return Fail(
        Error("cannot determine home directory: $HOME is not set and the user has no home directory entry",
              home.error()));
  }
  return (fs::path(*home) / ".quelvox").string();
}

Result<std::string> ConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return (fs::path(*dir) / "config.yaml").string();
}

Result<CLIConfig> LoadYAML(const std::string& path) {
  auto text = ReadUserFile(path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("reading config {}", Quote(path))));
  auto cfg = ParseConfigYAML(*text);
  if (!cfg) return Fail(Wrap(cfg.error(), fmt::format("parsing config {}", Quote(path))));
  return cfg;
}

std::optional<CLIConfig> LoadYAMLDefault() {
  auto path = ConfigPath();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return std::nullopt;
  auto cfg = LoadYAML(*path);
  if (!cfg) {
    // The run goes on without the file, but the user must learn why their settings do not apply.
    Diagnostic(fmt::format("warning: ignoring the config file: {}", cfg.error().message()));
    return std::nullopt;
  }
  return *cfg;
}

Status Save(const CLIConfig& cfg) {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  if (auto st = MakeDirs(*dir, kDirMode); !st)
    return Fail(Wrap(st.error(), "cannot create config directory"));
  // Keys live in this directory: narrow it when it was made wider (best effort).
  if (struct stat st; ::stat(dir->c_str(), &st) == 0 && (st.st_mode & 07777) != kDirMode) {
    ::chmod(dir->c_str(), kDirMode);
  }
  std::string path = writeTarget((fs::path(*dir) / "config.yaml").string());
  auto existing = readExisting(path);
  if (!existing) return Fail(existing.error());
  auto text = EncodeConfigYAML(Merge(*existing, cfg));
  if (!text) return Fail(Wrap(text.error(), "cannot serialize config"));
  // Through a temporary file of mode 0600 beside it, so that a crash or a full disk leaves either
  // the old or the new file, never a truncated one, and others never read it.
  if (auto st = WriteFileAtomic(path, *text, AtomicWriteOptions{.mode = kFileMode}); !st) {
    return Fail(Wrap(st.error(), "cannot write config"));
  }
  return {};
}

}  // namespace quelvox
