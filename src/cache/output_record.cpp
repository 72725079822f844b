/*
 * Remembers, for each output path, which input and settings a clean copy came from, and hands that
 * record back only while the copy is unchanged. Saving hashes both files and writes a JSON record
 * whose name derives from the absolute output path. Loading derives the same name, then checks the
 * stored path, the size and finally the content hash, cheapest first. A failure at any of these
 * steps yields no record, so the caller can't tell a changed copy from one that was not recorded.
 */
#include "cache/output_record.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "cache/fingerprint.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// One record per output path: a digest keeps any path within a file name.
std::string recordPath(const std::string& output) {
  // When no absolute path can be found, the path is used as given; saving and loading share this
  // fallback, so they still agree on the name.
  std::string absolute = AbsolutePath(output).value_or(output);
  return JoinPath(OutputRecordDir(), Sha256Hex(absolute).substr(0, 32) + ".json");
}

// Only regular files have a size here; a folder or a missing path gives nullopt.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<OutputRecord> readRecord(const std::string& path) {
  auto text = ReadFile(path, 1 << 16);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  OutputRecord r;
  // Read as a double and converted below; whole sizes up to 2^53 bytes survive this exactly.
  double size = 0;
  // Pairs each key with the record field it fills; the keys must match those SaveOutputRecord
  // writes.
  for (auto [key, field] : {std::pair{"output", &r.output},
                            {"output_hash", &r.output_hash},
                            {"input", &r.input},
                            {"input_hash", &r.input_hash},
                            {"render_key", &r.render_key},
                            {"settings_key", &r.settings_key},
                            {"detection_key", &r.detection_key}}) {
    if (!ReadMember(*doc, key, *field)) return std::nullopt;
  }
  if (!ReadMember(*doc, "output_size", size)) return std::nullopt;
  r.output_size = static_cast<int64_t>(size);
  return r;
}

}  // namespace

std::string OutputRecordDir() {
  auto home = HomeDir();
  fs::path base = home ? fs::path(*home) : fs::path();
  return (base / ".quelvox" / "outputs").string();
}

std::optional<OutputRecord> LoadOutputRecord(const std::string& output) {
  auto record = readRecord(recordPath(output));
  // The file name holds only 32 digits of the digest, so the full path stored inside confirms that
  // the record belongs to this output.
  if (!record || record->output != AbsolutePath(output).value_or(output)) return std::nullopt;
  // The size rules most replaced files out before their content is read.
  if (fileSize(output) != record->output_size) return std::nullopt;
  auto hash = FileHash(output);
  if (!hash || *hash != record->output_hash) return std::nullopt;
  return record;
}

Status SaveOutputRecord(OutputRecord record) {
  // Made absolute first, so that the hash, the stored path and the record's file name all refer to
  // the same path. record.input is stored just as the caller gives it.
  record.output = AbsolutePath(record.output).value_or(record.output);
  auto output_hash = FileHash(record.output);
  if (!output_hash) return Fail(Wrap(output_hash.error(), "failed to hash output"));
  auto input_hash = FileHash(record.input);
  if (!input_hash) return Fail(Wrap(input_hash.error(), "failed to hash input"));
  record.output_hash = std::move(*output_hash);
  record.input_hash = std::move(*input_hash);
  // A size of -1 equals no real file size, so LoadOutputRecord would turn such a record down.
  record.output_size = fileSize(record.output).value_or(-1);
  if (auto st = MakeDirs(OutputRecordDir(), kDirMode); !st)
    return Fail(Wrap(st.error(), "failed to create output record directory"));
  Json j;
  j["output"] = record.output;
  j["output_hash"] = record.output_hash;
  j["output_size"] = record.output_size;
  j["input"] = record.input;
  j["input_hash"] = record.input_hash;
  j["render_key"] = record.render_key;
  j["settings_key"] = record.settings_key;
  j["detection_key"] = record.detection_key;
  // Written last: a failure to hash either file or to make the folder returns earlier and leaves
  // an existing record in place.
  if (auto st = WriteFileAtomic(recordPath(record.output), EncodeJSONIndent(j), kFileMode); !st)
    return Fail(Wrap(st.error(), "failed to write output record"));
  return {};
}

}  // namespace quelvox
