// The node-local artifact cache: hits and misses, the content check, the
// size bound with least recently used files out first, the repairs at Open,
// failing file calls and concurrent fills.
#include "internal/store/artifact_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <thread>

#include "tests/store/fault_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace varnel::store::testing {
namespace {

const std::string kNode = "/node";
const std::string kFolder = "/node/artifact-cache";

// Hands content to the sink in two pieces.
ArtifactCache::Fetch fetchOf(std::string content, int* calls = nullptr) {
  return [content = std::move(content), calls](const ArtifactCache::Sink& sink) -> Status {
    if (calls) ++*calls;
    const std::size_t half = content.size() / 2;
    if (auto st = sink(std::string_view(content).substr(0, half)); !st) return st;
    return sink(std::string_view(content).substr(half));
  };
}

// What a file handed out holds.
std::string contentOf(const SendableFile& file) {
  std::string out(static_cast<std::size_t>(file.size), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = readAt(file.fd.get(), filled, std::span(out.data() + filled, out.size() - filled),
                    "artifact");
    if (!n || *n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

std::unique_ptr<ArtifactCache> openCache(FileSystem& fs, const std::string& dir,
                                         std::int64_t max_bytes) {
  auto cache = ArtifactCache::Open(fs, dir, max_bytes);
  EXPECT_TRUE(cache) << cache.error().message();
  return cache ? std::move(*cache) : nullptr;
}

TEST(ArtifactCache, MissFillHit) {
  FaultFs fs;
  auto cache = openCache(fs, kNode, 1 << 20);
  const std::string content = "zip bytes";
  const std::string sha = sha256Hex(content);

  auto miss = cache->open(sha);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(is(miss.error(), ErrNotExist)) << miss.error().message();

  int fetches = 0;
  auto filled = cache->fill(sha, std::ssize(content), fetchOf(content, &fetches));
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(contentOf(*filled), content);
  EXPECT_EQ(fs.files(kFolder), (std::map<std::string, std::string>{{sha, content}}));
  EXPECT_EQ(cache->bytes(), std::ssize(content));

  auto hit = cache->open(sha);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_EQ(contentOf(*hit), content);
  // A fill of a cached artifact is a hit and fetches nothing.
  ASSERT_TRUE(cache->fill(sha, std::ssize(content), fetchOf(content, &fetches)));
  EXPECT_EQ(fetches, 1);

  // An upload's file goes in the same way.
  fs.put("/up/new.zip", "uploaded");
  ASSERT_TRUE(cache->put(sha256Hex("uploaded"), "/up/new.zip"));
  auto uploaded = cache->open(sha256Hex("uploaded"));
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_EQ(contentOf(*uploaded), "uploaded");

  // A file removed behind the cache's back is a miss, and a fill brings it back.
  ASSERT_TRUE(fs.remove(kFolder + "/" + sha));
  EXPECT_FALSE(cache->open(sha));
  EXPECT_EQ(cache->bytes(), std::ssize(std::string("uploaded")));
  ASSERT_TRUE(cache->fill(sha, std::ssize(content), fetchOf(content, &fetches)));
  EXPECT_EQ(fetches, 2);
}

// Refused fills and uploads leave nothing: no file, no count, no hit.
TEST(ArtifactCache, RefusesWhatDoesNotMatch) {
  const std::string content = "zip bytes";
  const std::string sha = sha256Hex(content);
  const std::int64_t size = std::ssize(content);
  const ArtifactCache::Fetch broken = [](const ArtifactCache::Sink& sink) -> Status {
    if (auto st = sink("zip"); !st) return st;
    return fail(Error("read artifact chunk: connection lost"));
  };
  const struct {
    const char* name;
    std::string sha;
    std::int64_t size;
    ArtifactCache::Fetch fetch;
    std::string error;
  } cases[] = {
      {"other content", sha, size, fetchOf("zip bytez"),
       "content has SHA-256 " + sha256Hex("zip bytez")},
      {"shorter", sha, size + 1, fetchOf(content), "9 bytes, expected 10"},
      {"longer", sha, size - 1, fetchOf(content), "more than the expected 8 bytes"},
      {"fetch fails", sha, size, broken, "connection lost"},
      {"upper case", fmt::format("A{}", sha.substr(1)), size, fetchOf(content),
       "64 lower-case hexadecimal"},
      {"short", sha.substr(1), size, fetchOf(content), "64 lower-case hexadecimal"},
      {"a path", fmt::format("../{}", sha.substr(3)), size, fetchOf(content),
       "64 lower-case hexadecimal"},
      {"empty", "", size, fetchOf(content), "64 lower-case hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    auto cache = openCache(fs, kNode, 1 << 20);
    auto filled = cache->fill(c.sha, c.size, c.fetch);
    ASSERT_FALSE(filled);
    EXPECT_NE(filled.error().message().find(c.error), std::string::npos)
        << filled.error().message();
    EXPECT_TRUE(fs.files(kFolder).empty());
    EXPECT_EQ(cache->bytes(), 0);
    EXPECT_FALSE(cache->open(c.sha));
  }

  FaultFs fs;
  auto cache = openCache(fs, kNode, 1 << 20);
  fs.put("/up/x.zip", "zip bytez");
  auto put = cache->put(sha, "/up/x.zip");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message().find("content has SHA-256"), std::string::npos);
  EXPECT_TRUE(fs.files(kFolder).empty());
  EXPECT_FALSE(cache->open(sha));
}

// Each case fills and uses artifacts (a name and a size, or "use" of one)
// in a cache of 100 bytes, then finds exactly `kept` cached.
TEST(ArtifactCache, KeepsTheMostRecentlyUsedWithinTheBound) {
  struct Step {
    std::string name;
    int size = 0;  // 0: open the cached one
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> kept;
  } cases[] = {
      {"within the bound", {{"a", 50}, {"b", 50}}, {"a", "b"}},
      {"oldest out", {{"a", 40}, {"b", 40}, {"c", 40}}, {"b", "c"}},
      {"a hit counts as a use", {{"a", 40}, {"b", 40}, {"a"}, {"c", 40}}, {"a", "c"}},
      {"several out at once", {{"a", 30}, {"b", 30}, {"c", 30}, {"d", 90}}, {"d"}},
      {"one above the bound stays alone", {{"a", 50}, {"big", 150}}, {"big"}},
      {"until the next fill", {{"big", 150}, {"a", 10}}, {"a"}},
      {"re-filled after eviction", {{"a", 60}, {"b", 60}, {"a", 60}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    auto cache = openCache(fs, kNode, 100);
    std::map<std::string, std::string> contents;  // by name
    for (const Step& step : c.steps) {
      if (step.size == 0) {
        ASSERT_TRUE(cache->open(sha256Hex(contents[step.name])));
        continue;
      }
      std::string content = step.name;
      content.resize(step.size, '.');
      contents[step.name] = content;
      ASSERT_TRUE(cache->fill(sha256Hex(content), step.size, fetchOf(content)));
    }
    std::map<std::string, std::string> expected;
    std::int64_t total = 0;
    for (const std::string& name : c.kept) {
      expected[sha256Hex(contents[name])] = contents[name];
      total += std::ssize(contents[name]);
    }
    EXPECT_EQ(fs.files(kFolder), expected);
    EXPECT_EQ(cache->bytes(), total);
    for (const auto& [name, content] : contents) {
      EXPECT_EQ(bool(cache->open(sha256Hex(content))), c.kept.contains(name)) << name;
    }
  }
}

// Open removes interrupted fills, keeps names that are not its own and
// evicts the oldest files (by modification time) beyond a smaller bound.
TEST(ArtifactCache, OpenCleansAndIndexesWhatIsThere) {
  varnel::testing::TempDir tmp;
  const std::string folder = tmp.path() + "/artifact-cache";
  ASSERT_TRUE(makeDirs(folder, 0700));
  const std::string older = "older artifact", newer = "newer one";
  const auto place = [&](const std::string& name, const std::string& content, long mtime) {
    const std::string path = folder + "/" + name;
    ASSERT_TRUE(writeFileSynced(path, content, 0600));
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  place(sha256Hex(older), older, 1'700'000'000);
  place(sha256Hex(newer), newer, 1'700'000'100);
  place(sha256Hex(older) + ".0011223344556677.tmp", "half", 1'700'000'200);
  place("README", "not an artifact", 1'700'000'300);

  auto cache = openCache(FileSystem::Posix(), tmp.path(), 1 << 20);
  EXPECT_EQ(cache->bytes(), std::ssize(older) + std::ssize(newer));
  auto names = listDir(folder).value();
  std::set<std::string> left;
  for (const DirEntry& e : names) left.insert(e.name);
  EXPECT_EQ(left, (std::set<std::string>{sha256Hex(older), sha256Hex(newer), "README"}));
  auto hit = cache->open(sha256Hex(older));
  ASSERT_TRUE(hit);
  EXPECT_EQ(contentOf(*hit), older);
  cache.reset();

  cache = openCache(FileSystem::Posix(), tmp.path(), std::ssize(newer));
  EXPECT_EQ(cache->bytes(), std::ssize(newer));
  EXPECT_FALSE(cache->open(sha256Hex(older)));
  EXPECT_TRUE(cache->open(sha256Hex(newer)));
}

// A fill and an upload on a file system that fails each of their calls in
// turn: they fail with the call's error and leave no file, or (when only the
// opening of the placed file failed) the whole file; hit and file agree.
TEST(ArtifactCache, FailingFileCallLeavesNoHalfFile) {
  const std::string content(3000, 'z');
  const std::string sha = sha256Hex(content);
  for (const bool upload : {false, true}) {
    bool completed = false;
    for (int n = 1; n <= 30 && !completed; ++n) {
      SCOPED_TRACE(fmt::format("{} failing call {}", upload ? "put" : "fill", n));
      FaultFs fs;
      fs.put("/up/a.zip", content);
      auto cache = openCache(fs, kNode, 1 << 20);
      const int before = fs.calls();
      fs.failCall(n);
      const Status st = upload ? cache->put(sha, "/up/a.zip") : [&]() -> Status {
        auto f = cache->fill(sha, std::ssize(content), fetchOf(content));
        if (!f) return fail(f.error());
        EXPECT_EQ(contentOf(*f), content);
        return {};
      }();
      completed = fs.calls() - before < n;
      fs.failCall(0);  // disarmed when the operation made fewer calls
      const auto files = fs.files(kFolder);
      if (completed) {
        ASSERT_TRUE(st) << st.error().message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("input/output error"), std::string::npos)
            << st.error().message();
      }
      if (st) {
        EXPECT_EQ(files.size(), 1u);
      }
      EXPECT_TRUE(files.empty() || files == (std::map<std::string, std::string>{{sha, content}}))
          << files.size() << " files";
      EXPECT_EQ(bool(cache->open(sha)), !files.empty());
      EXPECT_EQ(cache->bytes(), files.empty() ? 0 : std::ssize(content));
    }
    EXPECT_TRUE(completed);
  }
}

// Threads fill one artifact at once: it is fetched once and every caller
// gets it whole. Then threads fill four artifacts of which the bound holds
// two: every caller gets its own content and the cache ends within bounds.
TEST(ArtifactCache, ConcurrentFills) {
  varnel::testing::TempDir tmp;
  constexpr int kThreads = 8;
  const std::string content(200'000, 'c');
  const std::string sha = sha256Hex(content);
  {
    auto cache = openCache(FileSystem::Posix(), tmp.path(), 1 << 20);
    std::atomic<int> fetches = 0;
    const ArtifactCache::Fetch slow = [&](const ArtifactCache::Sink& sink) -> Status {
      ++fetches;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink(content);
    };
    std::latch start(kThreads);
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto f = cache->fill(sha, std::ssize(content), slow);
        if (f && contentOf(*f) == content) ++good;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kThreads);
    EXPECT_EQ(fetches, 1);
    auto names = listDir(tmp.path() + "/artifact-cache").value();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].name, sha);
  }

  std::vector<std::string> contents;
  for (char c : std::string("wxyz")) contents.push_back(std::string(1000, c));
  auto cache = openCache(FileSystem::Posix(), tmp.path(), 2000);
  std::latch start(kThreads);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 40; ++i) {
        const std::string& c = contents[(t + i) % contents.size()];
        auto f = cache->fill(sha256Hex(c), std::ssize(c), fetchOf(c));
        if (!f || contentOf(*f) != c) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache->bytes(), 2000);
  std::int64_t on_disk = 0;
  const auto names = listDir(tmp.path() + "/artifact-cache").value();
  for (const DirEntry& e : names) {
    ASSERT_TRUE(isSha256Hex(e.name)) << e.name;
    auto text = readFile(tmp.path() + "/artifact-cache/" + e.name).value();
    EXPECT_EQ(sha256Hex(text), e.name);
    on_disk += std::ssize(text);
  }
  EXPECT_EQ(on_disk, cache->bytes());
}

}  // namespace
}  // namespace varnel::store::testing
