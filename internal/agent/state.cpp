// state.json, agent.lock and the retention of rollback backups.
#include <unistd.h>

#include <memory>

#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"

namespace varnel::agent {

Result<State> Runner::loadState() const {
  State state;
  auto content = readFile(stateFile_);
  if (!content) {
    if (is(content.error(), ErrNotExist)) return state;
    return fail(content.error());
  }
  if (auto st = model::decode(*content, state); !st) return fail(st.error());
  return state;
}

Status Runner::saveState(const State& state) const {
  const std::string temp = stateFile_ + ".tmp";
  // The temporary file is on stable storage before it replaces state.json, and
  // the rename is flushed with the folder: a power loss right after an apply
  // (a reboot after the policy refresh is common) leaves the old state or the
  // new one, never an empty file that would stop every later cycle. A
  // temporary file left behind is removed first rather than truncated, so
  // the new one has the folder's access and carries no one else's to
  // state.json.
  if (auto st = removeFile(temp); !st && !is(st.error(), ErrNotExist)) return st;
  if (auto st = writeFileSynced(temp, model::indentJSON(model::toJSON(state)), 0600); !st) {
    return st;
  }
  if (auto st = renameFile(temp, stateFile_); !st) return st;
  return syncDir(cfg_.StateDir);
}

namespace {

// Attempts at the lock before giving up, when its file keeps being replaced
// between the steps of one attempt.
constexpr int kLockAttempts = 100;

}  // namespace

// The file decides as the lock's rules say (a fresh one refuses, a stale one
// may be taken over); in addition the holder keeps it open with the system's
// lock for the whole run, so a stale file is only taken over from an agent
// that no longer runs, and two agents that both find it stale cannot both
// win.
Result<ReleaseLock> acquireLock(const std::string& path, std::int64_t stale_age_ns) {
  const Error busy("another agent instance is running");
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto file = File::CreateExclusive(path);
    if (file) {
      auto locked = file->tryLock();
      if (!locked) return fail(locked.error());
      if (!*locked) return fail(busy);
      // The name may have been taken over between the creation and the lock.
      auto at = file->isAt(path);
      if (!at) return fail(at.error());
      if (!*at) continue;
      // The holder's process ID is informative only; nobody reads it back.
      (void)file->write(fmt::format("{}\n", ::getpid()));
      auto held = std::make_shared<File>(std::move(*file));
      return ReleaseLock([held, path] {
        // Removed only while it is still this run's file; the lock ends with
        // the close that follows.
        if (held->isAt(path).value_or(false)) (void)removeFile(path);
        (void)held->close();
      });
    }
    if (!is(file.error(), ErrExist)) return fail(file.error());
    auto changed = modTime(path);
    if (!changed) {
      if (is(changed.error(), ErrNotExist)) continue;
      return fail(busy);
    }
    if (Time::Now().unixNano() - changed->unixNano() <= stale_age_ns) return fail(busy);
    // Stale by its age: taken over only when no running agent holds it.
    auto stale = File::OpenRead(path);
    if (!stale) {
      if (is(stale.error(), ErrNotExist)) continue;
      return fail(busy);
    }
    auto locked = stale->tryLock();
    if (!locked || !*locked) return fail(busy);
    auto at = stale->isAt(path);
    if (!at) return fail(busy);
    if (*at && !removeFile(path)) return fail(busy);
  }
  return fail(busy);
}

void Runner::pruneRollbacks(const std::string& dir, std::size_t retain) const {
  auto entries = listDir(dir);
  if (!entries) return;
  std::vector<std::string> folders;
  for (const DirEntry& e : *entries) {
    if (e.kind == FileKind::kFolder) folders.push_back(e.name);
  }
  if (folders.size() <= retain) return;
  const std::size_t surplus = folders.size() - retain;
  for (std::size_t i = 0; i < surplus; ++i) (void)removeAll(joinPath(dir, folders[i]));
}

namespace {

// Removes the items of dir whose names start with prefix, are folders or
// files as asked, and were last changed before cutoff; errors are ignored.
void removeOldItems(const std::string& dir, std::string_view prefix, bool folders,
                    const Time& cutoff) {
  auto entries = listDir(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if ((e.kind == FileKind::kFolder) != folders || !e.name.starts_with(prefix)) continue;
    const std::string path = joinPath(dir, e.name);
    if (auto changed = modTime(path); changed && *changed < cutoff) (void)removeAll(path);
  }
}

}  // namespace

void Runner::removeLeftovers(std::int64_t older_than_ns) const {
  const Time cutoff = Time::FromUnixNano(Time::Now().unixNano() - older_than_ns);
  removeOldItems(cfg_.StateDir, "staging-", /*folders=*/true, cutoff);
  removeOldItems(cfg_.StateDir, "drift-", /*folders=*/true, cutoff);
  removeOldItems(joinPath(cfg_.StateDir, "cache"), ".download-", /*folders=*/false, cutoff);
}

}  // namespace varnel::agent
