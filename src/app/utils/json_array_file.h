#pragma once
// The history and the journal are each a JSON array in a file of their own,
// read and replaced whole; a long one is read from the entries kept.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace obrelin::json_array_file {

// The program keeps 200 entries of either list, a few tens of kilobytes; a
// file beyond this many bytes is moved aside (".too-large-<date>") unread.
inline constexpr std::uintmax_t MAX_BYTES = 2 * 1024 * 1024;

// Past this many bytes a list is far longer than the program keeps (an older
// version's, a copy): once parsed, its memory goes back to the system.
inline constexpr std::uintmax_t LARGE_BYTES = 256 * 1024;

// The array `file` holds, at most its last `keep_last` entries (all the
// program ever reads or writes back): an empty one when the file is missing,
// unreadable, oversized (then moved aside) or holds anything else. Past
// LARGE_BYTES only those entries are parsed; the older ones, dropped at the
// next change, need only be sound in their structure.
nlohmann::ordered_json read(const std::filesystem::path& file, std::size_t keep_last);

// The same with the exact text it was parsed from, for a change that must
// only land on those very bytes; nothing when the file cannot be read.
struct Read {
  std::string text;
  nlohmann::ordered_json doc;
};
std::optional<Read> read_with_text(const std::filesystem::path& file, std::size_t keep_last);

}  // namespace obrelin::json_array_file
