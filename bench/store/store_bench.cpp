// Catalog store costs as the number of client reports grows: opening the
// catalog, one report alone (its insert and its own save), a burst of 1000
// reports at once (they share saves), the whole catalog's encoding as compact
// JSON re-indented against the one-pass indented writer, and the lookup of a
// prepared manifest, without and with a rollout (which picks by the client's
// bucket). Prints one table; run with `make bench` or
// build/bench/store_bench.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/store/store.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double medianMillis(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f(i);
    t.push_back(millis(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

model::ClientReport report(int i) {
  return model::ClientReport{.ClientID = fmt::format("client-{:06}", i),
                             .Hostname = fmt::format("PC-{:06}", i),
                             .Profile = "desktops",
                             .Generation = std::string(64, 'a'),
                             .Success = true,
                             .Message = "applied 5 policies",
                             .AgentVersion = "0.2.2",
                             .ReportedAt = Time::Now(),
                             .AppliedAt = Time::Now(),
                             .OperatingSystem = "windows"};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/varnel-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  fmt::print("{:>8} {:>9} {:>10} {:>11} {:>14} {:>15} {:>12} {:>10} {:>10}\n", "clients",
             "file KiB", "Open", "one report", "1000 at once", "compact+indent", "one pass",
             "manifest", "+rollout");
  for (int n : {1000, 10000, 100000}) {
    const std::string dir = fmt::format("{}/n{}", root, n);
    auto opened = store::Store::Open(dir);
    if (!opened) {
      fmt::print("open: {}\n", opened.error().message());
      return 1;
    }
    store::Store& s = **opened;
    // Five policies in one profile, as a typical manifest.
    const std::string zip = root + "/src.zip";
    (void)writeFileSynced(zip, "zip", 0600);
    std::vector<model::ProfilePolicy> entries;
    for (int p = 0; p < 5; ++p) {
      const std::string name = fmt::format("policy{}", p);
      (void)s.ImportPolicy(name, "", {zip, sha256Hex("zip"), std::string(64, 'b'), 3, 2, 1}, false,
                           Time::Now());
      entries.push_back({name, "latest"});
    }
    (void)s.SetProfile("desktops", entries, Time::Now());
    // Add the reports to the catalog file directly rather than through n saves.
    model::Catalog bulk;
    (void)model::decode(readFile(dir + "/catalog.json").value_or("{}"), bulk);
    for (int i = 0; i < n - 1; ++i) bulk.Clients[report(i).ClientID] = report(i);
    const std::string text = model::indentJSON(model::toJSON(bulk));
    (void)writeFileSynced(dir + "/catalog.json", text, 0600);
    const double open_ms = medianMillis(1, [&](int) { opened = store::Store::Open(dir); });
    store::Store& full = **opened;
    const int runs = n >= 100000 ? 5 : 15;
    const double put = medianMillis(runs, [&](int i) { (void)full.PutClientReport(report(i)); });
    const double burst = medianMillis(3, [&](int) {
      std::mutex mu;
      std::condition_variable cv;
      int answered = 0;
      for (int i = 0; i < 1000; ++i) {
        full.PutClientReport(report(i), [&](Status) {
          std::lock_guard lock(mu);
          ++answered;
          cv.notify_one();
        });
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return answered == 1000; });
    });
    const double two_pass = medianMillis(runs, [&](int) {
      if (model::indentJSON(model::toJSON(bulk)).empty()) abort();
    });
    const double one_pass = medianMillis(runs, [&](int) {
      if (model::toIndentedJSON(bulk).empty()) abort();
    });
    const double lookup =
        medianMillis(201, [&](int) { (void)full.PreparedManifestOf("desktops"); }) * 1000.0;
    if (!full.SetRollout("desktops", {.Percent = 10}, Time::Now())) abort();
    std::vector<std::string> ids;
    for (int i = 0; i < 201; ++i) ids.push_back(report(i).ClientID);
    const double picked =
        medianMillis(201, [&](int i) { (void)full.PreparedManifestOf("desktops", ids[i]); }) *
        1000.0;
    fmt::print(
        "{:>8} {:>9} {:>7.1f} ms {:>8.2f} ms {:>11.2f} ms {:>12.2f} ms {:>9.2f} ms {:>7.2f} us "
        "{:>7.2f} us\n",
        n, text.size() / 1024, open_ms, put, burst, two_pass, one_pass, lookup, picked);
  }
  (void)removeAll(root);
  return 0;
}
