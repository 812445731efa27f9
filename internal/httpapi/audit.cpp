// The audit log: its lines, the day files they are appended to, reading them
// back with filters, the CSV form and the aggregation of failed logins.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::string_view kFilePrefix = "audit-";
constexpr std::string_view kFileSuffix = ".jsonl";
constexpr std::string_view kDetailKey = ",\"detail\":";
constexpr std::int64_t kFailureWindowNs = 60'000'000'000;

struct FailureCount {
  std::int64_t count = 0;
};

template <class V>
void describe(V& v, FailureCount& c) {
  v("count", c.count);
}

// "YYYY-MM-DD" of t in UTC.
std::string dayOf(const Time& t) { return formatRFC3339(t).substr(0, 10); }

std::string fileOfDay(std::string_view day) {
  return fmt::format("{}{}{}", kFilePrefix, day, kFileSuffix);
}

// The day of an audit file's name, or "" for any other file.
std::string_view dayOfFile(std::string_view name) {
  if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) return {};
  const std::string_view day =
      name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  return day.size() == 10 ? day : std::string_view();
}

bool matches(const AuditQuery& q, const AuditEntry& e) {
  return (!q.since || e.time >= *q.since) && (!q.until || e.time < *q.until) &&
         (q.actor.empty() || e.actor == q.actor) && (q.action.empty() || e.action == q.action);
}

// A CSV cell: a leading = + - or @ neutralised with "'", then quoted when it
// holds a comma, a quote or a line break.
void appendCell(std::string& out, std::string_view value) {
  std::string text;
  if (!value.empty() && std::string_view("=+-@").find(value.front()) != std::string_view::npos) {
    text = "'";
  }
  text += value;
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

AuditEntry AuditEntry::byServer(Time now, std::string action, std::string target,
                                std::string detail) {
  return AuditEntry{now, "server",         "server", "", std::move(action), std::move(target),
                    0,   std::move(detail)};
}

std::string auditLine(const AuditEntry& entry) {
  std::string line = model::toJSON(entry);
  line.pop_back();  // the closing brace; detail follows as it stands
  line += kDetailKey;
  line += entry.detail;
  line += '}';
  return line;
}

Result<AuditEntry> parseAuditLine(std::string_view line) {
  // The fields ahead of detail are strings, a time and a number, so the
  // first bare `,"detail":` is the key of the entry itself.
  const std::size_t at = line.find(kDetailKey);
  if (at == std::string_view::npos || !line.ends_with('}')) {
    return fail(Error("not an audit line"));
  }
  AuditEntry entry;
  if (auto decoded = model::decode(line, entry); !decoded) return fail(decoded.error());
  entry.detail =
      std::string(line.substr(at + kDetailKey.size(), line.size() - at - kDetailKey.size() - 1));
  return entry;
}

std::string auditCSV(const std::vector<AuditEntry>& entries) {
  std::string out = "time,actor,via,remote,action,target,status,detail\r\n";
  for (const AuditEntry& e : entries) {
    const std::string status = std::to_string(e.status);
    const std::string time = formatRFC3339(e.time);
    bool first = true;
    for (std::string_view cell :
         {std::string_view(time), std::string_view(e.actor), std::string_view(e.via),
          std::string_view(e.remote), std::string_view(e.action), std::string_view(e.target),
          std::string_view(status), std::string_view(e.detail)}) {
      if (!first) out += ',';
      first = false;
      appendCell(out, cell);
    }
    out += "\r\n";
  }
  return out;
}

AuditFiles::~AuditFiles() {
  if (fd_ >= 0) ::close(fd_);
}

Status AuditFiles::openDay(const std::string& day) {
  // A flush in progress keeps using the old file until it is done.
  flushed_.wait(mu_, [this] { return !syncing_; });
  if (fd_ >= 0) {
    const int old = std::exchange(fd_, -1);
    const bool synced = ::fdatasync(old) == 0;
    ::close(old);
    if (!synced) return fail(sysError("flush", joinPath(folder_, fileOfDay(day_)), errno));
    synced_ = written_;
  }
  if (auto made = makeDirs(folder_, 0750); !made) return made;
  const std::string path = joinPath(folder_, fileOfDay(day));
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fail(sysError("open", path, errno));
  UniqueFd file(fd);
  // A crash in the middle of a line leaves it without its end; the next
  // line starts on a line of its own.
  if (const off_t size = ::lseek(fd, 0, SEEK_END); size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
      if (auto ended = writeAll(fd, "\n", path); !ended) return ended;
    }
  }
  if (auto synced = syncDir(folder_); !synced) return synced;
  if (auto synced = syncDir(dirName(folder_)); !synced) return synced;
  fd_ = file.release();
  day_ = day;
  return {};
}

