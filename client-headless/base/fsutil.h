#pragma once
// Whole-file reads and writes. Reads never block on a FIFO or device and never
// take more than a set size; writes replace a file atomically, so a crash or a
// full disk leaves either the old file or the new one, never a torn one.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

enum class ReadStatus { Ok, Failed, TooLarge };

/// Reads a regular file whole. Anything else (missing, a directory, a FIFO, no
/// permission) is Failed, with `error` set; a file past `limit` is TooLarge.
ReadStatus readWholeFile(const std::string& path, std::string& out, std::string& error,
                         size_t limit = 16u << 20);

/// Replaces `path` with `data`: temporary file in the same directory, fsync,
/// rename. With `exactMode` the file gets exactly that mode (for files that
/// hold no secret). A symlinked `path` replaces the link's target. An existing file's
/// owner is kept and its mode kept minus all group/other bits; a new file gets
/// 0600 less the umask. With `group` the file gets that group before it gets its
/// mode (a group the process cannot give leaves the group as it is). On failure
/// the old file is untouched and `error` says why.
bool writeFileAtomically(const std::string& path, const std::string& data, std::string& error,
                         std::optional<mode_t> exactMode = std::nullopt,
                         std::optional<gid_t> group = std::nullopt);
/// The same for data given in pieces, written one after another.
bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces, std::string& error,
                         std::optional<mode_t> exactMode = std::nullopt,
                         std::optional<gid_t> group = std::nullopt);

/// The same for data made while it is written, so that it is never all in
/// memory at once: `writeTo` writes it to the temporary file's descriptor
/// (with writeWhole) and returns false when a write failed, errno saying why.
bool writeFileAtomicallyWith(const std::string& path, const std::function<bool(int fd)>& writeTo,
                             std::string& error, std::optional<mode_t> exactMode = std::nullopt,
                             std::optional<gid_t> group = std::nullopt);
/// Writes all of `data` to `fd`, going on after a short write; false with
/// errno set when a write fails.
bool writeWhole(int fd, std::string_view data);

/// Writes `data` to `path` so that the file never grants group or other access,
/// not even for a moment, and ends up with exactly `mode`. Used for secrets.
bool writeSecretFile(const std::string& path, const std::string& data, mode_t mode,
                     std::string& error);

/// `op path: reason` from errno.
std::string describeErrno(const char* op, const std::string& path, int err);

}  // namespace vexo
