#pragma once
// Whole-file replacement that a crash or a kill cannot leave half written:
// the new content goes to a temporary file in the same folder, is flushed to
// disk, then renamed over the old one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace obrelin::atomic_file {

// How long a replacement waits for the disk. Either way a crash leaves the
// old content or the new one, never a mix. `durable` also waits until the
// rename itself is on disk, so that a power cut cannot bring the old file
// back; `whole` leaves that to the system's next flush, which spares one
// synchronous write where losing the latest change is acceptable.
enum class Sync { durable, whole };

// Writes `content` to `target` atomically, the file getting `mode` (owner
// only by default). Creates the parent folder (mode 0700) when it is missing.
// Returns false on any failure; the old file is then left untouched.
bool write(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600,
           Sync sync = Sync::durable);

// The same into an existing folder, with the system's error text on failure
// (nothing when the file was replaced).
std::optional<std::string> replace(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600,
                                   Sync sync = Sync::durable);

// The whole content of a regular file, opened without following a link
// (a link planted under one of the program's names is never read through);
// nothing when it cannot be read.
std::optional<std::string> read_own(const std::filesystem::path& file);

}  // namespace obrelin::atomic_file
