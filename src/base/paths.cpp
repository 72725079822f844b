/*
 * Takes paths apart and puts them together as text. CleanPath does the normalising, and JoinPath,
 * DirPath and AbsolutePath pass their results through it, while BaseName, FileExtension and
 * FileStem cut pieces out of the path as given. Because ".." is resolved without the disk,
 * "a/link/.." becomes "a" even if "link" is a symbolic link.
 */
#include "base/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"

namespace quelvox {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The last element sets pos to size + 1, which ends the loop; an empty path makes one pass with
  // an empty part.
  while (pos <= path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // A kept ".." must not be cancelled by a later one: "a/../../b" drops "a", keeps the second
    // ".." and gives "../b".
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      // Above a relative start there is nothing to cancel; above the root there is nothing at all.
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so "/song" yields "/" and not the "." of an empty path.
  return CleanPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FileExtension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') break;
    // A leading dot counts too: ".mp3" is all extension, and its stem is empty.
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

std::string FileStem(std::string_view path) {
  std::string base = BaseName(path);
  // The extension is the path's own: a trailing "/" ends it, so "album.v2/" keeps its whole name.
  std::string ext = FileExtension(path);
  if (base.ends_with(ext)) base.resize(base.size() - ext.size());
  return base;
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(fmt::format("getwd: {}", ErrnoText(ec.value(), ReasonCase::kLower)));
  return JoinPath(cwd.string(), path);
}

}  // namespace quelvox
