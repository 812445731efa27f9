// The PostgreSQL store's rows: the catalog read whole and written as the
// difference of two snapshots, the serials, the client reports, and the
// audit log's lines copied in and out. Each call runs in the caller's
// transaction on the caller's connection.
#include <set>

#include "internal/store/pg_backend.hpp"

namespace varnel::store::detail {
namespace {

constexpr std::size_t kRowsPerStatement = 1000;  // rows of one multi-row upsert
// Serializes the transactions that write client reports, so that the order
// of their sequence numbers is the order in which they commit and a refresh
// that reads the rows above the highest number seen misses none.
constexpr std::string_view kReportsLock = "SELECT pg_advisory_xact_lock(7412001)";

// The versions a profile's rows in profile_policies hold: its entries
// (NULL for "latest") and its rollout's stable pins.
std::vector<std::pair<std::string, std::optional<std::string>>> pinsOf(
    const model::Profile& profile) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const model::ProfilePolicy& e : model::items(profile.Policies)) {
    const bool latest = e.Version.empty() || e.Version == "latest";
    out.emplace_back(e.Policy, latest ? std::nullopt : std::optional(e.Version));
  }
  if (profile.Rollout) {
    for (const model::ProfilePolicy& e : model::items(profile.Rollout->StablePolicies)) {
      out.emplace_back(e.Policy, std::optional(e.Version));
    }
  }
  return out;
}

// The keys whose entries differ between two tables (by pointer: a changed
// entry is a new one): present in next and changed or new, and gone from it.
template <class T>
struct TableDiff {
  std::vector<EntryPtr<T>> changed;
  std::vector<EntryPtr<T>> removed;
};
template <class T>
TableDiff<T> diff(const Table<T>& before, const Table<T>& next) {
  TableDiff<T> out;
  if (&before == &next) return out;
  next.forEach([&](const EntryPtr<T>& e) {
    if (before.find(e->key) != e) out.changed.push_back(e);
  });
  before.forEach([&](const EntryPtr<T>& e) {
    if (!next.find(e->key)) out.removed.push_back(e);
  });
  return out;
}

// What the import reads of an audit line: the columns beside the line.
struct AuditHead {
  Time time;
  std::string actor, action;
};

// The audit table's time column: RFC 3339 in UTC with nine fraction digits,
// so that the text's order is the time's (as the server's audit log writes it).
std::string auditTimeColumn(const Time& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, t.nanos);
}
template <class V>
void describe(V& v, AuditHead& h) {
  v("time", h.time);
  v("actor", h.actor);
  v("action", h.action);
}

}  // namespace

// A violated constraint is the database refusing a change that the checks
// in memory let through: a conflict.
Error conflictOr(Error err) {
  if (is(err, pg::ErrUniqueViolation) || is(err, pg::ErrForeignKeyViolation)) {
    return withIdentity(err.message(), ErrConflict);
  }
  return err;
}

Result<std::int64_t> catalogVersion(pg::Connection& conn, bool lock) {
  auto rows = conn.query(lock ? "SELECT version FROM catalog_state WHERE id = 1 FOR UPDATE"
                              : "SELECT version FROM catalog_state WHERE id = 1");
  if (!rows) return fail(rows.error());
  if (rows->size() != 1) return fail(Error("catalog_state has no row"));
  return rows->int64(0, 0);
}

using Catalog =
    std::pair<std::shared_ptr<Table<model::Policy>>, std::shared_ptr<Table<model::Profile>>>;

// The policies with their versions and the profiles, as committed.
Result<CatalogTables> readCatalog(pg::Connection& conn) {
  CatalogTables out{std::make_shared<Table<model::Policy>>(),
                    std::make_shared<Table<model::Profile>>()};
  auto rows = conn.query(
      "SELECT p.name, v.record FROM policies p LEFT JOIN versions v ON v.policy = p.name "
      "ORDER BY p.name COLLATE \"C\", v.ord");
  if (!rows) return fail(rows.error());
  TableLoader<model::Policy> policies(*out.first);
  std::optional<model::Policy> current;
  auto add = [&] {
    std::string key = current->Name;
    policies.add(std::move(key), std::move(*current));
  };
  for (int i = 0; i < rows->size(); ++i) {
    const std::string_view name = rows->get(i, 0);
    if (!current || current->Name != name) {
      if (current) add();
      current = model::Policy{std::string(name), std::vector<model::PolicyVersion>()};
    }
    if (rows->null(i, 1)) continue;
    auto version = decodeRecord<model::PolicyVersion>(rows->get(i, 1), "policy version");
    if (!version) return fail(version.error());
    current->Versions->push_back(std::move(*version));
  }
  if (current) add();
  auto profiles = conn.query("SELECT name, record FROM profiles ORDER BY name COLLATE \"C\"");
  if (!profiles) return fail(profiles.error());
  TableLoader<model::Profile> loader(*out.second);
  for (int i = 0; i < profiles->size(); ++i) {
    auto profile = decodeRecord<model::Profile>(profiles->get(i, 1), "profile");
    if (!profile) return fail(profile.error());
    loader.add(std::string(profiles->get(i, 0)), std::move(*profile));
  }
  return out;
}

