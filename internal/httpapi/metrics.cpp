// GET /metrics: the request counts of the middleware, the HTTP server's
// connections, the store's saves, the catalog and its clients as the console
// counts them, and the process's own figures.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

using metrics::Exposition;

// Upper bounds in seconds, ascending from 0.1 ms to 10 s. record and write both build their
// histograms from this array, so the histograms of different shards merge bucket by bucket.
constexpr std::array<double, 16> kRequestSecondsBounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// The console shows a client as stale once its last report is older than a
// day (or has no time).
constexpr std::int64_t kStaleAfterMs = 24 * 60 * 60 * 1000;
// The order is a contract with clientStatus, whose result indexes this array and the count arrays
// sized by it.
constexpr std::array<std::string_view, 4> kClientStatuses{"success", "error", "stale", "drift"};

// Returns an index into kClientStatuses. The tests run in order of precedence: staleness hides
// drift, and drift hides success, so a client that succeeded but reports "drift" counts as drift.
std::size_t clientStatus(const model::ClientReport& report, const Time& now) {
  // The nanosecond difference may be negative and then corrects the whole seconds: now 100 s and a
  // report at 99 s plus 900,000,000 ns give 1000 - 900 = 100 ms. A report dated ahead of now has a
  // negative age and is not stale.
  const std::int64_t age_ms = (now.unix_seconds - report.ReportedAt.unix_seconds) * 1000 +
                              (now.nanos - report.ReportedAt.nanos) / 1'000'000;
  if (age_ms > kStaleAfterMs) return 2;
  if (report.Compliance == "drift") return 3;
  return report.Success ? 0 : 1;
}

// metrics and next are held by reference across the await, so the handler made by countRequests
// must outlive each request it serves.
http::Task<void> counted(RequestMetrics& metrics, const http::Handler& next,
                         http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await next(w, r);
  // The label is taken after next has run, because the routing happens inside next; before it no
  // route has been matched.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // A handler that wrote nothing has answered 200.
  metrics.record(routeLabel(r), w.status() == 0 ? 200 : w.status(), took.count(), w.bodyBytes());
}

void writeConnections(Exposition& out, const http::Server::ConnectionFigures& figures) {
  out.family("varnel_http_connections_open", "gauge", "Connections being served.");
  out.sample("varnel_http_connections_open", {}, static_cast<double>(figures.open));
  out.family("varnel_http_connections_closed_at_cap_total", "counter",
             "Idle connections closed to make room for a new client at the connection cap.");
  out.sample("varnel_http_connections_closed_at_cap_total", {},
             static_cast<double>(figures.closed_at_cap));
}

// Both results are written even at zero, so the two series exist before the first save or failure.
void writeSaves(Exposition& out, const store::SaveFigures& saves) {
  out.family("varnel_store_saves_total", "counter", "Saves of the catalog file by result.");
  out.sample("varnel_store_saves_total", {{"result", "ok"}}, static_cast<double>(saves.ok));
  out.sample("varnel_store_saves_total", {{"result", "failed"}}, static_cast<double>(saves.failed));
  out.family("varnel_store_save_duration_seconds", "histogram", "Time of each catalog save.");
  out.histogram("varnel_store_save_duration_seconds", {}, saves.seconds);
  out.family("varnel_store_reports_per_save", "histogram",
             "Client reports written by each catalog save.");
  out.histogram("varnel_store_reports_per_save", {}, saves.reports);
}

