#pragma once

// The synthesised overlays written whole into a file, for tests that compare them with ffmpeg's.

#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "render/synth/writer.h"

namespace quelvox::testing {

// Writes `overlays` (writeOverlays) into a new "quelvox-overlays-*.pcm" in the temporary directory,
// with the tone and `scratch_path` loaded first. The caller removes the file; on failure none is
// left. Fails with "synthesise overlays: %w".
inline Result<std::string> WriteSynthesizedOverlays(const renderFFmpeg& r, const Context& ctx,
                                                    const SynthesizedOverlays& overlays,
                                                    const std::string& scratch_path,
                                                    const std::string& source) {
  std::string path = TempDirPath() + "/quelvox-overlays-XXXXXX.pcm";
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "synthesise overlays"));
  ScopeGuard remove([&] { ::unlink(path.c_str()); });
  ScopeGuard close_fd([&] { ::close(fd); });
  auto sink = [&](const float* frames, size_t count) {
    return WriteAll(fd, {reinterpret_cast<const char*>(frames), count * 2 * sizeof(float)}, path,
                    ReasonCase::kLower);
  };
  auto [longest_tone, scratch] = soundsNeed(overlays.sounds);
  std::promise<Result<OverlaySources>> loaded;
  loaded.set_value(LoadOverlaySources(r, ctx, longest_tone, scratch ? scratch_path : ""));
  if (Status st = writeOverlays(r, ctx, overlays, loaded.get_future().share(), source, {}, {}, sink); !st) {
    return Fail(Wrap(st.error(), "synthesise overlays"));
  }
  close_fd.Dismiss();
  if (::close(fd) != 0) {
    return Fail(Wrap(SysError("close", path, errno, ReasonCase::kLower), "synthesise overlays"));
  }
  remove.Dismiss();
  return path;
}

}  // namespace quelvox::testing
