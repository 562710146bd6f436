// The change log shown by the About page is a file on disk that a package or a
// user may have edited: any bytes give entries or none, never a crash, and
// the rich text made from them carries no markup of the file's own.

#include <cstdint>
#include <string>

#include "app/app_info.h"
#include "fuzz_support.h"

namespace {

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = obrelin::fuzz::as_text(data, size);
  const auto entries = obrelin::app_info::parse_changelog_text(text);
  for (const auto& entry : entries) {
    if (entry.title.find('\n') != std::string::npos) __builtin_trap();
    for (const auto& section : entry.sections)
      for (const auto& item : section.items)
        if (item.find('\n') != std::string::npos) __builtin_trap();
  }
  const auto html = obrelin::app_info::changelog_html(entries, "#7aa2f7", "#c0caf5");
  // Every '<' in the page opens one of the view's own tags, each one closed.
  static const char* const own[] = {"<p ", "</p>", "<ul ", "</ul>", "<li>", "</li>", "<b>", "</b>", "<i>", "</i>"};
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    bool known = false;
    for (const char* tag : own)
      if (html.compare(at, std::char_traits<char>::length(tag), tag) == 0) known = true;
    if (!known) __builtin_trap();
  }
  if (count(html, "<b>") != count(html, "</b>") || count(html, "<li>") != count(html, "</li>")) __builtin_trap();
  return 0;
}
