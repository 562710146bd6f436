#pragma once
// Whole-file replacement that a crash or a kill cannot leave half written:
// the new content goes to a temporary file in the same folder, is flushed to
// disk, then renamed over the old one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A replacement written and flushed beside its target ahead of time, put in
// its place later, and only if the target then still holds exactly the bytes
// it was made from: a change made in between by another process is never
// overwritten. Dropped (its file removed) when it is not put in place, at the
// latest when destroyed. Putting it in place leaves the replaced content
// under a hidden second name until the file's next change, which removes it:
// that keeps the freeing of the old content out of the commit.
class Staged {
 public:
  // Nothing when the file cannot be written. Leftovers of earlier replacements
  // of `target` that a killed process never finished are removed on the way.
  static std::optional<Staged> stage(const std::filesystem::path& target, std::string_view content,
                                     std::string made_from, unsigned mode = 0600);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  // Puts the replacement in place when the target still holds the bytes it
  // was made from; false otherwise, or when the rename fails. Either way it
  // is used up. The caller holds whatever lock guards the target's changes.
  bool commit_if_unchanged(Sync sync = Sync::durable);
  // Removes it unused, now.
  void drop();

 private:
  Staged(std::filesystem::path target, std::filesystem::path temp, std::string made_from);

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once used
  std::string made_from_;
};

// The whole content of a regular file, opened without following a link
// (a link planted under one of the program's names is never read through);
// nothing when it cannot be read.
std::optional<std::string> read_own(const std::filesystem::path& file);
// The same without holding the file whole: its bytes go to `each`, chunk by
// chunk, then `again` (asked once every byte was seen) names the bytes
// [first, second) to read once more from the same open file, returned; none
// when it names nothing. Nothing when the file cannot be read.
std::optional<std::string> read_own_scanned(const std::filesystem::path& file,
                                            const std::function<void(std::string_view)>& each,
                                            const std::function<std::pair<std::uint64_t, std::uint64_t>()>& again);

}  // namespace obrelin::atomic_file
