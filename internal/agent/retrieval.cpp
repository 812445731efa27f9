// The agent's side of the server's agent endpoints: the signed manifest and
// the artifacts, delivered through a cache addressed by SHA-256.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/agent/agent.hpp"
#include "internal/agent/files.hpp"
#include "internal/agent/platform.hpp"

namespace varnel::agent {

namespace {

namespace urls = boost::urls;

constexpr std::int64_t kMaxManifestBytes = 10 << 20;
constexpr std::int64_t kMaxErrorBodyBytes = 4096;

std::string_view trimLeadingSlashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return text;
}

Error urlError(std::string_view text, const boost::system::error_code& ec) {
  return errorf("parse {}: {}", quote(text), ec.message());
}

// The body of an artifact answer: streamed into a temporary file in the
// cache folder and into a digest, at most size + 1 bytes; an error answer's
// first 4096 bytes are kept for the message.
class ArtifactSink : public httpclient::ResponseHandler {
 public:
  ArtifactSink(std::string cache_dir, std::int64_t size)
      : cache_dir_(std::move(cache_dir)), size_(size) {}
  ~ArtifactSink() override {
    if (!temp_path_.empty()) {
      file_ = File();
      (void)removeFile(temp_path_);
    }
  }

  Result<std::int64_t> head(const httpclient::Response& response) override {
    if (response.status != 200) return kMaxErrorBodyBytes;
    auto file = File::CreateTemp(cache_dir_, ".download-", ".zip");
    if (!file) return fail(file.error());
    file_ = std::move(*file);
    temp_path_ = file_.path();
    return size_ + 1;
  }

  Status body(std::string_view piece) override {
    if (temp_path_.empty()) {
      error_text_.append(piece);
      return {};
    }
    copied_ += static_cast<std::int64_t>(piece.size());
    digest_.update(piece);
    return file_.write(piece);
  }

  const std::string& errorText() const { return error_text_; }

  // Closes the file, checks count and digest and renames it to target.
  Status commit(const model::ResolvedPolicy& p, const std::string& target) {
    if (auto st = file_.close(); !st) return st;
    if (copied_ != size_) {
      return fail(errorf("artifact size mismatch: expected {}, got {}", size_, copied_));
    }
    const std::string got = digest_.finishHex();
    if (got != p.SHA256) {
      return fail(errorf("artifact hash mismatch: expected {}, got {}", p.SHA256, got));
    }
    if (auto st = renameFile(temp_path_, target); !st) return st;
    temp_path_.clear();
    return {};
  }

 private:
  std::string cache_dir_;
  std::int64_t size_;
  File file_;
  std::string temp_path_;  // set while the temporary file exists
  Sha256 digest_;
  std::int64_t copied_ = 0;
  std::string error_text_;
};

// The manifest answer's body: up to 10 MiB of a 200 answer; of any other
// only the first 4096 bytes, for the message, as with an artifact's.
class ManifestBody : public httpclient::BufferHandler {
 public:
  ManifestBody() : BufferHandler(kMaxManifestBytes) {}
  Result<std::int64_t> head(const httpclient::Response& response) override {
    return response.status == 200 ? kMaxManifestBytes : kMaxErrorBodyBytes;
  }
};

// "<what> HTTP <status>: <body>", the server's text trimmed and with its
// control characters escaped, since it goes into log lines and reports.
Error httpError(std::string_view what, int status, std::string_view body) {
  return errorf("{}HTTP {}: {}", what, status, escapeControls(trimSpace(body)));
}

}  // namespace

Result<std::string> Runner::resolve(std::string_view ref) const {
  auto base = urls::parse_uri(base_);
  if (!base) return fail(urlError(base_, base.error()));
  auto rel = urls::parse_uri_reference(ref);
  if (!rel) return fail(urlError(ref, rel.error()));
  urls::url out;
  if (auto r = urls::resolve(*base, *rel, out); !r) return fail(urlError(ref, r.error()));
  return std::string(out.buffer());
}

httpclient::Request Runner::authorized(std::string url) const {
  return {.url = std::move(url), .headers = {{"Authorization", "Bearer " + cfg_.ClientToken}}};
}

Result<FetchedManifest> Runner::fetchManifest(std::stop_token stop,
                                              const std::string& stored) const {
  // The escaped profile is appended after resolution: resolving normalizes the
  // path, which would turn an escaped "/" back into a separator.
  auto url = resolve("api/v1/profiles/");
  if (!url) return fail(url.error());
  *url += httpclient::escapeSegment(cfg_.Profile) + "/manifest";
  httpclient::Request request = authorized(std::move(*url));
  if (!stored.empty()) request.headers.emplace_back("If-None-Match", "\"" + stored + "\"");

  ManifestBody body;
  auto response = client_->Do(request, body, stop);
  if (!response) return fail(response.error());
  if (response->status == 304) return FetchedManifest{};
  if (response->status != 200) {
    return fail(httpError("manifest ", response->status, body.text()));
  }
  if (auto st =
          verifySignature(body.text(), response->header("X-Varnel-Signature"), cfg_.SigningKey);
      !st) {
    return fail(st.error());
  }
  FetchedManifest out;
  // The decoder's message may carry pieces of the body.
  if (auto st = model::decode(body.text(), out.manifest); !st) {
    return fail(Error(escapeControls(st.error().message())));
  }
  if (out.manifest.Profile != cfg_.Profile || out.manifest.Generation.empty()) {
    return fail(Error("invalid manifest identity"));
  }
  out.changed = out.manifest.Generation != stored;
  return out;
}

Result<std::string> Runner::obtainArtifact(std::stop_token stop,
                                           const model::ResolvedPolicy& p) const {
  if (p.SHA256.size() != 64 || p.Size <= 0) return fail(Error("invalid artifact metadata"));
  const std::string cache_dir = joinPath(cfg_.StateDir, "cache");
  if (auto st = makeDirsBelow(cfg_.StateDir, cache_dir, 0700); !st) return fail(st.error());
  const std::string cache_path = joinPath(cache_dir, p.SHA256 + ".zip");
  // A cached copy is used only after its size and digest are checked again; a
  // file that cannot be checked is fetched anew.
  if (auto match = verifyFile(cache_path, p.SHA256, p.Size); match && *match) return cache_path;

  auto url = resolve(trimLeadingSlashes(p.DownloadURL));
  if (!url) return fail(url.error());
  auto base = urls::parse_uri(base_);
  auto target = urls::parse_uri(*url);
  if (!base || !target || lowerAscii(base->scheme()) != lowerAscii(target->scheme()) ||
      base->encoded_host_and_port() != target->encoded_host_and_port()) {
    return fail(Error("artifact URL points to a different origin"));
  }

  ArtifactSink sink(cache_dir, p.Size);
  auto response = client_->Do(authorized(std::move(*url)), sink, stop);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return fail(httpError("", response->status, sink.errorText()));
  }
  if (auto st = sink.commit(p, cache_path); !st) return fail(st.error());
  return cache_path;
}

}  // namespace varnel::agent
