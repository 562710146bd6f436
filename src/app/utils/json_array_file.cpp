#include "app/utils/json_array_file.h"

#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/utils/atomic_file.h"

namespace obrelin::json_array_file {
namespace {

using Json = nlohmann::ordered_json;

// Where the last `keep_last` top-level entries of an array begin, found by
// its structure alone (strings, brackets and the commas between them), fed
// in pieces and without building anything.
class TailScanner {
 public:
  explicit TailScanner(std::size_t keep_last) : keep_(keep_last), starts_(keep_last + 1) {}

  void feed(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i, ++pos_) {
      const char c = chunk[i];
      switch (state_) {
        case State::string:
          // The bulk of a list is text: run to its next quote or escape.
          while (c != '"' && c != '\\' && i + 1 < chunk.size() && chunk[i + 1] != '"' && chunk[i + 1] != '\\') {
            ++i;
            ++pos_;
          }
          if (c == '\\') state_ = State::escape;
          if (c == '"') state_ = State::array;
          break;
        case State::escape: state_ = State::string; break;
        case State::before:
          if (c == '[') {
            state_ = State::array;
            open_ = "[";
            entry_start_ = pos_ + 1;
          } else if (!blank(c)) {
            state_ = State::other;
          }
          break;
        case State::array: in_array(c); break;
        case State::after:
          if (!blank(c)) state_ = State::broken;
          break;
        case State::broken:
        case State::other: return;
      }
    }
  }

  struct Tail {
    std::uint64_t begin = 0;  // of the first entry kept
    std::uint64_t end = 0;    // of the closing bracket
    std::uint64_t count = 0;  // entries in the whole array
  };
  // Nothing when what was fed does not start as an array. `broken` when its
  // structure cannot be JSON (a string or bracket left open, a bracket closed
  // by the other kind, anything after the array), which a parse refuses too.
  std::optional<Tail> finish(bool& broken) const {
    broken = state_ != State::after && state_ != State::before && state_ != State::other;
    if (state_ != State::after) return std::nullopt;
    Tail tail{0, end_, count_};
    if (count_ > keep_) tail.begin = starts_[(count_ - keep_) % starts_.size()];
    return tail;
  }

 private:
  enum class State { before, array, string, escape, after, broken, other };

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void in_array(char c) {
    if (c == '"') {
      any_ = true;
      state_ = State::string;
    } else if (c == '[' || c == '{') {
      any_ = true;
      open_.push_back(c);
    } else if (c == ']' || c == '}') {
      if (open_.back() != (c == ']' ? '[' : '{')) {
        state_ = State::broken;
        return;
      }
      open_.pop_back();
      if (!open_.empty()) return;
      if (any_ || count_ > 0) starts_[count_++ % starts_.size()] = entry_start_;
      end_ = pos_;
      state_ = State::after;
    } else if (c == ',' && open_.size() == 1) {
      starts_[count_++ % starts_.size()] = entry_start_;
      entry_start_ = pos_ + 1;
      any_ = false;
    } else if (!blank(c)) {
      any_ = true;
    }
  }

  std::size_t keep_;
  std::vector<std::uint64_t> starts_;  // of the last entries, in a ring
  State state_ = State::before;
  std::string open_;  // the brackets open, outermost first
  std::uint64_t pos_ = 0;
  std::uint64_t entry_start_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t end_ = 0;
  bool any_ = false;  // anything but blanks in the current entry
};

// Only long lists are scanned: a list of the size the program keeps is
// parsed whole, as it always was.
bool scanned(std::uintmax_t size, std::size_t keep_last) {
  return size > LARGE_BYTES && keep_last > 0 && keep_last < 100000;
}

// The entries `kept` holds (an array's last ones, without its brackets),
// when there are `keep_last` of them; else an empty list.
Json parse_kept(const std::string& kept, std::size_t keep_last) {
  Json j = Json::parse("[" + kept + "]", nullptr, /*allow_exceptions=*/false);
  return j.is_array() && j.size() == keep_last ? j : Json::array();
}

// The last `keep_last` entries of the array `text` holds. A long list (an
// older version's, a copy) is parsed from its last entries only: the entries
// the program would drop are checked for their structure, not parsed, so
// that reading it costs the interface thread a scan, and no memory for a
// tree of tens of thousands of entries. glibc keeps freed memory for the
// process otherwise, tens of megabytes after a parse of a few.
Json parse_array(const std::string& text, std::size_t keep_last) {
  if (scanned(text.size(), keep_last)) {
    TailScanner scan(keep_last);
    scan.feed(text);
    bool broken = false;
    const auto tail = scan.finish(broken);
    if (broken) return Json::array();
    if (tail && tail->count > keep_last)
      return parse_kept(
          text.substr(static_cast<std::size_t>(tail->begin), static_cast<std::size_t>(tail->end - tail->begin)),
          keep_last);
  }
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return Json::array();
  if (j.size() <= keep_last) return j;
  Json tail = Json::array();
  for (auto it = j.end() - static_cast<std::ptrdiff_t>(keep_last); it != j.end(); ++it) tail.push_back(std::move(*it));
  j = Json();
#ifdef __GLIBC__
  if (text.size() > LARGE_BYTES) ::malloc_trim(0);
#endif
  return tail;
}

namespace fs = std::filesystem;

// A file far past the entries the program keeps (an older version's, a copy,
// an edit) is moved aside whole instead of parsed: reading it would hold the
// interface thread and hundreds of megabytes on every change. Its bytes stay
// beside it under a dated name; the list starts anew.
bool keep_aside_if_oversized(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  if (ec || st.type() != fs::file_type::regular) return false;
  const auto size = fs::file_size(file, ec);
  if (ec || size <= MAX_BYTES) return false;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file.string() + ".too-large-" + std::string(stamp, n);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path aside = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(file, aside, ec);
    return !ec;
  }
  return false;
}

}  // namespace

std::optional<Read> read_with_text(const std::filesystem::path& file, std::size_t keep_last) {
  if (keep_aside_if_oversized(file)) return std::nullopt;
  auto text = atomic_file::read_own(file);
  if (!text) return std::nullopt;
  Read read;
  read.text = std::move(*text);
  read.doc = parse_array(read.text, keep_last);
  return read;
}

Json read(const std::filesystem::path& file, std::size_t keep_last) {
  if (keep_aside_if_oversized(file)) return Json::array();
  // A long list is read from its last entries, never held whole: a text of
  // megabytes, once freed, would stay with the process (glibc raises the
  // size below which it keeps freed memory after such a block).
  std::error_code ec;
  if (const auto size = fs::file_size(file, ec); !ec && scanned(size, keep_last)) {
    TailScanner scan(keep_last);
    std::optional<TailScanner::Tail> tail;
    bool broken = false;
    const auto kept = atomic_file::read_own_scanned(
        file, [&](std::string_view chunk) { scan.feed(chunk); },
        [&]() -> std::pair<std::uint64_t, std::uint64_t> {
          tail = scan.finish(broken);
          if (broken || !tail || tail->count <= keep_last) return {0, 0};
          return {tail->begin, tail->end};
        });
    if (!kept || broken) return Json::array();
    if (tail && tail->count > keep_last) return parse_kept(*kept, keep_last);
    // Not an array, or a few long entries: as any other list.
  }
  auto read = read_with_text(file, keep_last);
  return read ? std::move(read->doc) : Json::array();
}

}  // namespace obrelin::json_array_file
