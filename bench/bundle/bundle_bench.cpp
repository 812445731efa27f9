// InspectZip against `sha256sum` of the same file, and ExtractZip against
// `unzip -q`, on a generated GPO backup of 256 MiB that is mostly payload.
// Prints the times and their ratios; run with `make bench` or
// build/bench/bundle_bench. The input lives in a temporary folder that is
// removed at the end.
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "internal/bundle/bundle.hpp"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr int kRuns = 3;

// The best of kRuns wall-clock times in seconds; before each run `prepare`
// (untimed) resets what the run changes.
double bestSeconds(
    const std::function<bool()>& run, const std::function<void()>& prepare = [] {}) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    prepare();
    const auto start = Clock::now();
    if (!run()) std::exit(1);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool shell(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  fmt::print(stderr, "failed: {}\n", command);
  return false;
}

// Payload like the large files of real backups (installers, scripts with
// binaries): incompressible bytes.
std::string binaryContent(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Payload like policy text (registry.pol, .inf, .xml): compresses about 5:1.
std::string textContent(std::mt19937_64& rng, std::size_t size) {
  std::string out;
  out.reserve(size + 128);
  while (out.size() < size) {
    out += fmt::format(
        "<Setting key=\"HKLM\\Software\\Policies\\Vendor{}\" value=\"{}\" type=\"{}\"/>\r\n",
        rng() % 5000, rng() % 100000, rng() % 4);
  }
  out.resize(size);
  return out;
}

// Writes a backup whose payload is `files` entries of `file_size` bytes each,
// deflated at `level`.
bool writeBackup(const std::string& path, int files, std::size_t file_size,
                 std::string (*content)(std::mt19937_64&, std::size_t), int level) {
  std::mt19937_64 rng(42);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return false;
  std::vector<std::string> contents = {"<GroupPolicyBackupScheme/>", "<BackupInst/>",
                                       std::string(64 * 1024, 'r')};
  std::vector<std::string> names = {"{A1}/Backup.xml", "{A1}/bkupInfo.xml", "{A1}/gpreport.xml"};
  for (int i = 0; i < files; ++i) {
    contents.push_back(content(rng, file_size));
    names.push_back(fmt::format("{{A1}}/DomainSysvol/GPO/Machine/Applications/file{:03}.bin", i));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    const zip_int64_t index = zip_file_add(archive, names[i].c_str(), source, 0);
    if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, level) != 0)
      return false;
  }
  return zip_close(archive) == 0;
}

void compare(const std::string& label, const std::string& dir, const std::string& zip) {
  std::FILE* f = std::fopen(zip.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const double archive_mib = static_cast<double>(std::ftell(f)) / kMiB;
  std::fclose(f);
  auto inspected = bundle::InspectZip(zip);
  if (!inspected) {
    fmt::print("InspectZip: {}\n", inspected.error().message());
    std::exit(1);
  }
  fmt::print("\n{}: archive {:.1f} MiB, {} payload files\n", label, archive_mib,
             inspected->policy_files);

  const double sha = bestSeconds([&] { return shell("sha256sum " + zip + " > /dev/null"); });
  const double inspect = bestSeconds([&] { return bundle::InspectZip(zip).has_value(); });
  fmt::print("  {:<12} {:7.3f} s   {:<12} {:7.3f} s   ratio {:.2f}\n", "InspectZip", inspect,
             "sha256sum", sha, inspect / sha);

  const std::string out = dir + "/out";
  auto clear = [&] { (void)removeAll(out); };
  const double unzip = bestSeconds([&] { return shell("unzip -q " + zip + " -d " + out); }, clear);
  const double extract = bestSeconds(
      [&] {
        auto st = bundle::ExtractZip(zip, out, {});
        if (!st) fmt::print("ExtractZip: {}\n", st.error().message());
        return st.has_value();
      },
      clear);
  clear();
  fmt::print("  {:<12} {:7.3f} s   {:<12} {:7.3f} s   ratio {:.2f}\n", "ExtractZip", extract,
             "unzip -q", unzip, extract / unzip);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnel-bundle-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  fmt::print("bundle: best of {} runs, cores {}\n", kRuns, std::thread::hardware_concurrency());

  const std::string binary = dir + "/binary.zip";
  const std::string text = dir + "/text.zip";
  // Deflate keeps incompressible data as stored blocks at any level; level 1
  // only makes the input quicker to write.
  const bool written = writeBackup(binary, 32, 8 * kMiB, binaryContent, 1) &&
                       writeBackup(text, 32, 8 * kMiB, textContent, 6);
  if (written) {
    compare("256 MiB backup, incompressible payload (target: InspectZip within 2.0x)", dir, binary);
    compare("256 MiB of text payload, deflated", dir, text);
  }
  (void)removeAll(dir);
  return written ? 0 : 1;
}
