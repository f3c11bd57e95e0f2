#pragma once
// File checkpoints: the bytes of a file just before the agent changes it (and
// whether it existed), the text just after, and the commands on them:
// accept, and the restores of reject and rewind.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw::db {
class Database;
}
namespace tw {
class CommandTable;
}

namespace tw::claude {

// How the file stood before the change: its bytes were read, it did not
// exist, or it existed but could not be read (then it is never overwritten).
enum class BeforeState { Read, Missing, Unreadable };

// Files larger than this are not read (they count as unreadable).
inline constexpr size_t kSnapshotCap = 16 * 1024 * 1024;

struct FileSnapshot {
  BeforeState state = BeforeState::Unreadable;
  std::string bytes;
  // Unreadable because it is larger than the cap (known only where it was read).
  bool too_large = false;
  // The contents as text for the page: the bytes when they are UTF-8, else empty.
  std::string text() const;
};

// Why a change comes to the page without a text to compare, or nothing when
// both sides are text: "too-large" (a side over the cap), "binary" (a side
// that is not UTF-8) or "unreadable" (a side that could not be read; a before
// state read as unreadable may have been too large, the row does not say).
std::optional<std::string> missing_text_reason(const FileSnapshot& before, const FileSnapshot& after);

// Reads a regular file whole (never a device, pipe or directory).
FileSnapshot read_file_snapshot(const std::filesystem::path& path, size_t cap = kSnapshotCap);

struct Checkpoint {
  std::string tool_id;
  std::string session_id;
  std::string tool_name;
  std::string file_path;
  std::string content_before;  // raw bytes
  std::optional<std::string> content_after;
  std::string status;
  std::string created_at;
  BeforeState before_state = BeforeState::Read;
};

// CheckpointSummary: {tool_id, tool_name, file_path, status, created_at, has_diff}
json checkpoint_summary(const Checkpoint& c);

// Statements on table `checkpoints`; the caller holds the Database lock. Each
// throws db::DbError.
void insert_checkpoint(db::Database& db, const std::string& tool_id, const std::string& session_id,
                       const std::string& tool_name, const std::string& file_path, const FileSnapshot& before);
void complete_checkpoint(db::Database& db, const std::string& content_after, const std::string& tool_id);
std::optional<Checkpoint> load_checkpoint(db::Database& db, const std::string& tool_id);
// Newest first (by time, then by insertion), at most 100.
std::vector<Checkpoint> list_session_checkpoints(db::Database& db, const std::string& session_id);
void mark_checkpoint_rejected(db::Database& db, const std::string& tool_id);
// Removes the row of a tool call that never ran, only while it is still
// 'pending'. Answers whether a row went.
bool delete_pending_checkpoint(db::Database& db, const std::string& tool_id);

// Puts the file back as it was before the change: the bytes written back
// whole (keeping the file's mode, owner and hard links), or the file removed
// when it did not exist (a folder made for it stays).
// It acts on the path itself and never through a symbolic link: a path that
// is a link now, or one with a link among its folders, is refused and
// nothing is touched.
// Answers the error text, or nothing on success.
std::optional<std::string> restore_before_state(const Checkpoint& c);

// The path a checkpoint is taken and restored at: a relative `file_path` is
// taken in the agent's working folder `cwd`, and the result made lexically
// normal. Without a `cwd` (or with one that is not absolute, or an empty
// path) the path stays as given.
std::filesystem::path checkpoint_path(const std::string& file_path, const std::optional<std::string>& cwd);

// accept_change, reject_change, list_checkpoints, rewind_to_checkpoint
void register_checkpoint_commands(CommandTable& table);

}  // namespace tw::claude