// Writes the policies and profiles whose entries changed; whether any did.
Result<bool> writeCatalog(pg::Connection& conn, const Snapshot& before, const Snapshot& next) {
  const auto policies = diff(*before.policies, *next.policies);
  const auto profiles = diff(*before.profiles, *next.profiles);
  // A profile's rows go before the policies and versions they name can
  // go, and come back once those are there.
  for (const auto& e : profiles.removed) {
    if (auto st = conn.exec("DELETE FROM profiles WHERE name = $1", {e->key}); !st)
      return fail(st.error());
  }
  for (const auto& e : profiles.changed) {
    if (auto st = conn.exec("DELETE FROM profile_policies WHERE profile = $1", {e->key}); !st) {
      return fail(st.error());
    }
  }
  std::vector<std::string> orphans;  // SHA-256 of artifacts whose versions went
  for (const auto& e : policies.changed) {
    if (auto st =
            conn.exec("INSERT INTO policies (name) VALUES ($1) ON CONFLICT DO NOTHING", {e->key});
        !st) {
      return fail(st.error());
    }
    const auto old = before.policies->find(e->key);
    const auto& kept = model::items(e->record.Versions);
    std::set<std::string_view> now;
    for (const model::PolicyVersion& v : kept) now.insert(v.Version);
    std::set<std::string_view> was;
    if (old) {
      for (const model::PolicyVersion& v : model::items(old->record.Versions)) {
        was.insert(v.Version);
        if (now.contains(v.Version)) continue;
        if (auto st = conn.exec("DELETE FROM versions WHERE policy = $1 AND version = $2",
                                {e->key, v.Version});
            !st) {
          return fail(st.error());
        }
        orphans.push_back(v.ArtifactHash);
      }
    }
    for (const model::PolicyVersion& v : kept) {
      if (was.contains(v.Version)) continue;
      // Versions keep the order in which they came.
      if (auto st = conn.exec(
              "INSERT INTO versions (policy, version, ord, artifact_sha256, semantic_sha256, "
              "record) VALUES ($1, $2, (SELECT coalesce(max(ord), -1) + 1 FROM versions WHERE "
              "policy = $1), $3, $4, $5)",
              {e->key, v.Version, v.ArtifactHash, v.SemanticHash, model::toJSON(v)});
          !st) {
        return fail(st.error());
      }
    }
  }
  for (const auto& e : policies.removed) {
    for (const model::PolicyVersion& v : model::items(e->record.Versions)) {
      orphans.push_back(v.ArtifactHash);
    }
    if (auto st = conn.exec("DELETE FROM policies WHERE name = $1", {e->key}); !st) {
      return fail(st.error());
    }
  }
  for (const std::string& sha : orphans) {
    if (auto st = conn.exec("DELETE FROM artifacts WHERE sha256 = $1 AND NOT EXISTS "
                            "(SELECT 1 FROM versions WHERE artifact_sha256 = $1)",
                            {sha});
        !st) {
      return fail(st.error());
    }
  }
  for (const auto& e : profiles.changed) {
    if (auto st = conn.exec("INSERT INTO profiles (name, record) VALUES ($1, $2) "
                            "ON CONFLICT (name) DO UPDATE SET record = EXCLUDED.record",
                            {e->key, model::toJSON(e->record)});
        !st) {
      return fail(st.error());
    }
    int ord = 0;
    for (const auto& [policy, pinned] : pinsOf(e->record)) {
      const std::string index = std::to_string(ord++);
      const pg::Param version = pinned ? pg::Param(*pinned) : std::nullopt;
      if (auto st = conn.exec("INSERT INTO profile_policies (profile, ord, policy, pinned) "
                              "VALUES ($1, $2, $3, $4)",
                              {e->key, index, policy, version});
          !st) {
        return fail(st.error());
      }
    }
  }
  return !policies.changed.empty() || !policies.removed.empty() || !profiles.changed.empty() ||
         !profiles.removed.empty();
}

Status upsertSerial(pg::Connection& conn, const std::string& profile, std::int64_t serial) {
  return conn.exec(
      "INSERT INTO manifest_serials (profile, highest) VALUES ($1, $2) ON CONFLICT (profile) "
      "DO UPDATE SET highest = GREATEST(manifest_serials.highest, EXCLUDED.highest)",
      {profile, std::to_string(serial)});
}

