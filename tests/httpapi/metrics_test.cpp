// GET /metrics of the server program, read back with a small reader of the
// text exposition format: families and their types, label sets, counters that
// rise with requests, the catalog and its clients, and the route's guard.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/blackbox.hpp"

namespace varnel::testing {
namespace {

constexpr std::string_view kMetricsToken = "metrics-secret-token";
const std::string kManifestRoute = "/api/v1/profiles/{name}/manifest";

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// What a scrape holds: each family's TYPE, and the samples in order.
struct Scrape {
  std::map<std::string, std::string> types;
  std::vector<Sample> samples;

  // The value of the sample with exactly these labels; nullopt when absent.
  std::optional<double> value(const std::string& name, const Labels& labels = {}) const {
    for (const Sample& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
  std::vector<Sample> all(const std::string& name) const {
    std::vector<Sample> out;
    for (const Sample& s : samples) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
};

// The family a sample belongs to: its own name, or a histogram's name for
// the _bucket, _sum and _count series.
std::string familyOf(const Scrape& scrape, const std::string& name) {
  if (scrape.types.contains(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const auto it = scrape.types.find(base);
    if (it != scrape.types.end() && it->second == "histogram") return base;
  }
  return "";
}

// Reads label pairs from text at pos (just after "{") up to the closing "}".
bool readLabels(const std::string& text, std::size_t& pos, Labels& labels) {
  static const std::regex kName("[a-zA-Z_][a-zA-Z0-9_]*");
  while (pos < text.size() && text[pos] != '}') {
    const auto eq = text.find("=\"", pos);
    if (eq == std::string::npos) return false;
    const std::string name = text.substr(pos, eq - pos);
    if (!std::regex_match(name, kName) || labels.contains(name)) return false;
    std::string value;
    for (pos = eq + 2; pos < text.size() && text[pos] != '"'; ++pos) {
      if (text[pos] != '\\') {
        value += text[pos];
        continue;
      }
      if (++pos >= text.size()) return false;
      const char c = text[pos];
      if (c != '\\' && c != '"' && c != 'n') return false;
      value += c == 'n' ? '\n' : c;
    }
    if (pos >= text.size()) return false;
    labels[name] = value;
    ++pos;  // the closing quote
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos >= text.size()) return false;
  ++pos;  // "}"
  return true;
}

// Parses the text format, failing the test at any line outside it, at a
// TYPE given twice or after its samples, and at a sample of no family.
Scrape parseExposition(const std::string& text) {
  static const std::regex kHelp("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*");
  static const std::regex kType("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)");
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  Scrape scrape;
  EXPECT_TRUE(text.ends_with("\n"));
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) continue;
    if (std::regex_match(line, m, kType)) {
      EXPECT_FALSE(scrape.types.contains(m[1])) << "TYPE given twice";
      for (const Sample& s : scrape.samples) EXPECT_NE(familyOf(scrape, s.name), m[1]);
      scrape.types[m[1]] = m[2];
      continue;
    }
    Sample sample;
    std::size_t pos = line.find_first_of("{ ");
    sample.name = line.substr(0, pos);
    bool ok = pos != std::string::npos && std::regex_match(sample.name, kName);
    if (ok && line[pos] == '{') ok = readLabels(line, ++pos, sample.labels);
    ok = ok && pos < line.size() && line[pos] == ' ';
    if (ok) {
      const std::string value = line.substr(pos + 1);
      char* end = nullptr;
      sample.value = value == "+Inf" ? INFINITY : std::strtod(value.c_str(), &end);
      ok = value == "+Inf" || (!value.empty() && end == value.c_str() + value.size());
    }
    EXPECT_TRUE(ok) << "not a sample line";
    EXPECT_NE(familyOf(scrape, sample.name), "") << "sample of no declared family";
    if (ok) scrape.samples.push_back(std::move(sample));
  }
  return scrape;
}

Response scrape(const Server& server, std::string_view token = kMetricsToken) {
  return server.get("/metrics", {bearer(token)});
}

// The histogram's buckets of one label set rise to +Inf, which equals _count.
void expectHistogram(const Scrape& s, const std::string& name, const Labels& labels) {
  SCOPED_TRACE(name);
  double last = 0;
  std::optional<double> inf;
  for (const Sample& b : s.all(name + "_bucket")) {
    Labels rest = b.labels;
    const std::string le = rest["le"];
    rest.erase("le");
    if (rest != labels) continue;
    EXPECT_GE(b.value, last) << le;
    last = b.value;
    if (le == "+Inf") inf = b.value;
  }
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf, s.value(name + "_count", labels));
  EXPECT_TRUE(s.value(name + "_sum", labels).has_value());
}

TEST(Metrics, ExpositionOfRequestsCatalogClientsAndProcess) {
  // A profile with no policies, and a report of it from long ago.
  Server server(Server::Options{
      .args = {"-metrics-token", std::string(kMetricsToken)},
      .catalog = "{\"policies\":{},\"profiles\":{\"lab\":{\"name\":\"lab\",\"policies\":[],"
                 "\"updated_at\":\"2024-05-01T10:00:00Z\"}},\"clients\":{\"pc-old\":{"
                 "\"client_id\":\"pc-old\",\"profile\":\"lab\",\"success\":true,"
                 "\"reported_at\":\"2001-01-01T00:00:00Z\"}}}"});
  for (const auto& [id, profile, success, compliance] : {std::tuple{"pc-ok", "lab", true, ""},
                                                         {"pc-bad", "lab", false, ""},
                                                         {"pc-drift", "lab", false, "drift"},
                                                         {"pc-x", "ghost", false, ""}}) {
    const std::string body = std::string("{\"client_id\":\"") + id + "\",\"profile\":\"" + profile +
                             "\",\"success\":" + (success ? "true" : "false") +
                             ",\"compliance\":\"" + compliance + "\"}";
    ASSERT_EQ(server.client(Call{"POST", "/api/v1/client/report", {}, body}).status, 204);
  }
  std::int64_t manifest_bytes = 0;
  const auto manifests = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Response r = server.client(Call{"GET", "/api/v1/profiles/lab/manifest", {}, {}});
      ASSERT_EQ(r.status, 200);
      manifest_bytes += static_cast<std::int64_t>(r.body.size());
    }
  };
  manifests(3);
  EXPECT_EQ(server.get("/api/v1/profiles/lab/manifest").status, 401);
  EXPECT_EQ(server.get("/nope").status, 404);
  EXPECT_EQ(server.get("/api/v1/profiles/lab/manifest/extra").status, 404);

