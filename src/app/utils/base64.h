#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), as WireGuard keys are
// written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace obrelin::base64 {

std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);

enum class Mode {
  // Characters outside the alphabet (blanks, line breaks, stray symbols) are
  // skipped, the way keys pasted from a mail or a terminal usually arrive.
  lenient,
  // Any character outside the alphabet is an error.
  strict,
};

// Padding must always be exact: "QQ==" decodes, "QQ", "QQ=" and "QUJD=" do
// not. Returns nothing on any error.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Mode mode = Mode::lenient);

}  // namespace obrelin::base64