void writeCatalog(Exposition& out, const store::Store& store) {
  // Taken once, so that all clients are judged against the same instant.
  const Time now = Time::Now();
  // Counts by the profile name as reported; names outside the catalog are
  // folded into "other" below.
  std::map<std::string, std::array<std::uint64_t, kClientStatuses.size()>, std::less<>> reported;
  const store::CatalogFigures figures = store.Figures([&](const model::ClientReport& report) {
    // A profile's first report creates its row with all counts at zero.
    ++reported[report.Profile][clientStatus(report, now)];
  });
  const auto gauge = [&out](std::string_view name, std::string_view help, std::int64_t value) {
    out.family(name, "gauge", help);
    out.sample(name, {}, static_cast<double>(value));
  };
  gauge("varnel_catalog_policies", "Policies in the catalog.", figures.policies);
  gauge("varnel_catalog_versions", "Policy versions in the catalog.", figures.versions);
  gauge("varnel_catalog_profiles", "Profiles in the catalog.", figures.profiles);
  gauge("varnel_catalog_bytes", "Bytes of all artifacts in the catalog.", figures.bytes);

  // The keys are views into figures.profile_names, which must stay unchanged while this map is in
  // use.
  std::map<std::string_view, std::array<std::uint64_t, kClientStatuses.size()>> by_label;
  // Each catalog profile gets a row of zeros first, so a profile without clients still has its
  // series.
  for (const std::string& name : figures.profile_names) by_label[name] = {};
  // The reference stays valid through later lookups, since a std::map never moves its elements.
  auto& other = by_label["other"];
  for (const auto& [profile, counts] : reported) {
    // The binary search needs profile_names in sorted order. With the catalog holding a and b,
    // three reports for a and two for an unlisted x give a 3, b 0 and "other" 2, so clients cannot
    // add label values by inventing names.
    const bool known =
        std::binary_search(figures.profile_names.begin(), figures.profile_names.end(), profile);
    auto& into = known ? by_label[profile] : other;
    for (std::size_t i = 0; i < counts.size(); ++i) into[i] += counts[i];
  }
  out.family("varnel_clients", "gauge",
             "Clients by profile and by the status the console shows for their last report.");
  for (const auto& [profile, counts] : by_label) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      out.sample("varnel_clients", {{"profile", profile}, {"status", kClientStatuses[i]}},
                 static_cast<double>(counts[i]));
    }
  }
}

// The open descriptors: the entries of /proc/self/fd but the one that lists it.
double openFileDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  // Without a readable /proc the gauge shows 0 instead of failing the whole answer.
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the descriptors themselves are named by digits.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory stream was open while it was read and so counted itself: entries 0, 1, 2 and 7,
  // with 7 being the stream, give 3.
  return count - 1;
}

// The process's start as seconds since the epoch: its start in clock ticks
// after boot (field 22 of /proc/self/stat) plus the boot time of /proc/stat.
double startTimeSeconds() {
  const auto stat = readFile("/proc/self/stat");
  const auto system = readFile("/proc/stat");
  if (!stat || !system) return 0;
  // Fields after the command, which may hold spaces, are counted from its ')'.
  std::size_t pos = stat->rfind(')');
  // Starting at the ')' that ends field 2, each pass moves pos to the space before the next field;
  // after 20 passes it stands before field 22.
  for (int field = 2; field < 22 && pos != std::string::npos; ++field) {
    pos = stat->find(' ', pos + 1);
  }
  const auto btime = system->find("btime ");
  if (pos == std::string::npos || btime == std::string::npos) return 0;
  // strtod stops at the space after the field, so the rest of the line does no harm.
  const double ticks = std::strtod(stat->c_str() + pos + 1, nullptr);
  // "btime " is six characters long, so the number starts at btime + 6.
  const double boot = std::strtod(system->c_str() + btime + 6, nullptr);
  // With a boot time of 1,700,000,000 and 12,345 ticks at 100 per second, the result is
  // 1,700,000,123.45.
  return boot + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void writeProcess(Exposition& out) {
  // Zeroed first, so a failed getrusage reports 0 and not stray memory.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  out.sample("process_cpu_seconds_total", {}, seconds(usage.ru_utime) + seconds(usage.ru_stime));

  double resident = 0;
  if (const auto statm = readFile("/proc/self/statm")) {
    const auto space = statm->find(' ');
    if (space != std::string::npos) {
      // The second field of statm is the resident size in pages: 1200 pages of 4096 bytes are
      // 4,915,200 bytes. The gauge stays 0 when the file cannot be read.
      resident = std::strtod(statm->c_str() + space + 1, nullptr) *
                 static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
  }
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, resident);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, openFileDescriptors());
  rlimit limit{};
  // This is the soft limit, the one in force; an unlimited or unreadable limit is shown as 0.
  const double max_fds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? static_cast<double>(limit.rlim_cur)
                             : 0;
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", {}, max_fds);
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, startTimeSeconds());
}

}  // namespace

