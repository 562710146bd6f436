#pragma once
// Small result types shared across the core.

#include <string>

namespace obrelin {

// An ok flag and a French message for the user.
struct OpResult {
  bool ok = false;
  std::string message;
  bool operator==(const OpResult&) const = default;
};

}  // namespace obrelin
