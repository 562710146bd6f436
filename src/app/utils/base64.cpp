/*
 * Turns bytes into padded base64 text and back. Both directions share one alphabet: encode indexes
 * it with 6-bit groups, and decode looks characters up in a reverse table built from it at compile
 * time. decode first walks the whole text, collecting sextets and counting padding, then checks
 * one against the other, and only after that assembles bytes.
 */
#include "app/utils/base64.h"

#include <array>

namespace obrelin::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr std::array<int, 256> kTable = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode(std::string_view data) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Mode mode) {
  std::vector<int> sextets;
  sextets.reserve(text.size());
  std::size_t padding = 0;
  for (char ch : text) {
    const int v = kTable[static_cast<unsigned char>(ch)];
    if (ch == '=') {
      ++padding;
    } else if (v >= 0) {
      if (padding > 0) return std::nullopt;  // data after the padding
      sextets.push_back(v);
    } else if (mode == Mode::strict) {
      return std::nullopt;
    }
  }
  // A tail of one sextet holds 6 bits, less than a byte, so no padding can make it valid. "QQ=="
  // has tail 2 and needs exactly two signs.
  const std::size_t tail = sextets.size() % 4;
  const std::size_t expected_padding = tail == 0 ? 0 : 4 - tail;
  if (tail == 1 || padding != expected_padding) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(sextets.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (int v : sextets) {
    // Bits already written out may shift off the top of acc; the pending low ones are what counts.
    // For "QQ==", 16 and 16 give 1040 with 12 bits pending, and 1040 >> 4 is 65, 'A'.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace obrelin::base64
