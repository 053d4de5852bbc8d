#pragma once
// Screenshots written to disk: the debug copies of captures and the smoke
// test's image. Both are readable by their owner only (mode 0600) and are
// never written through a symbolic link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace vellmark::helper {

enum class ExistingFile { Replace, Refuse };

// Writes `bytes` to `path` with mode 0600, not following a link at `path`.
// An existing file is truncated and set to 0600 (Replace) or makes the write
// fail (Refuse). Returns the errno of the failing call.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes,
                                                        ExistingFile existing);

// The folder for debug copies: VL_DEBUG_DIR when set and not empty, else
// /var/lib/vellmark/debug.
std::filesystem::path debug_copy_dir();

// When `dir` exists and is a folder (a link to one counts), writes the PNG
// there as "capture-<captured_ms>.png", replacing a file of that name.
// Returns whether the copy was written; failures are otherwise ignored.
bool write_debug_copy(const std::filesystem::path& dir, std::span<const std::uint8_t> png,
                      std::uint64_t captured_ms);

}  // namespace vellmark::helper
