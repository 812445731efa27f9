
#include <boost/url/pct_string_view.hpp>

#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::int64_t kReportBodyLimit = 1 << 20;

// The client id an agent names itself with, percent-encoded as a path
// segment; text that is no valid encoding stands for itself.
std::string clientOf(const http::Request& r) {
  const std::string_view sent = r.headers.get("X-Varnel-Client");
  auto escaped = boost::urls::make_pct_string_view(sent);
  return escaped ? escaped->decode() : std::string(sent);
}

}  // namespace

http::Task<void> Server::getManifest(W& w, R& r) const {
  auto prepared = store_.PreparedManifestOf(r.pathValue("name"), clientOf(r));
  if (!prepared) co_return co_await handleStoreError(w, prepared.error());
  const store::PreparedManifest& manifest = **prepared;
  // During a rollout the answer depends on who asks.
  if (manifest.per_client) w.headers().set("Vary", "X-Varnel-Client");
  // Only the exact tag of the current generation is "not modified": agents
  // send back what they received.
  if (r.headers.get("If-None-Match") == manifest.etag) {
    (void)co_await w.writeHeader(304);
    co_return;
  }
  // The signature covers exactly the bytes that are sent.
  http::Headers& h = w.headers();
  h.set("Content-Type", "application/json");
  h.set("ETag", manifest.etag);
  h.set("X-Varnel-Signature", manifest.signature);
  if (!manifest.sealed.empty()) h.set(model::kManifestSignatureHeader, manifest.sealed);
  h.set("Cache-Control", "no-store");
  co_await writeBody(w, 200, manifest.json);
}

http::Task<void> Server::getArtifact(W& w, R& r) const {
  const std::string policy(r.pathValue("policy"));
  const std::string version(r.pathValue("version"));
  if (auto valid = validateNames(policy, version); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  auto artifact = store_.OpenArtifact(policy, version);
  if (!artifact) co_return co_await handleStoreError(w, artifact.error());
  const std::string file_name = artifact->version.Version + ".zip";
  const std::string& hash = artifact->version.ArtifactHash;
  http::Headers& h = w.headers();
  h.set("Content-Type", "application/zip");
  h.set("Content-Disposition", "attachment; filename=" + quote(file_name));
  h.set("ETag", "\"" + hash + "\"");
  h.set("X-Content-SHA256", hash);
  h.set("Cache-Control", "private, max-age=31536000, immutable");
  const store::SendableFile& file = artifact->file;
  co_await http::serveContent(w, r, file_name, file.modified, file.fd.get(), file.size);
}

http::Task<void> Server::clientReport(W& w, R& r) const {
  model::ClientReport report;
  if (auto decoded = co_await decodeJSON(r, report, kReportBodyLimit); !decoded) {
    co_return co_await writeError(w, 400, decoded.error().message());
  }
  report.ReportedAt = Time::Now();
  // The report is answered once a save has put it on disk, with the reports
  // that arrived meanwhile.
  Status stored;
  co_await http::waitFor([&](std::function<void()> resume) {
    store_.PutClientReport(report, [&stored, resume = std::move(resume)](Status st) {
      stored = std::move(st);
      resume();
    });
  });
  if (!stored) co_return co_await writeStoreError(w, kReportErrorStatus, stored.error());
  (void)co_await w.writeHeader(204);
}

}  // namespace varnel::httpapi
