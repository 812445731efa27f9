#include <algorithm>

#include "internal/bundle/bundle.hpp"
#include "internal/bundle/paths.hpp"
#include "internal/bundle/zip_archive.hpp"

namespace varnel::bundle {
namespace {

struct Limits {
  std::uint64_t entries, total_bytes, bytes_per_entry;
};

// Writes one file entry to target below root. Errors come in this order:
// opening the content, creating the target, the copy, closing the target,
// closing the content; whatever is open is closed on every way out.
Status extractFile(ZipArchive& zip, const ZipEntry& entry, const std::string& root,
                   const std::string& target, std::uint64_t max_bytes) {
  if (auto made = makeDirsBelow(root, parentFolder(target), 0700); !made) return made;
  auto content = zip.open(entry);
  if (!content) return fail(content.error());
  auto out = createFile(target, 0600);
  if (!out) return fail(out.error());
  const Status copied = copyContent(*content, max_bytes, [&](std::string_view bytes) {
    return writeAll(out->get(), bytes, target);
  });
  if (!copied) return copied;
  if (auto closed = out->close(target); !closed) return closed;
  return content->close();
}

// A cleaned archive path below root, made absolute by the platform's own
// rule: on Windows that is GetFullPathNameW, the resolution that the file
// calls apply, so the containment test sees the path they will open.
Result<std::string> targetPath(const std::string& root, std::string cleaned) {
  std::replace(cleaned.begin(), cleaned.end(), '/', kPathSeparator);
  return absolutePath(root + kPathSeparator + cleaned);
}

}  // namespace

ExtractLimits ExtractLimits::withDefaults() const {
  auto pick = [](std::int64_t value, std::int64_t fallback) {
    return value > 0 ? value : fallback;
  };
  return {.entries = pick(entries, kMaxEntries),
          .total_bytes = pick(total_bytes, kMaxTotalBytes),
          .bytes_per_entry = pick(bytes_per_entry, kMaxEntryBytes)};
}

Status ExtractZip(const std::string& zip_path, const std::string& dest_dir, ExtractLimits limits) {
  const ExtractLimits set = limits.withDefaults();
  const Limits max{static_cast<std::uint64_t>(set.entries),
                   static_cast<std::uint64_t>(set.total_bytes),
                   static_cast<std::uint64_t>(set.bytes_per_entry)};
  if (auto st = checkDeclaredEntries(zip_path, max.entries); !st) return st;
  auto zip = ZipArchive::Open(zip_path);
  if (!zip) return fail(zip.error());
  const std::uint64_t count = zip->entryCount();
  if (count > max.entries) return fail(tooManyEntries(count));
  if (auto made = makeDirs(dest_dir, 0700); !made) return made;
  auto root = absolutePath(dest_dir);
  if (!root) return fail(root.error());

  std::uint64_t total = 0;
  WindowsNames names;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = zip->entry(i);
    if (!entry) return fail(entry.error());
    auto cleaned = cleanArchivePath(entry->name);
    if (!cleaned) return fail(cleaned.error());
    if (cleaned->empty()) continue;
    if (auto st = names.add(*cleaned, entry->name); !st) return st;
    if (entry->size > max.bytes_per_entry) {
      return fail(errorf("ZIP entry too large: {}", quote(entry->name)));
    }
    total += entry->size;
    if (total > max.total_bytes) return fail(Error("expanded ZIP exceeds safety limit"));
    const EntryKind kind = entryKind(*entry);
    if (kind == EntryKind::kSpecial) {
      return fail(errorf("unsupported ZIP entry type: {}", quote(entry->name)));
    }
    // A device path (\\.\CON) never lies below the root.
    auto target = targetPath(*root, std::move(*cleaned));
    if (!target || !isWithin(*root, *target)) {
      return fail(errorf("ZIP path escapes destination: {}", quote(entry->name)));
    }
    const Status written = kind == EntryKind::kDirectory
                               ? makeDirsBelow(*root, *target, 0700)
                               : extractFile(*zip, *entry, *root, *target, max.bytes_per_entry + 1);
    if (!written) return written;
  }
  return {};
}

}  // namespace varnel::bundle
