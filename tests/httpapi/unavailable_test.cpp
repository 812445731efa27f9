// A store whose database cannot be reached, as the API answers it: GET
// /readyz says so with 503, and changes, reports and audited changes answer
// 503 with "Retry-After: 5" in the admin API's error form until the database
// is back.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/httpapi/httpapi.hpp"
#include "internal/pg/pg.hpp"
#include "tests/http_logic/fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpapi {
namespace {

// What a store or log on an unreachable database fails with.
Error unavailable() { return wrap(pg::ErrUnavailable, "connect to database"); }

// The system's file calls, except that while down every file the store would
// create fails as a commit to an unreachable database does.
class DownFs final : public store::FileSystem {
 public:
  // Atomic, so that the test can flip it while another thread is calling create.
  std::atomic<bool> down = false;

  Result<std::unique_ptr<store::WritableFile>> create(const std::string& path,
                                                      Create how) override {
    // Only creating files fails; reading, renaming and listing go on as before. A save that starts
    // with a new file therefore fails at that step, with the error text "connect to database:
    // database unavailable".
    if (down) return fail(unavailable());
    return real_.create(path, how);
  }
  Result<std::unique_ptr<store::ReadableFile>> open(const std::string& path) override {
    return real_.open(path);
  }
  Result<store::SendableFile> openToSend(const std::string& path) override {
    return real_.openToSend(path);
  }
  Status rename(const std::string& from, const std::string& to) override {
    return real_.rename(from, to);
  }
  Status remove(const std::string& path) override { return real_.remove(path); }
  Result<std::vector<DirEntry>> list(const std::string& dir) override { return real_.list(dir); }
  Result<FileKind> kind(const std::string& path) override { return real_.kind(path); }
  Result<store::FileStatus> status(const std::string& path) override { return real_.status(path); }
  Status makeDir(const std::string& path) override { return real_.makeDir(path); }
  Status syncDir(const std::string& path) override { return real_.syncDir(path); }

 private:
  // Refers to the shared system implementation, which this class neither owns nor destroys.
  store::FileSystem& real_ = store::FileSystem::Posix();
};

// An audit log in memory that fails like the database while down.
class MemoryAudit final : public AuditLog {
 public:
  std::atomic<bool> down = false;
  Status append(const AuditEntry& entry) override {
    // Fails before the list is touched, so a refused entry leaves no trace. The second wrap adds a
    // prefix to the error, and the server must still recognise it as an unavailable database.
    if (down) return fail(wrap(unavailable(), "write audit line"));
    std::lock_guard lock(mu_);
    lines_.push_back(entry);
    return {};
  }
  Result<std::vector<AuditEntry>> query(const AuditQuery&) const override {
    std::lock_guard lock(mu_);
    // Copies the entries in reverse, newest first, while the lock is held; the query's filters are
    // ignored.
    return std::vector<AuditEntry>(lines_.rbegin(), lines_.rend());
  }

