// Feeds arbitrary bytes to the decoders of server answers: the AI review's ranges, the ElevenLabs
// transcript, the backend's error body and Retry-After values.
#include <cstdint>
#include <string_view>

#include "ai/response.h"
#include "net/backend.h"
#include "net/retry.h"
#include "transcribe/elevenlabs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quelvox::ParseResponse(text, static_cast<int>(size % 64));
  if (auto r = quelvox::decodeElevenLabsResponse(text)) (void)quelvox::buildElevenLabsWords(*r);
  (void)quelvox::parseQuelvoxErrorBody("upload", 400, text);
  (void)quelvox::ParseRetryAfter(text);
  return 0;
}
