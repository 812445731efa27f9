// state.json, agent.lock and the retention of rollback backups.
#include <unistd.h>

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
  // new one, never an empty file that would stop every later cycle.
  if (auto st = writeFileSynced(temp, model::indentJSON(model::toJSON(state)), 0600); !st) {
    return st;
  }
  if (auto st = renameFile(temp, stateFile_); !st) return st;
  return syncDir(cfg_.StateDir);
}

Result<ReleaseLock> acquireLock(const std::string& path, std::int64_t stale_age_ns) {
  for (;;) {
    auto file = File::CreateExclusive(path);
    if (file) {
      // The holder's process ID is informative only; nobody reads it back.
      (void)file->write(fmt::format("{}\n", ::getpid()));
      (void)file->close();
      return ReleaseLock([path] { (void)removeFile(path); });
    }
    if (!is(file.error(), ErrExist)) return fail(file.error());
    auto changed = modTime(path);
    const bool stale = changed && Time::Now().unixNano() - changed->unixNano() > stale_age_ns;
    if (!stale || !removeFile(path)) return fail(Error("another agent instance is running"));
  }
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
