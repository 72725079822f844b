#include "instrumental/manifest.h"

#include <fmt/format.h>

#include <cmath>

#include "base/files.h"
#include "base/json.h"

namespace quelvox {
namespace {

// The end's sample index at 48 kHz must still fit a signed 64-bit integer.
constexpr double kMaxPieceEnd = 192153584101141.16;

// The member `name` spelled exactly so; nullptr when absent. Names differing only in case are
// other members, which the manifest ignores.
const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Element `n` (from 1) of the pieces array. A null element is an object without members, so it
// fails on its first member.
Result<InstrumentalPiece> decodePiece(const nlohmann::json& j, int n) {
  if (!j.is_object() && !j.is_null())
    return Fail(fmt::format("piece {}: cannot decode {} into an object", n, j.type_name()));
  static const char* const kMembers[] = {"file", "pieceStart", "pieceEnd", "coreStart", "coreEnd"};
  const nlohmann::json* values[5] = {};
  for (int i = 0; i < 5; ++i) {
    const auto* v = j.is_object() ? member(j, kMembers[i]) : nullptr;
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
      return Fail(fmt::format("piece {}: missing {}", n, kMembers[i]));
    }
    values[i] = v;
  }
  InstrumentalPiece p;
  if (!values[0]->is_string()) return Fail(fmt::format("piece {}: \"file\" must be a string", n));
  p.file = values[0]->get<std::string>();
  double* fields[] = {&p.piece_start, &p.piece_end, &p.core_start, &p.core_end};
  for (int i = 0; i < 4; ++i) {
    if (!values[i + 1]->is_number())
      return Fail(fmt::format("piece {}: \"{}\" must be a number", n, kMembers[i + 1]));
    *fields[i] = values[i + 1]->get<double>();
  }
  bool ok = !p.file.empty() && p.file[0] == '/' && p.piece_start >= 0 && p.piece_start <= p.core_start &&
            p.core_start < p.core_end && p.core_end <= p.piece_end && p.piece_end < kMaxPieceEnd;
  if (!ok) {
    return Fail(fmt::format(
        "piece {}: expected an absolute file path and 0 <= pieceStart <= coreStart < coreEnd <= pieceEnd",
        n));
  }
  return p;
}

}  // namespace

Result<std::optional<std::vector<InstrumentalPiece>>> LoadInstrumentalManifest(const std::string& path) {
  if (path.empty()) return std::optional<std::vector<InstrumentalPiece>>();
  auto text = ReadUserFile(path);
  if (!text) return Fail(text.error());
  auto doc = ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object with a pieces array");
  const auto* pieces = FindMember(*doc, "pieces");
  if (!pieces || pieces->is_null()) return Fail("expected a pieces array");
  if (!pieces->is_array())
    return Fail(fmt::format("\"pieces\": cannot decode {} into an array", pieces->type_name()));
  std::vector<InstrumentalPiece> out;
  int n = 0;
  for (const auto& j : *pieces) {
    auto p = decodePiece(j, ++n);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return std::optional<std::vector<InstrumentalPiece>>(std::move(out));
}

}  // namespace quelvox
