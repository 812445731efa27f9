// Uploads' temporary files: created through the server's file calls, and
// removed when a killed server left them behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/httpapi/httpapi.hpp"
#include "tests/http_logic/fakes.hpp"
#include "tests/store/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::httpapi {
namespace {

using namespace std::chrono_literals;

// Shifts the current time forward, so a sweep given the result as its clock sees freshly written
// files as that old. No test has to wait or change a file's timestamps.
Time later(std::chrono::nanoseconds by) {
  return Time::FromUnixNano(Time::Now().unixNano() + by.count());
}

// Sorted, because a directory iterator gives entries in no fixed order and the tests compare whole
// lists. Directories and links are listed too.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StaleUploads, OnlyUploadFilesUnchangedForLongerThanTheAgeGo) {
  testing::TempDir dir;
  const std::string uploads = dir.file("tmp");
  ASSERT_TRUE(makeDirs(uploads, 0700));
  // Only digits between the prefix and ".zip" make a name match. The longest number is 2^64 - 1,
  // the largest unsigned 64-bit value. No digits, a letter after them or a further suffix each
  // keep a file.
  for (const char* name :
       {"varnel-upload-123.zip", "varnel-upload-18446744073709551615.zip", "varnel-upload-.zip",
        "varnel-upload-12a.zip", "varnel-upload-1.zip.tmp", "other.zip"}) {
    ASSERT_TRUE(writeFileSynced(uploads + "/" + name, "zip", 0600));
  }
  // Both names match the pattern, but one is a directory and the other a symbolic link. They have
  // to survive the sweep although their names and age fit.
  ASSERT_TRUE(makeDirs(uploads + "/varnel-upload-7.zip", 0700));
  ASSERT_EQ(::symlink("other.zip", (uploads + "/varnel-upload-8.zip").c_str()), 0);
  const std::vector<std::string> all = names(uploads);
  UniqueFd log_fd(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  Logger logger("", log_fd.get());

  // 59 minutes is below the one-hour age, so nothing goes and nothing is logged.
  RemoveStaleUploads(store::FileSystem::Posix(), uploads, later(59min), 1h, logger);
  EXPECT_EQ(names(uploads), all);
  EXPECT_EQ(readFile(dir.file("log")), "");

  RemoveStaleUploads(store::FileSystem::Posix(), uploads, later(61min), 1h, logger);
  EXPECT_EQ(names(uploads),
            (std::vector<std::string>{"other.zip", "varnel-upload-.zip", "varnel-upload-1.zip.tmp",
                                      "varnel-upload-12a.zip", "varnel-upload-7.zip",
                                      "varnel-upload-8.zip"}));
  const std::string log = readFile(dir.file("log")).value_or("");
  for (const char* removed : {"varnel-upload-123.zip", "varnel-upload-18446744073709551615.zip"}) {
    // The leading space and the final newline pin the message to the end of its line, with the
    // full path and nothing after it.
    EXPECT_NE(log.find(" removed stale upload file " + uploads + "/" + removed + "\n"),
              std::string::npos)
        << log;
  }

  // A folder that does not exist ends in a log line; the call itself reports nothing to its
  // caller.
  RemoveStaleUploads(store::FileSystem::Posix(), dir.file("missing"), later(2h), 1h, logger);
  EXPECT_NE(readFile(dir.file("log"))
                .value_or("")
                .find("stale uploads: open " + dir.file("missing") + ": no such file or directory"),
            std::string::npos);
}

TEST(StaleUploads, AFailedRemovalIsLoggedAndTheSweepGoesOn) {
  testing::TempDir dir;
  store::testing::FaultFs fs;
  fs.put("/tmp/varnel-upload-1.zip", "zip");
  fs.put("/tmp/varnel-upload-2.zip", "zip");
  UniqueFd log_fd(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  Logger logger("", log_fd.get());

  fs.failCall(3);  // list, status of the first, then its removal
  RemoveStaleUploads(fs, "/tmp", later(2h), 1h, logger);
  // Just the one removal fails: the first file stays and the second is still removed.
  EXPECT_EQ(fs.files("/tmp"), (std::map<std::string, std::string>{{"varnel-upload-1.zip", "zip"}}));
  const std::string log = readFile(dir.file("log")).value_or("");
  EXPECT_NE(log.find("stale uploads: remove /tmp/varnel-upload-1.zip: input/output error\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("removed stale upload file /tmp/varnel-upload-2.zip\n"), std::string::npos)
      << log;
}

TEST(UploadFile, FailedCreationAnswers500AndLeavesNothing) {
  testing::TempDir dir;
  auto store = store::Store::Open(dir.file("data"));
  ASSERT_TRUE(store) << store.error().message();
  // Declared before the server, which is handed its address and uses it during the request, so it
  // is destroyed after the server.
  store::testing::FaultFs fs;
  // A file that was there before shows that cleaning up after the failure neither adds to the
  // folder nor takes anything else from it.
  fs.put(UploadFolder() + "/keep", "");
  UniqueFd log_fd(::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  Logger logger("", log_fd.get());
  auto server = Server::New(
      **store,
      Config{.AdminToken = "admin", .ClientToken = "client", .SigningKey = "key", .Files = &fs});
  ASSERT_TRUE(server) << server.error().message();

  http::Request r;
  r.method = "POST";
  r.path = r.raw_path = r.target = "/api/v1/admin/policies/Baseline/versions";
  r.headers.set("Authorization", "Bearer admin");
  r.headers.set("Content-Type", "multipart/form-data; boundary=b");
  r.body_ = std::make_unique<http::testing::FakeBody>("--b--\r\n", 64);
  http::testing::FakeWriter w;
  // Armed after the server is built and just before the request, so that the failure hits the
  // opening of the upload's temporary file.
  fs.failCall(1);
  http::testing::run((*server)->Handler()(w, r));
  EXPECT_EQ(w.status(), 500);
  // Only the start is compared, since the rest of the file name is not known here.
  EXPECT_TRUE(w.body.starts_with("{\"error\":\"open " + UploadFolder() + "/varnel-upload-"))
      << w.body;
  EXPECT_EQ(fs.files(UploadFolder()), (std::map<std::string, std::string>{{"keep", ""}}));
}

}  // namespace
}  // namespace varnel::httpapi