// The serials issued since the last commit, with the manifests they were
// issued for.
Status writeSerials(pg::Connection& conn, const SerialAllocator& serials) {
  std::set<std::string_view> profiles;
  for (const auto& key : serials.unsavedManifests()) profiles.insert(key.first);
  for (std::string_view profile : profiles) {
    const auto it = serials.highest().find(profile);
    if (it == serials.highest().end()) continue;
    if (auto st = upsertSerial(conn, it->first, it->second); !st) return st;
  }
  for (const auto& key : serials.unsavedManifests()) {
    const auto it = serials.issued().find(key);
    if (it == serials.issued().end()) continue;
    if (auto st = conn.exec(
            "INSERT INTO issued_manifests (profile, kind, json_sha256, serial) "
            "VALUES ($1, $2, $3, $4) ON CONFLICT (profile, kind) DO UPDATE SET "
            "json_sha256 = EXCLUDED.json_sha256, serial = EXCLUDED.serial",
            {key.first, key.second, it->second.json_sha256, std::to_string(it->second.serial)});
        !st) {
      return st;
    }
  }
  return {};
}

// The carried reports in multi-row upserts, each row with a new sequence
// number, and the deleted ones marked.
Status writeReports(pg::Connection& conn, const Delta& delta) {
  if (auto st = conn.exec(kReportsLock); !st) return st;
  std::set<std::string_view> ids(delta.reports.begin(), delta.reports.end());
  for (const std::string& id : delta.deleted_reports) ids.erase(id);
  std::vector<std::string> texts;
  std::vector<pg::Param> params;
  std::string sql;
  auto flush = [&]() -> Status {
    if (params.empty()) return {};
    sql.insert(0, "INSERT INTO client_reports (id, seq, record) VALUES ");
    sql += " ON CONFLICT (id) DO UPDATE SET seq = EXCLUDED.seq, record = EXCLUDED.record";
    auto st = conn.exec(sql, std::span<const pg::Param>(params));
    sql.clear();
    params.clear();
    texts.clear();
    return st;
  };
  texts.reserve(kRowsPerStatement);
  for (std::string_view id : ids) {
    const auto entry = delta.next.clients->find(id);
    if (!entry) continue;
    texts.push_back(model::toJSON(entry->record));
    if (!params.empty()) sql += ", ";
    sql += fmt::format("(${}, nextval('report_seq'), ${})", params.size() + 1, params.size() + 2);
    params.emplace_back(entry->key);
    params.emplace_back(texts.back());
    if (texts.size() == kRowsPerStatement) {
      if (auto st = flush(); !st) return st;
    }
  }
  if (auto st = flush(); !st) return st;
  for (const std::string& id : delta.deleted_reports) {
    if (auto st = conn.exec(
            "UPDATE client_reports SET record = NULL, seq = nextval('report_seq') WHERE id = $1",
            {id});
        !st) {
      return st;
    }
  }
  return {};
}

// Every line of the audit files (audit-YYYY-MM-DD.jsonl, in the order of
// their names) in table audit; a torn line (a crash's) is left out, as
// the log's reader leaves it out.
Status importAudit(FileSystem& fs, pg::Connection& conn, const std::string& folder) {
  auto entries = fs.list(folder);
  if (!entries) return is(entries.error(), ErrNotExist) ? Status{} : fail(entries.error());
  for (const DirEntry& e : *entries) {
    if (e.kind != FileKind::kFile || !e.name.ends_with(".jsonl")) continue;
    auto text = readWhole(fs, joinPath(folder, e.name));
    if (!text) return fail(text.error());
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      AuditHead head;
      if (line.empty() || !line.ends_with('}') || !model::decode(line, head)) continue;
      if (auto st =
              conn.exec("INSERT INTO audit (time, actor, action, line) VALUES ($1, $2, $3, $4)",
                        {auditTimeColumn(head.time), head.actor, head.action, line});
          !st) {
        return st;
      }
    }
  }
  return {};
}

// Table audit as the files of the audit log: one per UTC day of the lines.
Status exportAudit(FileSystem& fs, pg::Connection& conn, const std::string& folder) {
  auto rows = conn.query("SELECT time, line FROM audit ORDER BY seq");
  if (!rows) return fail(rows.error());
  if (rows->size() == 0) return {};
  std::map<std::string, std::string> days;
  for (int i = 0; i < rows->size(); ++i) {
    const std::string day(rows->get(i, 0).substr(0, 10));
    days[day].append(rows->get(i, 1)).append("\n");
  }
  if (auto st = makeDirs(fs, folder); !st) return st;
  for (const auto& [day, text] : days) {
    if (auto st = writeFileVia(fs, joinPath(folder, fmt::format("audit-{}.jsonl", day)),
                               [&](WritableFile& f) { return f.write(text); });
        !st) {
      return st;
    }
  }
  return {};
}

// Writes path through path.tmp: filled by fill, flushed, renamed.
Status writeFileVia(FileSystem& fs, const std::string& path,
                    const std::function<Status(WritableFile&)>& fill) {
  const std::string tmp = path + ".tmp";
  auto file = fs.create(tmp, FileSystem::Create::kTruncate);
  if (!file) return fail(file.error());
  Status st = fill(**file);
  if (st) st = (*file)->sync();
  if (st) st = (*file)->close();
  if (st) st = fs.rename(tmp, path);
  if (!st) {
    file->reset();
    removeFile(fs, tmp);
  }
  return st;
}

}  // namespace varnel::store::detail