Status AuditFiles::append(const AuditEntry& entry) {
  const std::string line = auditLine(entry) + "\n";
  std::unique_lock lock(mu_);
  const std::string day = dayOf(entry.time);
  if (fd_ < 0 || day != day_) {
    if (auto opened = openDay(day); !opened) return opened;
  }
  if (auto wrote = writeAll(fd_, line, fileOfDay(day_)); !wrote) return wrote;
  const std::uint64_t mine = ++written_;
  // One flush covers every line written before it started: whoever finds no
  // flush running starts one, the others wait for it.
  while (synced_ < mine) {
    if (syncing_) {
      flushed_.wait(lock);
      continue;
    }
    syncing_ = true;
    const std::uint64_t covered = written_;
    const int fd = fd_;
    lock.unlock();
    const int result = ::fdatasync(fd);
    const int error = errno;
    lock.lock();
    syncing_ = false;
    flushed_.notify_all();
    if (result != 0) return fail(sysError("flush", fileOfDay(day_), error));
    synced_ = std::max(synced_, covered);
  }
  return {};
}

Result<std::vector<AuditEntry>> AuditFiles::query(const AuditQuery& q) const {
  std::vector<AuditEntry> found;
  auto files = listDir(folder_);
  if (!files) {
    if (is(files.error(), ErrNotExist)) return found;
    return fail(files.error());
  }
  const std::string first_day = q.since ? dayOf(*q.since) : "";
  const std::string last_day = q.until ? dayOf(*q.until) : "";
  for (auto file = files->rbegin(); file != files->rend() && found.size() < q.limit; ++file) {
    const std::string_view day = dayOfFile(file->name);
    if (day.empty() || file->kind != FileKind::kFile || day < first_day ||
        (q.until && day > last_day))
      continue;
    auto text = readFile(joinPath(folder_, file->name));
    if (!text) return fail(text.error());
    std::string_view rest = *text;
    while (!rest.empty() && found.size() < q.limit) {
      const std::size_t start = rest.find_last_of('\n', rest.size() - 2);
      const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
      std::string_view line = rest.substr(from);
      rest = rest.substr(0, from);
      if (line.ends_with('\n')) line.remove_suffix(1);
      auto entry = parseAuditLine(line);
      if (entry && matches(q, *entry)) found.push_back(std::move(*entry));
    }
  }
  return found;
}

std::vector<AuditEntry> FailureTally::record(AuditEntry failure) {
  const std::string key = fmt::format("{}\n{}\n{}", failure.remote, failure.via, failure.status);
  std::vector<AuditEntry> lines = due(failure.time);
  std::lock_guard lock(mu_);
  auto [window, opened] = windows_.try_emplace(key, Window{failure});
  if (!opened) {
    ++window->second.more;
    return lines;
  }
  failure.detail = model::toJSON(FailureCount{1});
  lines.push_back(std::move(failure));
  return lines;
}

std::vector<AuditEntry> FailureTally::due(Time now, bool all) {
  std::vector<AuditEntry> lines;
  std::lock_guard lock(mu_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& window = it->second;
    const Time end = Time::FromUnixNano(window.first.time.unixNano() + kFailureWindowNs);
    if (!all && now < end) {
      ++it;
      continue;
    }
    if (window.more > 0) {
      AuditEntry line = window.first;
      line.time = std::min(now, end);
      line.detail = model::toJSON(FailureCount{window.more});
      lines.push_back(std::move(line));
    }
    it = windows_.erase(it);
  }
  return lines;
}

}  // namespace varnel::httpapi
