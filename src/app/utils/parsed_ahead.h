#pragma once
// A JSON file parsed before it is needed, kept with the exact text it came
// from. obrelinctl parses the history and the journal while wg-quick runs;
// the rewrite that follows reuses that parse only when the file still holds
// the same bytes, so a change made in between by the window is never lost.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace obrelin::parsed_ahead {

class Slot {
 public:
  void keep(std::string text, nlohmann::ordered_json doc) { kept_.emplace(Kept{std::move(text), std::move(doc)}); }

  // The parse of `text` when one was kept for exactly these bytes. Used
  // once: the slot is empty afterwards, whatever the answer.
  std::optional<nlohmann::ordered_json> take(const std::string& text) {
    std::optional<nlohmann::ordered_json> out;
    if (kept_ && kept_->text == text) out.emplace(std::move(kept_->doc));
    kept_.reset();
    return out;
  }

 private:
  struct Kept {
    std::string text;
    nlohmann::ordered_json doc;
  };
  std::optional<Kept> kept_;
};

}  // namespace obrelin::parsed_ahead
