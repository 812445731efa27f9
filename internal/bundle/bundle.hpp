// Package bundle: GPO backup ZIP archives, the front line against hostile
// archives on both sides of the system.
//
// - InspectZip (server, uploads): proves that a file is a ZIP holding a GPO
//   backup, enforces the size limits and computes the archive SHA-256 and the
//   semantic hash of the policy payload (every regular file below a folder GPO
//   whose parent folder is DomainSysvol, letter case ignored). Only payload
//   entries are decompressed, and their content is streamed into the digest.
// - ExtractZip (agent, downloads): unpacks an archive below a destination
//   folder under the same limits, refusing names that could leave the folder
//   and entries that are neither folders nor regular files. Folders are created
//   with mode 0700, files with 0600; content is streamed to disk.
// - FindImportRoot: finds the folder of an unpacked tree that holds the backup
//   (set) to import.
// - cleanArchivePath: the one rule for entry names, used by both operations.
// - ReadFiles: the content of chosen small files of an archive, for readers
//   of what a stored backup holds.
//
// Content is checked as it is read: more or fewer bytes than the central
// directory declares, a CRC-32 that differs from the recorded one, or a
// compression method other than stored and deflate fail the read.
//
// Ownership: the operations never change or remove the archive they read; on
// failure ExtractZip leaves what it already wrote for the caller to remove.
// Thread-safety: no state is shared; every call works only on the paths it is
// given, so calls may run concurrently on different paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace varnel::bundle {

// The limits that inspection applies and that extraction uses by default.
inline constexpr std::int64_t kMaxEntries = 20000;
inline constexpr std::int64_t kMaxTotalBytes = std::int64_t{2} << 30;    // 2 GiB, declared
inline constexpr std::int64_t kMaxEntryBytes = std::int64_t{512} << 20;  // 512 MiB, declared

// What InspectZip found out about an accepted archive.
struct Inspection {
  std::string sha256;         // SHA-256 of the archive file, 64 lower-case hex digits
  std::string semantic_hash;  // semantic hash of the payload, same form
  std::int64_t size = 0;      // size of the archive file in bytes
  int file_count = 0;         // regular-file entries
  int policy_files = 0;       // regular files below DomainSysvol/GPO
};

// Inspects the ZIP archive at path; the errors are the upload's answer.
Result<Inspection> InspectZip(const std::string& path);

// An entry name as stored -> the cleaned relative path with "/" separators, or
// "" for a name that denotes the archive's root (the caller skips the entry).
// Fails with "ZIP path contains NUL" or "unsafe ZIP path: %q".
Result<std::string> cleanArchivePath(std::string_view name);

// One payload file of the semantic hash.
struct fileDigest {
  std::string name;        // cleaned path in lower case
  std::uint64_t size = 0;  // declared uncompressed size
  std::string hash;        // SHA-256 of the content, 32 raw bytes
};

// Feeds the length of bytes (8 bytes, big-endian), then the bytes.
void writeField(Sha256& hash, std::string_view bytes);

// The semantic hash of the payload files, in any order, as 64 hex digits.
std::string semanticHash(std::vector<fileDigest> files);

// Limits of one extraction; zero or negative values stand for the defaults.
struct ExtractLimits {
  std::int64_t entries = 0;          // entries in the central directory
  std::int64_t total_bytes = 0;      // running sum of declared sizes
  std::int64_t bytes_per_entry = 0;  // declared size of one entry

  ExtractLimits withDefaults() const;
};

// Unpacks the archive at zip_path below dest_dir (created with its parents).
Status ExtractZip(const std::string& zip_path, const std::string& dest_dir, ExtractLimits limits);

// The absolute path of the folder below dir to give to the policy import.
Result<std::string> FindImportRoot(const std::string& dir);

// One regular file read by ReadFiles.
struct ArchiveFile {
  std::string name;             // the cleaned path, letter case as stored
  Result<std::string> content;  // the decompressed bytes, or why they could not be read
};

// Hands sink the regular files of the archive at path whose cleaned names
// pick accepts, one at a time in central-directory order. A file declared
// larger than max_bytes, or one whose content fails its checks, carries the
// error in place of its content; the call itself fails only when the archive
// or an entry name cannot be read.
Status ReadFiles(const std::string& path, const std::function<bool(std::string_view)>& pick,
                 std::uint64_t max_bytes, const std::function<void(ArchiveFile)>& sink);

// True when dir or one of its immediate subfolders holds an item named
// backup.xml, letter case ignored (as Windows' own lookup would).
bool hasBackupAtOrBelow(const std::string& dir);

}  // namespace varnel::bundle