  Response first = scrape(server);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4");
  const Scrape s = parseExposition(first.body);
  for (const auto& [name, type] : std::map<std::string, std::string>{
           {"varnel_http_requests_total", "counter"},
           {"varnel_http_request_duration_seconds", "histogram"},
           {"varnel_http_response_bytes_total", "counter"},
           {"varnel_http_connections_open", "gauge"},
           {"varnel_http_connections_closed_at_cap_total", "counter"},
           {"varnel_store_saves_total", "counter"},
           {"varnel_store_save_duration_seconds", "histogram"},
           {"varnel_store_reports_per_save", "histogram"},
           {"varnel_catalog_policies", "gauge"},
           {"varnel_catalog_versions", "gauge"},
           {"varnel_catalog_profiles", "gauge"},
           {"varnel_catalog_bytes", "gauge"},
           {"varnel_clients", "gauge"},
           {"process_cpu_seconds_total", "counter"},
           {"process_resident_memory_bytes", "gauge"},
           {"process_open_fds", "gauge"},
           {"process_max_fds", "gauge"},
           {"process_start_time_seconds", "gauge"}}) {
    EXPECT_EQ(s.types.contains(name) ? s.types.at(name) : "missing", type) << name;
  }

  const std::string requests = "varnel_http_requests_total";
  EXPECT_EQ(s.value(requests, {{"route", kManifestRoute}, {"code", "200"}}), 3);
  EXPECT_EQ(s.value(requests, {{"route", kManifestRoute}, {"code", "401"}}), 1);
  EXPECT_EQ(s.value(requests, {{"route", "other"}, {"code", "404"}}), 2);
  EXPECT_EQ(s.value(requests, {{"route", "/api/v1/client/report"}, {"code", "204"}}), 4);
  for (const Sample& sample : s.all(requests)) {
    EXPECT_TRUE(sample.labels.at("route") == "other" || sample.labels.at("route").starts_with("/"))
        << sample.labels.at("route");
  }
  expectHistogram(s, "varnel_http_request_duration_seconds", {{"route", kManifestRoute}});
  EXPECT_EQ(s.value("varnel_http_request_duration_seconds_count", {{"route", kManifestRoute}}), 4);

