/*
 * Carries out admin requests that change stored data: policy uploads, profile updates and
 * deletions. An upload streams its multipart body into a temporary file, closes it, inspects the
 * zip and only then imports it; each early return also removes the file through its owner. Files
 * left behind under the same naming scheme are swept by age. Deletions share one helper that turns
 * the name check and the store's result into a status. Store changes go through blocking, off the
 * I/O thread, and uploads and profile updates leave a detail for the audit line.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "internal/bundle/bundle.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace varnel::httpapi {

namespace {

constexpr std::size_t kMaxNote = 4096;
// Only this many bytes of the force field are read and judged; anything longer is cut, not
// refused.
constexpr std::size_t kForceBytes = 16;
constexpr std::size_t kUploadBuffer = 1 << 20;
constexpr std::int64_t kProfileBodyLimit = 1 << 20;

struct UploadAnswer {
  bool created = false;
  model::PolicyVersion version;
};

template <class V>
void describe(V& v, UploadAnswer& a) {
  v("created", a.created);
  v("version", a.version);
}

// What the audit line of an upload tells.
struct UploadDetail {
  std::string version;
  bool created = false;
  bool force = false;
  std::string note;
};

template <class V>
void describe(V& v, UploadDetail& d) {
  v("version", d.version);
  v("created", d.created);
  v("force", d.force);
  v("note", d.note);
}

// Hands the audit line's detail to the guard of the route, if it keeps one.
template <class T>
void setAuditDetail(http::Request& r, const T& detail) {
  // When there is no call, the detail is not even serialised.
  if (AdminCall* call = adminCall(r)) call->detail = model::toJSON(detail);
}

// Serves twice in setProfile: as the decoded request body and, written back to JSON, as the audit
// detail.
struct ProfileRequest {
  std::vector<model::ProfilePolicy> policies;
};

template <class V>
void describe(V& v, ProfileRequest& p) {
  v("policies", p.policies);
}

// UploadFile::Create and isUploadName both build on these two; after a change, files left under
// the old name are no longer recognised as stale uploads.
constexpr std::string_view kUploadPrefix = "varnel-upload-";
constexpr std::string_view kUploadSuffix = ".zip";

// varnel-upload-<digits>.zip
bool isUploadName(std::string_view name) {
  if (!name.starts_with(kUploadPrefix) || !name.ends_with(kUploadSuffix)) return false;
  // The subtraction cannot wrap: the prefix holds no dot, so it cannot overlap the suffix, and a
  // name passing both tests has at least 18 characters. Exactly 18 leaves no digits and is refused
  // below.
  const std::string_view digits =
      name.substr(kUploadPrefix.size(), name.size() - kUploadPrefix.size() - kUploadSuffix.size());
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The temporary file of one upload: UploadFolder()/varnel-upload-<digits>.zip,
// created exclusively with mode 0600, closed and removed when the upload ends
// in any way (also when the handler is abandoned with a dropped connection).
class UploadFile {
 public:
  static Result<std::unique_ptr<UploadFile>> Create(store::FileSystem& fs) {
    const std::string dir = UploadFolder();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto random = randomBytes(8);
      if (!random) return fail(random.error());
      std::uint64_t digits = 0;
      // Folds the eight bytes into one number, first byte highest: six zero bytes, then 1 and 2,
      // give 258.
      for (unsigned char b : *random) digits = digits << 8 | b;
      std::string path = joinPath(dir, fmt::format("{}{}{}", kUploadPrefix, digits, kUploadSuffix));
      // Exclusive creation fails on a name already present, so an upload never writes into
      // another's file.
      auto file = fs.create(path, store::FileSystem::Create::kExclusive);
      if (file)
        return std::unique_ptr<UploadFile>(new UploadFile(fs, std::move(path), std::move(*file)));
      // Only a name collision is worth another random name; other errors, such as a missing
      // folder, would just repeat.
      if (!is(file.error(), ErrExist)) return fail(file.error());
    }
    return fail(errorf("create temporary file in {}: too many name collisions", dir));
  }

  // Lets go of the file before removing its name. A failed removal has nobody to report to; what
  // remains is left to RemoveStaleUploads.
  ~UploadFile() {
    file_.reset();
    (void)fs_.remove(path_);
  }

  const std::string& path() const { return path_; }
  Status write(std::string_view data) const { return file_->write(data); }
  // Brings errors of closing to the caller, which the destructor could not report; the file keeps
  // its name until destruction.
  Status close() const { return file_->close(); }

 private:
  UploadFile(store::FileSystem& fs, std::string path, std::unique_ptr<store::WritableFile> file)
      : fs_(fs), path_(std::move(path)), file_(std::move(file)) {}
  // Held by reference: the file system must outlive the upload, as the destructor still uses it.
  store::FileSystem& fs_;
  std::string path_;
  std::unique_ptr<store::WritableFile> file_;
};

// What the form fields of an upload said.
struct UploadForm {
  std::string note;
  bool force = false;
  bool bundle = false;
};

// Reads up to max bytes of the current part.
http::Task<Result<std::string>> readPartPrefix(http::MultipartReader& parts, std::size_t max) {
  std::string text(max, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so reading goes on until max bytes are there or a read
  // of 0 marks the part's end.
  while (filled < max) {
    auto n = co_await parts.read(std::span(text.data() + filled, max - filled));
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  text.resize(filled);
  co_return text;
}

// Streams the current part into the file, writing in large blocks off the
// I/O thread.
http::Task<Status> copyPart(http::MultipartReader& parts, const UploadFile& file) {
  std::string buf(kUploadBuffer, '\0');
  std::size_t filled = 0;
  for (;;) {
    // The span is never empty, because a full buffer is written out and filled reset within the
    // same round. A result of 0 therefore means the end of the part, not a lack of room.
    auto n = co_await parts.read(std::span(buf.data() + filled, buf.size() - filled));
    if (!n) co_return fail(n.error());
    filled += *n;
    const bool end = *n == 0;
    // Writes on a full buffer or for the remainder at the end: a part of 2.5 MiB becomes writes of
    // 1, 1 and 0.5 MiB, and an empty part writes nothing.
    if ((end || filled == buf.size()) && filled > 0) {
      const std::string_view block(buf.data(), filled);
      auto written = co_await blocking([&] { return file.write(block); });
      if (!written) co_return written;
      filled = 0;
    }
    if (end) co_return Status{};
  }
}

// Reads every part of the form; the error is the upload's 400 answer.
http::Task<Status> readUploadForm(http::MultipartReader& parts, const UploadFile& file,
                                  UploadForm& form) {
  for (;;) {
    auto part = co_await parts.next();
    if (!part) co_return fail(part.error());
    // A null part is the end of the form. Whether a bundle was among the parts is left to the
    // caller.
    if (!*part) co_return Status{};
    const std::string& field = (*part)->name;
    // Fields may come in any order and unknown ones are passed over without error. If note or
    // force is repeated, the last one counts.
    if (field == "note") {
      // The one extra byte tells a note of exactly 4096 bytes, which is accepted, from a longer
      // one, which is refused rather than cut.
      auto note = co_await readPartPrefix(parts, kMaxNote + 1);
      if (!note) co_return fail(note.error());
      if (note->size() > kMaxNote) co_return fail(Error("note too long"));
      form.note = std::move(*note);
    } else if (field == "force") {
      auto force = co_await readPartPrefix(parts, kForceBytes);
      if (!force) co_return fail(force.error());
      const std::string_view value = trimSpace(*force);
      // " TRUE " sets force; any other text, such as "1" or "yes", clears it without an error.
      form.force = asciiEqualFold(value, "true");
    } else if (field == "bundle") {
      // A second bundle would be appended to the first in the same temporary file.
      if (form.bundle) co_return fail(Error("only one bundle is allowed"));
      form.bundle = true;
      if (auto copied = co_await copyPart(parts, file); !copied) co_return copied;
    }
  }
}

// A deletion: 400 for names that break the name rule, else the store
// operation off the I/O thread, answered 204 or with the store error's status.
http::Task<void> answerDeletion(http::ResponseWriter& w, Status names_valid,
                                std::function<Status()> remove) {
  if (!names_valid) co_return co_await writeError(w, 400, names_valid.error().message());
  if (auto removed = co_await blocking(std::move(remove)); !removed) {
    co_return co_await handleStoreError(w, removed.error());
  }
  (void)co_await w.writeHeader(204);
}

}  // namespace

std::string UploadFolder() {
  // A TMPDIR that is set but empty counts as unset.
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Best effort: failures are logged and the sweep goes on with the next file. Nothing marks a file
// as in use, so max_age must be longer than an upload may leave its file unchanged.
void RemoveStaleUploads(store::FileSystem& fs, const std::string& folder, Time now,
                        std::chrono::seconds max_age, Logger& logger) {
  auto entries = fs.list(folder);
  if (!entries) {
    logger.logf("stale uploads: {}", entries.error().message());
    return;
  }
  // With now at 100 s and max_age 30 s the limit is 70 s: a file changed at 70 s stays, one
  // changed at 69 s goes.
  const std::int64_t oldest_kept =
      now.unixNano() - std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
  for (const DirEntry& entry : *entries) {
    if (entry.kind != FileKind::kFile || !isUploadName(entry.name)) continue;
    const std::string path = joinPath(folder, entry.name);
    // The listing may be out of date by now, so kind, owner and age are taken from a fresh look at
    // the path.
    auto status = fs.status(path);
    // Gone or replaced since it was listed, or another user's.
    if (!status || status->kind != FileKind::kFile || !status->owned) continue;
    if (status->changed.unixNano() >= oldest_kept) continue;
    if (auto removed = fs.remove(path); removed) {
      logger.logf("removed stale upload file {}", path);
    } else {
      logger.logf("stale uploads: {}", removed.error().message());
    }
  }
}

http::Task<void> Server::uploadPolicy(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  if (auto valid = validateNames(name); !valid) {
    co_return co_await writeError(w, 400, valid.error().message());
  }
  // Set before the multipart reader is created, so the limit is in place for everything it reads.
  r.limitBody(cfg_.MaxUpload);
  auto parts = http::MultipartReader::Create(r);
  if (!parts) {
    co_return co_await writeError(w, 400,
                                  "multipart/form-data required: " + parts.error().message());
  }
  // Owned by this coroutine's frame: the file is there for inspection and import, and goes away on
  // whichever co_return is taken.
  auto file = UploadFile::Create(*cfg_.Files);
  if (!file) co_return co_await writeError(w, 500, file.error().message());

  UploadForm form;
  if (auto read = co_await readUploadForm(**parts, **file, form); !read) {
    co_return co_await writeError(w, 400, read.error().message());
  }
  if (!form.bundle) co_return co_await writeError(w, 400, "multipart field 'bundle' is required");
  // Closing comes before the inspection, which opens the file by its path; a failure here is the
  // server's, hence 500 and not 400.
  if (auto closed = (*file)->close(); !closed) {
    co_return co_await writeError(w, 500, closed.error().message());
  }

  const std::string& path = (*file)->path();
  auto inspection = co_await blocking([&] { return bundle::InspectZip(path); });
  if (!inspection) co_return co_await writeError(w, 400, inspection.error().message());
  // Filled by position, so the order must follow the fields of ImportSource.
  const store::ImportSource source{path,
                                   inspection->sha256,
                                   inspection->semantic_hash,
                                   inspection->size,
                                   inspection->file_count,
                                   inspection->policy_files};
  auto imported = co_await blocking(
      [&] { return store_.ImportPolicy(name, form.note, source, form.force, Time::Now()); });
  if (!imported) {
    co_return co_await writeStoreError(w, kImportErrorStatus, imported.error());
  }
  const UploadAnswer answer{imported->created, imported->version};
  // Reached only after a successful import; a refused upload sets no detail.
  setAuditDetail(r, UploadDetail{answer.version.Version, answer.created, form.force, form.note});
  co_await writeJSON(w, answer.created ? 201 : 200, answer);
}

http::Task<void> Server::setProfile(W& w, R& r) const {
  ProfileRequest request;
  if (auto decoded = co_await decodeJSON(r, request, kProfileBodyLimit); !decoded) {
    co_return co_await writeError(w, 400, decoded.error().message());
  }
  const std::string name(r.pathValue("name"));
  // Set before the store is asked, unlike in uploadPolicy, so a change the store refuses still has
  // the requested policies as its detail.
  setAuditDetail(r, request);
  auto profile =
      co_await blocking([&] { return store_.SetProfile(name, request.policies, Time::Now()); });
  if (!profile) {
    co_return co_await writeStoreError(w, setProfileErrorStatus(profile.error()), profile.error());
  }
  co_await writeJSON(w, 200, *profile);
}

http::Task<void> Server::deletePolicy(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  // The check runs here, before the helper starts; the store is called only if it passed.
  co_await answerDeletion(w, validateNames(name), [&] { return store_.DeletePolicy(name); });
}

http::Task<void> Server::deletePolicyVersion(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  const std::string version(r.pathValue("version"));
  // Both names go through one check, so a bad version is answered 400 just like a bad policy name.
  co_await answerDeletion(w, validateNames(name, version),
                          [&] { return store_.DeletePolicyVersion(name, version); });
}

http::Task<void> Server::deleteProfile(W& w, R& r) const {
  const std::string name(r.pathValue("name"));
  co_await answerDeletion(w, validateNames(name), [&] { return store_.DeleteProfile(name); });
}

http::Task<void> Server::deleteClient(W& w, R& r) const {
  // Client ids follow their own rule, which the store applies.
  const std::string id(r.pathValue("id"));
  // An empty Status counts as success, so the helper's 400 branch is skipped and a bad id is
  // answered through the store's error.
  co_await answerDeletion(w, Status{}, [&] { return store_.DeleteClientReport(id); });
}

}  // namespace varnel::httpapi
