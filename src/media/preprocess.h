#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/scope_guard.h"

namespace quelvox {

// The file a transcription provider uploads, and how to get rid of it afterwards.
struct PreparedFile {
  std::string path;
  // Deletes the intermediate (a no-op returning success when the input itself is used). Returns
  // the deletion's error ("remove <path>: <reason>"), also when the file is already gone.
  std::function<Status()> cleanup;
};

// Runs a prepared file's clean-up when it goes out of scope, whatever the way out; its error is
// ignored (a leftover temporary file must not fail a transcription that succeeded).
class CleanupOnExit : public ScopeGuard<std::function<void()>> {
 public:
  explicit CleanupOnExit(std::function<Status()> fn)
      : ScopeGuard([fn = std::move(fn)] {
          if (fn) (void)fn();
        }) {}
};

// Makes the small upload for speech-to-text from `input`: its first audio stream, video dropped,
// mono, 16 kHz, encoded as FLAC (s16, compression 8) when `flac` is set, else as Opus at 32 kbit/s
// in Ogg. The same input gives the same bytes every time (the muxer is bit-exact), so a hash of
// the file names the audio. The file is "<stem>_fasttranscribe_<unix nanoseconds>.flac|.ogg" in a
// new private folder (MakePrivateDir("quelvox-upload-"), base/temporaries.h), made with mode 0600
// before ffmpeg writes it; <stem> is the input's base name without its extension, cut to its first
// 64 bytes. The cleanup removes the folder too.
//
// With `preprocess` false nothing is made: `input` comes back with a no-op cleanup.
//
// The file is checked before it is handed out: a write error in ffmpeg's log (ffmpeg may exit with
// 0 after one) or a file that measures shorter than `input` (CheckCompleteCopy, media/duration.h)
// fails the preparation, so a file cut short by a full temporary directory is never uploaded.
//
// On success the caller owns the file and runs `cleanup` when done with it, whatever the outcome
// of its own work. On failure nothing is left on disk (a partial output is removed) and the error
// reads "error preprocessing audio for transcription: " followed by: "create <path>: <reason>",
// "<run error>\nFFmpeg output: <ffmpeg's error lines>" (wrapping the run error: a cancelled run
// stays recognisable by its Cancelled payload), ffmpeg's write error line, or the
// CheckCompleteCopy error (IncompleteCopy).
Result<PreparedFile> PrepareTranscriptionFile(const Context& ctx, const std::string& input, bool preprocess,
                                              bool flac);

// The sample rate of the first audio stream of `input` in Hz, as ffprobe reads it: what a
// recogniser can hear of it, whatever rate the upload is resampled to. Fails with "error probing
// sample rate: <run error>\nffprobe output: <its error lines>", or "ffprobe did not report a
// sample rate for <input>" for a file without audio.
Result<int> ProbeSampleRate(const Context& ctx, const std::string& input);

}  // namespace quelvox
