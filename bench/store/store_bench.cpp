// Catalog store costs as the number of client reports grows: opening the
// catalog, one report alone (its insert and its own save), a burst of 1000
// reports at once (they share saves), the whole catalog's encoding as compact
// JSON re-indented against the one-pass indented writer, and the lookup of a
// prepared manifest, without and with a rollout (which picks by the client's
// bucket); then the cost of preparing manifests with the HMAC signature alone
// against HMAC and ECDSA with a serial. Prints two tables; run with
// `make bench` or build/bench/store_bench.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/httpapi/httpapi.hpp"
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

// Five policies of one version each, the entries of a typical profile.
std::vector<model::ProfilePolicy> fivePolicies(store::Store& s, const std::string& root) {
  const std::string zip = root + "/src.zip";
  (void)writeFileSynced(zip, "zip", 0600);
  std::vector<model::ProfilePolicy> entries;
  for (int p = 0; p < 5; ++p) {
    const std::string name = fmt::format("policy{}", p);
    (void)s.ImportPolicy(name, "", {zip, sha256Hex("zip"), std::string(64, 'b'), 3, 2, 1}, false,
                         Time::Now());
    entries.push_back({name, "latest"});
  }
  return entries;
}

// Every profile's manifest prepared afresh (SignManifestsWith re-signs all),
// with the HMAC alone and with the ECDSA seal and serials as the server makes
// them; per manifest.
int prepareBench(const std::string& root) {
  const std::string key_path = root + "/manifest-key.pem";
  if (std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                   key_path + " 2>/dev/null")
                      .c_str()) != 0) {
    fmt::print("openssl genpkey failed\n");
    return 1;
  }
  auto key = httpapi::ManifestPrivateKey::Load(key_path);
  if (!key) {
    fmt::print("manifest key: {}\n", key.error().message());
    return 1;
  }
  auto hmac = [](std::string_view json) { return hexEncode(hmacSha256("bench-key", json)); };
  fmt::print("\n{:>8} {:>14} {:>16} {:>8}\n", "profiles", "HMAC", "HMAC+ECDSA", "ratio");
  for (int n : {100, 1000}) {
    const std::string dir = fmt::format("{}/prepare{}", root, n);
    auto opened = store::Store::Open(dir);
    if (!opened) return 1;
    store::Store& s = **opened;
    const auto entries = fivePolicies(s, root);
    for (int i = 0; i < n; ++i) (void)s.SetProfile(fmt::format("p{:04}", i), entries, Time::Now());
    const double plain = medianMillis(9, [&](int) { s.SignManifestsWith(hmac); });
    const double sealed = medianMillis(9, [&](int) {
      store::ManifestSigning signing{
          .sign = hmac,
          .seal = [k = *key](std::string_view profile, std::int64_t serial,
                             std::string_view json) -> Result<std::string> {
            auto sig = k->sign(model::manifestSigningInput(profile, serial, json));
            if (!sig) return fail(sig.error());
            return model::formatManifestSignature(
                {.KeyID = k->keyID(), .Serial = serial, .Signature = std::move(*sig)});
          },
          .serials = s.SerialFile()};
      if (!s.SignManifestsWith(std::move(signing))) abort();
    });
    fmt::print("{:>8} {:>11.2f} us {:>13.2f} us {:>7.2f}x\n", n, plain * 1000 / n,
               sealed * 1000 / n, sealed / plain);
  }
  return 0;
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
    (void)s.SetProfile("desktops", fivePolicies(s, root), Time::Now());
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
  const int prepared = prepareBench(root);
  (void)removeAll(root);
  return prepared;
}
