/*
 * Writes JSON by one recursive walk that appends to a single string, and wraps nlohmann's parser
 * so that bad text comes back as a failed Result instead of an exception. Both encoders run the
 * same walk and differ only in the indent pointer they pass. Strings and object keys share one
 * escaping routine, and floats go through FormatJSONFloat. Written documents keep insertion order,
 * while parsed ones are plain nlohmann::json, which holds its keys sorted.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace quelvox {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUTF8(s.substr(i));
    // A malformed byte and a real U+FFFD in the text both decode to kInvalidRune and are written
    // as the same escape. The length still tells them apart, 1 against 3, so the step below lands
    // on the next sequence either way.
    if (cp == kInvalidRune) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// `depth` is the nesting level of `v` itself: children are indented one level deeper and the
// closing bracket returns to `depth`. A null `indent` turns newline() into a no-op, which gives
// the compact form.
void Encode(std::string& out, const Json& v, const std::string* indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out += *indent;
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += FormatJSONFloat(v.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    // Binary values have no JSON text form, so their bytes are dropped and null is written.
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // Leaving early keeps an empty array as "[]" in the indented form too, with no line break
      // between the brackets; objects do the same.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent ? ": " : ":";
        Encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string FormatJSONFloat(double v) {
  // Must come first: to_chars would write "nan" or "inf", which are not JSON.
  if (std::isnan(v) || std::isinf(v)) return "null";
  double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise be written as "0e+00" instead of
  // "0".
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Large enough for both forms: fixed notation is used only from 1e-6 up to below 1e21, so the
  // text stays far under 64 characters and the error code of to_chars need not be read.
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as Go writes it; positive exponents keep two digits (1e+21).
    size_t n = s.size();
    // For "1e-07" n is 5, so the tests look at 'e', '-' and '0', and the zero at index 3 goes,
    // leaving "1e-7". "1e-10" has no zero there, and in "1e-100" the 'e' is one place further
    // left, so both stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string EncodeJSON(const Json& value) {
  std::string out;
  Encode(out, value, nullptr, 0);
  return out;
}

std::string EncodeJSONIndent(const Json& value) {
  std::string out;
  const std::string indent = "  ";
  Encode(out, value, &indent, 0);
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    // The whole range must be one JSON value; empty text or anything but white space after the
    // value throws and ends in the handler below.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto pos = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      msg = msg.substr(pos + 2);
    }
    return Fail(msg);
  }
}

Result<nlohmann::json> ParseJSONObject(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("the answer is not a JSON object");
  return doc;
}

// The result points into `obj`, so it is valid only while `obj` lives and the member is not
// removed.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key wins even when a key differing only in case sorts before it. Without an exact
  // match the scan below goes in sorted order: looking up "id" among "ID" and "Id" finds "ID".
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // ASCII case folding never changes a length, so unequal sizes cannot match; the check also
    // keeps key[j] in range.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) {
      char a = k[j], b = key[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &i.value();
  }
  return nullptr;
}

}  // namespace quelvox
