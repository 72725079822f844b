#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quelvox {

// What a clean copy was made from, kept in ~/.quelvox/outputs beside the transcription cache. A
// later run reads it to tell an up-to-date copy of its own from a file quelvox did not make.

struct OutputRecord {
  std::string output;       // absolute path of the clean copy
  std::string output_hash;  // FileHash of the copy as it was written
  int64_t output_size = 0;
  std::string input;       // absolute path of the input it was made from
  std::string input_hash;  // FileHash of that input
  // Digests of the render (settings and covered words), of its settings alone, and of what
  // decided the covered words. An empty render key: the copy may never be reused.
  std::string render_key;
  std::string settings_key;
  std::string detection_key;
};

// The home directory joined with ".quelvox/outputs"; relative when the home directory is unknown.
std::string OutputRecordDir();

// The record of the copy at `output`, only while that file is still the one recorded (same
// size and content). Nothing when there is no record, it cannot be read, or the file changed.
std::optional<OutputRecord> LoadOutputRecord(const std::string& output);

// Records that the file now at record.output was made from record.input, with the hashes and the
// size read from the two files. Fails with "failed to hash output: <cause>", "failed to hash
// input: <cause>", "failed to create output record directory: <cause>" or "failed to write output
// record: <cause>".
Status SaveOutputRecord(OutputRecord record);

}  // namespace quelvox