  EXPECT_EQ(s.value("varnel_catalog_policies"), 0);
  EXPECT_EQ(s.value("varnel_catalog_versions"), 0);
  EXPECT_EQ(s.value("varnel_catalog_profiles"), 1);
  EXPECT_EQ(s.value("varnel_catalog_bytes"), 0);
  for (const auto& [profile, status, count] : {std::tuple{"lab", "success", 1},
                                               {"lab", "error", 1},
                                               {"lab", "stale", 1},
                                               {"lab", "drift", 1},
                                               {"other", "success", 0},
                                               {"other", "error", 1},
                                               {"other", "stale", 0},
                                               {"other", "drift", 0}}) {
    EXPECT_EQ(s.value("varnel_clients", {{"profile", profile}, {"status", status}}), count)
        << profile << " " << status;
  }
  EXPECT_FALSE(s.value("varnel_clients", {{"profile", "ghost"}, {"status", "error"}}));

  EXPECT_GE(s.value("varnel_store_saves_total", {{"result", "ok"}}).value_or(0), 1);
  EXPECT_EQ(s.value("varnel_store_saves_total", {{"result", "failed"}}), 0);
  expectHistogram(s, "varnel_store_save_duration_seconds", {});
  expectHistogram(s, "varnel_store_reports_per_save", {});
  EXPECT_EQ(s.value("varnel_store_reports_per_save_sum"), 4);

  EXPECT_GE(s.value("varnel_http_connections_open").value_or(0), 1);
  EXPECT_EQ(s.value("varnel_http_connections_closed_at_cap_total"), 0);
  EXPECT_GT(s.value("process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(s.value("process_open_fds").value_or(0), 3);
  EXPECT_GT(s.value("process_max_fds").value_or(0), s.value("process_open_fds").value_or(0));
  EXPECT_GE(s.value("process_cpu_seconds_total").value_or(-1), 0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(s.value("process_start_time_seconds").value_or(0), now, 60);

  // Counters rise with the requests since the last scrape.
  manifests(2);
  const Scrape later = parseExposition(scrape(server).body);
  EXPECT_EQ(later.value(requests, {{"route", kManifestRoute}, {"code", "200"}}), 5);
  EXPECT_EQ(later.value(requests, {{"route", "/metrics"}, {"code", "200"}}), 1);
  EXPECT_EQ(later.value("varnel_http_response_bytes_total", {{"route", kManifestRoute}}),
            manifest_bytes + static_cast<std::int64_t>(errorBody("missing bearer token").size()));
}

TEST(Metrics, GuardedLikeTheBearerRoutes) {
  Server without;
  Response none = scrape(without);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  Server server(
      Server::Options{.env = {{"VARNEL_SERVER_METRICS_TOKEN", std::string(kMetricsToken)}}});
  Response missing = server.get("/metrics");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(missing.body, errorBody("missing bearer token"));
  for (std::string_view wrong : {std::string_view("wrong"), kClientToken, kAdminToken}) {
    Response r = scrape(server, wrong);
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(r.body, errorBody("invalid bearer token"));
  }
  EXPECT_EQ(scrape(server).status, 200);
}

}  // namespace
}  // namespace varnel::testing
