#pragma once
// Whole-file replacement that a crash or a kill cannot leave half written:
// the new content goes to a temporary file in the same folder, is flushed to
// disk, then renamed over the old one.

#include <filesystem>
#include <string_view>

namespace obrelin::atomic_file {

// Writes `content` to `target` atomically, the file getting `mode` (owner
// only by default). Creates the parent folder (mode 0700) when it is missing.
// Returns false on any failure; the old file is then left untouched.
bool write(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600);

}  // namespace obrelin::atomic_file
