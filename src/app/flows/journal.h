#pragma once
// A journal line as the flows hand it to a front end: the window writes it
// through its one journal function, obrelinctl to the journal and its output.

#include <functional>
#include <string>

namespace obrelin::flows {

struct JournalLine {
  std::string message;
  std::string kind;  // "info", "success", "warning", "error"
  bool operator==(const JournalLine&) const = default;
};

// Receives (message, kind).
using JournalFn = std::function<void(const std::string& message, const std::string& kind)>;

}  // namespace obrelin::flows