 private:
  // Mutable because query is const but has to lock as well.
  mutable std::mutex mu_;
  std::vector<AuditEntry> lines_;
};

struct Answer {
  int status = 0;
  std::string body, retry_after;
};

// Runs one request through the server's handler inside the test process, without a socket, and
// copies out what the fake writer received.
Answer call(const Server& server, std::string method, std::string path, std::string bearer,
            std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  // All three fields get the same text, so this helper suits only paths without a query or
  // escapes.
  r.path = r.raw_path = r.target = std::move(path);
  r.remote = "127.0.0.1:5000";
  r.headers.set("Authorization", "Bearer " + bearer);
  // Has to look at body before the next statement moves it away.
  if (!body.empty()) r.headers.set("Content-Type", "application/json");
  r.body_ = std::make_unique<http::testing::FakeBody>(std::move(body), 64);
  http::testing::FakeWriter w;
  http::testing::run(server.Handler()(w, r));
  // Copies status, body and header into the result, because the writer ends with this function.
  return {w.status(), w.body, std::string(w.sent().get("Retry-After"))};
}

// Returns a new value for each server, since Server::New takes it by move. It has no Ready
// function, token file or audit log; the tests add those they need.
Config config() {
  return Config{
      .AdminToken = "admin", .ClientToken = "client", .SigningKey = "key", .ServerVersion = "9.9"};
}

TEST(Readyz, OnlyWithADatabaseAndItsAnswer) {
  varnel::testing::TempDir dir;
  auto store = store::Store::Open(dir.file("data"));
  ASSERT_TRUE(store) << store.error().message();
  // Without a Ready function the path answers 404. Otherwise the function's result decides between
  // 200 and 503, and the error text shows the wraps from the outside in: "ping", "connect to
  // database", "database unavailable".
  const struct {
    const char* name;
    std::function<Status()> ready;
    int status;
    std::string body;
  } cases[] = {
      {"data directory store", nullptr, 404, "404 page not found\n"},
      {"database answers", [] { return Status{}; }, 200,
       "{\"status\":\"ready\",\"version\":\"9.9\"}\n"},
      {"database down", [] { return Status(fail(wrap(unavailable(), "ping"))); }, 503,
       "{\"error\":\"ping: connect to database: database unavailable\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    cfg.Ready = c.ready;
    auto server = Server::New(**store, std::move(cfg));
    ASSERT_TRUE(server) << server.error().message();
    const Answer a = call(**server, "GET", "/readyz", "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Health stays as it is whatever the database does.
    EXPECT_EQ(call(**server, "GET", "/healthz", "").status, 200);
  }
}

// Goes through both set-ups on one store, and in each one through the outages: a change works,
// fails with 503 while the flag is set, and works again once it is cleared.
TEST(Unavailable, ChangesAndReportsAnswer503WithRetryAfter) {
  varnel::testing::TempDir dir;
  // Declared before the store, which keeps a pointer to it, so that it is destroyed after the
  // store.
  DownFs fs;
  auto store = store::Store::Open(dir.file("data"), {.fs = &fs});
  ASSERT_TRUE(store) << store.error().message();
  // The file holds only the SHA-256 of the token; requests send "alice-token" itself.
  ASSERT_TRUE(writeFileSynced(dir.file("admins.json"),
                              R"({"admins":[{"name":"alice","role":"admin","token_sha256":")" +
                                  sha256Hex("alice-token") + R"("}]})",
                              0600));
  // One policy for the profile to follow, imported as an upload would be.
  ASSERT_TRUE(writeFileSynced(dir.file("base.zip"), "zip", 0600));
  // The hash is that of the text "zip" just written to the file.
  const store::ImportSource source{
      dir.file("base.zip"), sha256Hex("zip"), std::string(64, 'a'), 3, 2, 1};
  ASSERT_TRUE((*store)->ImportPolicy("base", "", source, false, Time::Now()));
  // Shared with the server, so the test can still reach its down flag; created before the loop
  // because the outage list names it in both rounds.
  auto audit = std::make_shared<MemoryAudit>();
  for (const bool audited : {false, true}) {
    SCOPED_TRACE(audited ? "audited" : "without an audit log");
    Config cfg = config();
    if (audited) {
      cfg.AdminTokensPath = dir.file("admins.json");
      cfg.Audit = audit;
    }
    auto server = Server::New(**store, std::move(cfg));
    ASSERT_TRUE(server) << server.error().message();
    // With a token file the caller is the named admin from it, otherwise the single token of the
    // configuration.
    const std::string admin = audited ? "alice-token" : "admin";
    const std::string profile = R"({"policies":[{"policy":"base","version":"latest"}]})";
    const std::string report = R"({"client_id":"pc1","profile":"lab","success":true})";
    // These two calls show that everything works before the outage. They also create the profile
    // and the client that the requests below try to change or delete, so a 503 cannot hide a
    // missing target.
    const Answer set = call(**server, "PUT", "/api/v1/admin/profiles/lab", admin, profile);
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_EQ(call(**server, "POST", "/api/v1/client/report", "client", report).status, 204);

    const struct {
      const char* what;
      // A reference, because an atomic cannot be copied and the flag to flip is the one the store
      // or log reads.
      std::atomic<bool>& down;
    } outages[] = {{"store", fs.down}, {"audit log", audit->down}};
    for (const auto& outage : outages) {
      // A server without an audit log never looks at this flag, so its changes would succeed and
      // the 503 checks would fail.
      if (!audited && std::string_view(outage.what) == "audit log") continue;
      SCOPED_TRACE(outage.what);
      outage.down = true;
      // The requests run in the order written. Each is refused, so the profile is still there for
      // the DELETE after the PUT.
      const Answer answers[] = {
          call(**server, "PUT", "/api/v1/admin/profiles/lab", admin, profile),
          call(**server, "DELETE", "/api/v1/admin/profiles/lab", admin),
          call(**server, "DELETE", "/api/v1/admin/clients/pc1", admin),
      };
      for (const Answer& a : answers) {
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.retry_after, "5");
        EXPECT_TRUE(a.body.starts_with("{\"error\":\"")) << a.body;
        EXPECT_NE(a.body.find("database unavailable"), std::string::npos) << a.body;
      }
      // The client's report is tried only with the store down; for the audit log the three admin
      // changes are enough.
      if (std::string_view(outage.what) == "store") {
        const Answer a = call(**server, "POST", "/api/v1/client/report", "client", report);
        EXPECT_EQ(a.status, 503) << a.body;
        EXPECT_EQ(a.retry_after, "5");
        EXPECT_NE(a.body.find("database unavailable"), std::string::npos) << a.body;
      }
      // Reads are served from memory meanwhile.
      EXPECT_EQ(call(**server, "GET", "/api/v1/admin/profiles", admin).status, 200);
      // Cleared before the next outage starts, so only one of the two is down at a time; the PUT
      // after it shows that the same server recovers without a restart.
      outage.down = false;
      EXPECT_EQ(call(**server, "PUT", "/api/v1/admin/profiles/lab", admin, profile).status, 200);
    }
    // Other failures keep their statuses and no Retry-After.
    const Answer missing = call(**server, "DELETE", "/api/v1/admin/profiles/none", admin);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.retry_after, "");
    // Reports are accepted again after the outages, on the server that refused them before.
    const Answer reported = call(**server, "POST", "/api/v1/client/report", "client", report);
    EXPECT_EQ(reported.status, 204) << reported.body;
  }
}

}  // namespace
}  // namespace varnel::httpapi
