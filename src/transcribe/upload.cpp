/*
 * Carries a song from the user's path to one multipart POST. WithPreparedAudio makes the file to
 * send, measures it and hands it to the provider's callback, which can build its form and call
 * PostAudioForm. The prepared file lives only as long as that callback runs. The two error helpers
 * word failures while keeping the cause inside, so callers can still search for its payload.
 */
#include "transcribe/upload.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/files.h"
#include "media/preprocess.h"

namespace quelvox {

namespace {

// Far above any transcript; an endless answer must not fill the memory.

}  // namespace

Error WithAdvice(std::string_view what, const Error& cause, std::string_view advice) {
  return Error(fmt::format("{}: {}. {}", what, cause.message(), advice), cause);
}

Error RequestCancelled(std::string_view what, const Error& cause) {
  // Without a Cancelled payload the plain "cancelled" wording is used.
  const Cancelled* cancelled = cause.find<Cancelled>();
  if (cancelled != nullptr && cancelled->deadline_exceeded)
    return Error(fmt::format("{}: context deadline exceeded", what), cause);
  return Error(fmt::format("{} cancelled", what), cause);
}

Result<TranscriptionResult> WithPreparedAudio(const Context& ctx, const std::string& input,
                                              bool no_preprocess, bool use_flac, const SendAudio& send) {
  auto prepared = PrepareTranscriptionFile(ctx, input, !no_preprocess, use_flac);
  if (!prepared) {
    return Fail(WithAdvice("error preprocessing", prepared.error(),
                           "Check that ffmpeg is installed and the input file is a supported audio format."));
  }
  // Declared before `file`, so on an early return the handle closes first and the removal follows.
  CleanupOnExit remove_prepared(prepared->cleanup);
  PreparedAudio audio{prepared->path};

  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(audio.path.c_str(), "rb"), &fclose);
  if (!file) {
    return Fail(WithAdvice("error opening file", SysError("open", audio.path, errno, ReasonCase::kLower),
                           "Check that the file exists and is readable."));
  }
  // Asks the open handle, not the path, so the size belongs to the very file that was opened.
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) {
    return Fail(Wrap(SysError("stat", audio.path, errno, ReasonCase::kLower), "error getting file info"));
  }
  audio.size = static_cast<int64_t>(st.st_size);
  // The HTTP client opens the file again while it sends it.
  file.reset();
  // `send` must be done with the path when it returns, as the removal comes right after.
  return send(audio);
}

Result<HttpResponse> PostAudioForm(const Context& ctx, std::string url, HttpHeaders headers,
                                   std::vector<MultipartPart> form, const UploadLimits& limits,
                                   TransferProgress on_upload) {
  HttpRequest req;
  req.on_upload = std::move(on_upload);
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.multipart = std::move(form);
  req.max_body_bytes = kMaxAnswerBytes;
  HttpClient client({.timeout = limits.timeout,
                     .redirects = RedirectRule::kSameOrigin,
                     .low_speed_time = limits.stall_time});
  return client.Do(ctx, req);
}

TransferProgress UploadFraction(const std::function<void(double)>& fraction) {
  if (!fraction) return {};
  // Captures a copy of `fraction`, so the callback may outlive the argument. A total of 0 reports
  // nothing, which avoids dividing by zero; 16 of 64 bytes gives 0.25.
  return [fraction](int64_t sent, int64_t total) {
    if (total > 0) fraction(static_cast<double>(sent) / static_cast<double>(total));
  };
}

}  // namespace quelvox
