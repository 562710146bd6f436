#include "app/utils/json_array_file.h"

#include <utility>

#include "app/utils/atomic_file.h"

namespace obrelin::json_array_file {
namespace {

using Json = nlohmann::ordered_json;

Json parse_array(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_array() ? j : Json::array();
}

}  // namespace

std::optional<Read> read_with_text(const std::filesystem::path& file) {
  auto text = atomic_file::read_own(file);
  if (!text) return std::nullopt;
  Read read;
  read.text = std::move(*text);
  read.doc = parse_array(read.text);
  return read;
}

Json read(const std::filesystem::path& file) {
  auto read = read_with_text(file);
  return read ? std::move(read->doc) : Json::array();
}

}  // namespace obrelin::json_array_file
