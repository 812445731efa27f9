// The data directory: catalog.json rewritten whole by every commit,
// manifest-serials.json, and each artifact as artifacts/<policy>/<version>.zip.
#include "internal/store/backend.hpp"

namespace varnel::store::detail {
namespace {

constexpr const char* kCatalogFile = "catalog.json";

// The copy goes to a temporary file in the policy's folder, renamed to the
// version's path once it has its name.
class FileUpload : public ArtifactUpload {
 public:
  FileUpload(FileSystem& fs, std::string root, PendingFile pending)
      : fs_(fs), root_(std::move(root)), pending_(std::move(pending)) {}

  Status copy(const ImportSource& source) override { return pending_.copyFrom(source.path); }
  Status place(const model::PolicyVersion& version) override {
    path_ = joinPath(root_, version.ArtifactPath);
    return pending_.place(path_);
  }
  void undo() override { removeFile(fs_, path_); }

 private:
  FileSystem& fs_;
  const std::string root_;
  PendingFile pending_;
  std::string path_;
};

// The path is moved aside until the commit, then removed or moved back.
class FileRemoval : public ArtifactRemoval {
 public:
  FileRemoval(FileSystem& fs, std::string path, std::string trash)
      : fs_(fs), path_(std::move(path)), trash_(std::move(trash)) {}
  void undo() override { moveBack(fs_, trash_, path_); }
  void done() override { removeTrash(fs_, trash_); }

 private:
  FileSystem& fs_;
  const std::string path_, trash_;
};

class DataDirBackend : public Backend {
 public:
  DataDirBackend(FileSystem& fs, std::string root, std::function<void(std::string_view)> log)
      : fs_(fs), root_(std::move(root)), log_(std::move(log)) {}

  Status load(Tables& tables) override {
    if (auto st = makeDirs(fs_, joinPath(root_, "artifacts")); !st) return st;
    bool missing = false;
    {
      auto text = readWhole(fs_, joinPath(root_, kCatalogFile));
      if (!text) {
        if (!is(text.error(), ErrNotExist)) return fail(text.error());
        missing = true;
      } else if (!text->empty()) {
        model::Catalog catalog;
        if (auto st = model::decode(*text, catalog); !st) {
          return fail(wrap(st.error(), "read catalog"));
        }
        *text = std::string();
        loadMap(catalog.Policies, tables.policies, true);
        loadMap(catalog.Profiles, tables.profiles, true);
        loadMap(catalog.Clients, tables.clients, true);
      }
    }
    if (auto st = recoverDataDir(fs_, root_, tables.policies.read(), log_); !st) {
      return fail(wrap(st.error(), "recover data directory"));
    }
    if (!missing) return {};
    // A new data directory starts with an empty catalog.json.
    Snapshot empty{tables.policies.share(), tables.profiles.share(), tables.clients.share(), {}};
    return writeCatalogFile(fs_, root_, empty);
  }

  bool keepsText() const override { return true; }

  // One node alone writes the data directory: nothing can have changed.
  Result<Fresh> begin() override { return Fresh{}; }

  Status commit(const Delta& delta) override {
    // The serials go to disk before any manifest that carries them is served.
    if (auto st = saveSerials(delta.signing); !st) return st;
    if (!delta.tables) return {};
    return writeCatalogFile(fs_, root_, delta.next);
  }

  void rollback() override {}

  Result<std::unique_ptr<ArtifactUpload>> receive(std::string_view policy) override {
    const std::string dir = joinPath(root_, fmt::format("artifacts/{}", policy));
    if (auto st = makeDirs(fs_, dir); !st) return fail(st.error());
    auto pending = PendingFile::Create(fs_, dir);
    if (!pending) return fail(pending.error());
    return std::make_unique<FileUpload>(fs_, root_, std::move(*pending));
  }

  Result<std::unique_ptr<ArtifactRemoval>> remove(std::string_view policy,
                                                  const model::PolicyVersion* version) override {
    // A policy's folder goes whole; a version's file alone.
    const std::string path = version ? joinPath(root_, version->ArtifactPath)
                                     : joinPath(joinPath(root_, "artifacts"), policy);
    auto trash = moveAside(fs_, path);
    if (!trash) return fail(trash.error());
    return std::make_unique<FileRemoval>(fs_, path, std::move(*trash));
  }

  Result<SendableFile> openArtifact(const model::PolicyVersion& version) override {
    return fs_.openToSend(joinPath(root_, version.ArtifactPath));
  }

  std::unique_ptr<SerialStore> serialStore() override { return serialFile(fs_, root_); }

 private:
  FileSystem& fs_;
  const std::string root_;
  const std::function<void(std::string_view)> log_;
};

}  // namespace

std::unique_ptr<Backend> dataDirBackend(FileSystem& fs, std::string root,
                                        std::function<void(std::string_view)> log) {
  return std::make_unique<DataDirBackend>(fs, std::move(root), std::move(log));
}

}  // namespace varnel::store::detail
