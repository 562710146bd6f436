#pragma once
// A JSON file parsed before it is needed, kept with the exact text it came
// from. obrelinctl parses the history and the journal while wg-quick runs;
// a rewrite that follows reuses that parse only when the file still holds
// the same bytes, so a change made in between by the window is never lost.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace obrelin::parsed_ahead {

class Slot {
 public:
  void keep(std::string text, nlohmann::ordered_json doc);

  // The parse of `text` when one was kept for exactly these bytes. Used
  // once: the slot is empty afterwards, whatever the answer.
  std::optional<nlohmann::ordered_json> take(const std::string& text);

 private:
  struct Kept {
    std::string text;
    nlohmann::ordered_json doc;
  };
  std::optional<Kept> kept_;
};

// The JSON array `file` holds: an empty one when the file is missing,
// unreadable or holds anything else. The parse kept in `ahead` stands in for
// a new one when it was made from the same bytes.
nlohmann::ordered_json read_array(const std::filesystem::path& file, Slot& ahead);

// Reads and parses `file` now, into `ahead`, for the next read_array. The
// text read and a copy of its parse, to make a change from; nothing when the
// file cannot be read.
struct Read {
  std::string text;
  nlohmann::ordered_json doc;
};
std::optional<Read> read_ahead(const std::filesystem::path& file, Slot& ahead);

}  // namespace obrelin::parsed_ahead