RequestMetrics::RequestMetrics() : shards_(std::vector<Route>{}) {}

// Adds one finished request to the route list of a shard. Routes and codes are found by linear
// search and appended on first use, so both lists stay as short as the set of labels and codes
// seen.
void RequestMetrics::record(std::string_view route, int code, double seconds, std::int64_t bytes) {
  shards_.update([&](std::vector<Route>& routes) {
    auto it = std::find_if(routes.begin(), routes.end(),
                           [route](const Route& r) { return r.route == route; });
    if (it == routes.end()) {
      it = routes.insert(routes.end(), Route{route, {}, metrics::Histogram(kRequestSecondsBounds)});
    }
    auto code_it = std::find_if(it->codes.begin(), it->codes.end(),
                                [code](const auto& c) { return c.first == code; });
    if (code_it == it->codes.end()) code_it = it->codes.insert(it->codes.end(), {code, 0});
    ++code_it->second;
    it->seconds.observe(seconds);
    // A negative size counts as 0; cast directly, -1 would add 2^64 - 1 to the total.
    it->bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
  });
}

// Sums the shards into one record per route first, then writes the three families one after
// another, because the samples of a family have to stand together in the text format.
void RequestMetrics::write(Exposition& out) const {
  struct Folded {
    std::map<int, std::uint64_t> codes;
    metrics::Histogram seconds{kRequestSecondsBounds};
    std::uint64_t bytes = 0;
  };
  // The sorted map gives the routes the same order in each answer, whichever shard saw them first.
  std::map<std::string_view, Folded> folded;
  shards_.forEach([&](const std::vector<Route>& routes) {
    for (const Route& r : routes) {
      Folded& f = folded[r.route];
      // Codes add up across shards: 200 five times in one and three times in another gives 8.
      for (const auto& [code, n] : r.codes) f.codes[code] += n;
      f.seconds.merge(r.seconds);
      f.bytes += r.bytes;
    }
  });
  out.family("varnel_http_requests_total", "counter", "HTTP requests by route and status code.");
  for (const auto& [route, f] : folded) {
    for (const auto& [code, n] : f.codes) {
      out.sample("varnel_http_requests_total", {{"route", route}, {"code", std::to_string(code)}},
                 static_cast<double>(n));
    }
  }
  out.family("varnel_http_request_duration_seconds", "histogram",
             "Time from the request's head to the end of its answer, by route.");
  for (const auto& [route, f] : folded) {
    out.histogram("varnel_http_request_duration_seconds", {{"route", route}}, f.seconds);
  }
  out.family("varnel_http_response_bytes_total", "counter", "Response body bytes by route.");
  for (const auto& [route, f] : folded) {
    out.sample("varnel_http_response_bytes_total", {{"route", route}},
               static_cast<double>(f.bytes));
  }
}

// Turns "GET /api/v1/admin/policies/{name}" into "/api/v1/admin/policies/{name}", so methods share
// a label and names in paths do not multiply the series. A pattern without a space, such as the
// empty one, gives "other".
std::string_view routeLabel(const http::Request& r) {
  const auto space = r.pattern.find(' ');
  return space == std::string_view::npos ? std::string_view("other") : r.pattern.substr(space + 1);
}

// metrics is captured by reference and must outlive the returned handler.
http::Handler countRequests(RequestMetrics& metrics, http::Handler next) {
  return [&metrics, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return counted(metrics, next, w, r);
  };
}

// requests_ can be used unchecked: routes registers this endpoint under the same condition, a set
// metrics token, under which New creates requests_. A scrape is recorded after its answer is
// written, so it first shows up in the next one.
http::Task<void> Server::metrics(W& w, R&) const {
  Exposition out;
  requests_->write(out);
  if (cfg_.Connections) writeConnections(out, cfg_.Connections());
  writeSaves(out, store_.Saves());
  writeCatalog(out, store_);
  writeProcess(out);
  w.headers().set("Content-Type", metrics::kContentType);
  w.headers().set("Cache-Control", "no-store");
  co_await writeBody(w, 200, out.text());
}

}  // namespace varnel::httpapi
