// Package agent: the sync engine of varnel-agent.
//
// A Runner, built once from agent.json by New, fetches the signed manifest of
// the machine's profile, and when it is new, takes the agent's lock, obtains
// and verifies every artifact (from the cache when its hash matches), unpacks
// each into a staging folder, backs up the local policy with LGPO, imports
// the backups in manifest order, refreshes policy, restores the backup when
// an import fails, records the applied generation in state.json and reports
// the outcome to the server. Run repeats that once or at every tick of the
// poll interval.
//
// With drift checks on (drift_check_interval), the agent also exports the
// local policy with LGPO right after each apply and keeps the digests of its
// policy files in state.json; in loop mode, a cycle that finds the generation
// unchanged exports again once the interval has passed, compares, and reports
// a difference or applies the stored generation again (drift_action).
//
// State directory: state.json (+ .tmp during a save), agent.lock while an
// apply or a drift check runs, staging-* during an apply, drift-* during an
// export, rollback/<yyyymmdd-hhmmss> (the five newest kept),
// cache/<sha256>.zip (never pruned) and cache/.download-*.zip while a download
// runs. Folders are created with mode 0700, files with 0600. Staging and
// export folders and partial downloads that a killed run left behind are
// removed by a later locked run once they are older than the lock's stale age.
// state.json is flushed before it replaces the old one, so after a crash or a
// power loss it is the old or the new state, never a torn one.
//
// Ownership and threads: the program's entry owns the Runner; nothing in it
// changes after New, and it runs one synchronization at a time on one thread.
// Every wait (HTTP exchange, child process, the loop's wait) watches the stop
// token handed to Run/Sync. Between processes, agent.lock serialises applies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/model/model.hpp"

namespace varnel::agent {

// agent.json.
struct Config {
  std::string ServerURL;
  std::string Profile;
  std::string ClientToken;
  std::string SigningKey;
  std::string LGPOPath;
  std::string StateDir;
  std::string PollInterval;
  std::string ClientID;
  bool InsecureSkipVerify = false;
  std::string RequestTimeout;
  // Base64 DER public keys (P-256) of the server's manifest signature; when
  // any is given, manifests must carry it and their serials must rise.
  std::vector<std::string> ManifestPublicKeys;
  // Drift checks in loop mode: empty is off, else at least 5m.
  std::string DriftCheckInterval;
  // "report" (also when empty) or "reapply".
  std::string DriftAction;
};

template <class V>
void describe(V& v, Config& c) {
  v("server_url", c.ServerURL);
  v("profile", c.Profile);
  v("client_token", c.ClientToken);
  v("signing_key", c.SigningKey);
  v("lgpo_path", c.LGPOPath);
  v("state_dir", c.StateDir);
  v("poll_interval", c.PollInterval);
  v("client_id", c.ClientID);
  v("insecure_skip_verify", c.InsecureSkipVerify);
  v("request_timeout", c.RequestTimeout);
  v("manifest_public_keys", c.ManifestPublicKeys);
  v("drift_check_interval", c.DriftCheckInterval);
  v("drift_action", c.DriftAction);
}

// The SHA-256 of each exported policy file, keyed by its slash-separated
// path below the export's GPO folder.
using Fingerprint = std::map<std::string, std::string>;

// state.json: what was applied last, and with drift checks on, the
// fingerprint of the local policy right after that apply.
struct State {
  std::string Generation;
  Time AppliedAt;
  std::optional<std::vector<model::ResolvedPolicy>> Policies;
  // The serial of the applied manifest; 0 (and not written) unless
  // manifest_public_keys are used.
  std::int64_t ManifestSerial = 0;
  std::optional<Fingerprint> PolicyFingerprint;
  std::optional<Time> FingerprintAt;
  std::optional<Time> DriftCheckedAt;
};

// The one place that fixes state.json's key order. The drift fields are left
// out while they are unset, so with drift checks off the file is as before.
template <class V>
void describe(V& v, State& s) {
  v("generation", s.Generation);
  v("applied_at", s.AppliedAt);
  v("policies", s.Policies);
  v("manifest_serial", s.ManifestSerial, model::kOmitEmpty);
  v("fingerprint", s.PolicyFingerprint, model::kOmitEmpty);
  v("fingerprint_at", s.FingerprintAt, model::kOmitEmpty);
  v("drift_checked_at", s.DriftCheckedAt, model::kOmitEmpty);
}

enum class DriftAction { Report, Reapply };

// Reads agent.json: a leading UTF-8 byte order mark is dropped, keys match
// without regard to letter case, an unknown key or a wrong type is an error,
// only the first JSON value is decoded; then validateConfig.
Result<Config> LoadConfig(const std::string& path);
Status validateConfig(const Config& cfg);

// The signature check of a manifest body against "hmac-sha256=<hex>".
Status verifySignature(std::string_view body, std::string_view header, std::string_view key);

// A public key that manifests may be signed with.
struct TrustedKey {
  std::string id;   // model::manifestKeyID(der)
  std::string der;  // SubjectPublicKeyInfo
};
// The keys of manifest_public_keys; a bad entry fails with
// "manifest_public_keys[N]: <reason>".
Result<std::vector<TrustedKey>> trustedKeys(const std::vector<std::string>& base64_keys);
// The check of a manifest body of the profile against the header
// X-Varnel-Manifest-Signature (empty when absent); returns its serial.
Result<std::int64_t> verifyManifestSignature(std::string_view body, std::string_view header,
                                             std::string_view profile,
                                             const std::vector<TrustedKey>& keys);

// Whether the file at path has exactly `size` bytes whose SHA-256 is sha256.
// A missing file is no match and no error.
Result<bool> verifyFile(const std::string& path, std::string_view sha256, std::int64_t size);

// Releases a lock taken by acquireLock.
using ReleaseLock = std::function<void()>;
// Takes the lock file at path and holds it open with the system's lock until
// the release; a file older than stale_age_ns is taken over when no running
// agent holds that lock.
Result<ReleaseLock> acquireLock(const std::string& path, std::int64_t stale_age_ns);

// Runs program with args; fails with "<program> <args> failed: <why>: <output>".
Status runCommand(std::stop_token stop, const std::string& program,
                  const std::vector<std::string>& args);
Status backupLocalPolicy(std::stop_token stop, const std::string& lgpo,
                         const std::string& rollback_dir);
Status applyPolicyDirectories(std::stop_token stop, const std::string& lgpo,
                              const std::vector<std::string>& roots);
Status restoreLocalPolicy(std::stop_token stop, const std::string& lgpo,
                          const std::string& rollback_dir);
// Exports the local policy into export_dir (LGPO's /b), for a fingerprint.
Status exportLocalPolicy(std::stop_token stop, const std::string& lgpo,
                         const std::string& export_dir);

// The fingerprint of an LGPO export: every registry.pol, GptTmpl.inf and
// audit.csv (letter case ignored) below a DomainSysvol/GPO folder of dir,
// keyed by its path below that folder, so the folder name that LGPO makes up
// for the export does not count.
Result<Fingerprint> hashPolicyFiles(const std::string& dir);
// The paths whose digests differ, or that only one side has, sorted.
std::vector<std::string> differingPaths(const Fingerprint& applied, const Fingerprint& current);

// The result of a manifest fetch.
struct FetchedManifest {
  bool changed = false;
  model::Manifest manifest;
  std::int64_t serial = 0;  // from the ECDSA signature; 0 without trusted keys
};

class Runner {
 public:
  // A null logger means the process's default logger.
  static Result<std::unique_ptr<Runner>> New(std::string_view version, Logger* logger, Config cfg);

  // One synchronization. In loop mode, with drift checks on, a cycle that
  // finds the generation unchanged also checks the local policy for drift
  // once the check interval has passed.
  Status Sync(std::stop_token stop, bool loop = false);
  // Sync once, or at every tick of the poll interval until stop is requested;
  // in loop mode that returns ErrCanceled itself.
  Status Run(std::stop_token stop, bool once);

  Result<State> loadState() const;
  Status saveState(const State& state) const;
  // With trusted keys, a manifest of another generation must carry a serial
  // above applied_serial.
  Result<FetchedManifest> fetchManifest(std::stop_token stop, const std::string& stored,
                                        std::int64_t applied_serial) const;
  Result<std::string> obtainArtifact(std::stop_token stop, const model::ResolvedPolicy& p) const;
  void pruneRollbacks(const std::string& dir, std::size_t retain) const;
  // Removes staging and drift-export folders and partial downloads that a
  // killed run left and that are older than older_than_ns. Called under the
  // lock, which no live run can lose to this one (its system lock keeps a
  // stale file from being taken over), so none of them belongs to a run still
  // going.
  void removeLeftovers(std::int64_t older_than_ns) const;
  void report(std::stop_token stop, const model::ClientReport& r) const;
  // compliance is set on the report when not empty.
  Error failAndReport(std::stop_token stop, const std::string& generation, Error err,
                      std::string_view compliance = {}) const;

  const std::string& clientID() const { return clientID_; }
  const std::string& hostname() const { return hostname_; }
  std::int64_t interval() const { return interval_; }

 private:
  Runner() = default;
  // The report sent for a failed cycle.
  model::ClientReport reportFor(const std::string& generation) const;
  // Forms the failure report of an error and returns the error.
  using FailWith = std::function<Error(Error)>;
  // Takes agent.lock and clears what killed runs left behind.
  Result<ReleaseLock> lockStateDir() const;
  // Obtains and unpacks every entry into a fresh staging folder, backs up the
  // local policy, imports the entries and restores the backup when an import
  // fails. The staging folder's creation fails unreported; every later error
  // goes through fail_with.
  Status applyEntries(std::stop_token stop, const std::vector<model::ResolvedPolicy>& entries,
                      const FailWith& fail_with) const;
  // Completes next (generation and policies set) with the apply time and,
  // with drift checks on, a new fingerprint; saves it and prunes rollbacks.
  // A failed save goes through fail_with.
  Status recordApply(std::stop_token stop, State& next, const FailWith& fail_with) const;
  // The drift check of an unchanged generation, when one is due.
  Status checkDrift(std::stop_token stop, const State& state) const;
  // Exports the local policy into a fresh drift-* folder under state_dir and
  // hashes it; the folder is removed afterwards. Called under the lock.
  Result<Fingerprint> takeFingerprint(std::stop_token stop) const;
  bool driftChecksOn() const { return driftInterval_ > 0; }
  // base_ resolved with ref, as absolute URL text.
  Result<std::string> resolve(std::string_view ref) const;
  httpclient::Request authorized(std::string url) const;

  Config cfg_;
  std::unique_ptr<httpclient::Client> client_;
  Logger* logger_ = nullptr;
  std::string version_;
  std::int64_t interval_ = 0;  // nanoseconds
  std::string clientID_;
  std::string hostname_;
  std::string stateFile_;
  std::string base_;                // server_url without its trailing slashes, plus one "/"
  std::vector<TrustedKey> keys_;    // from manifest_public_keys
  std::int64_t driftInterval_ = 0;  // nanoseconds; 0 when drift checks are off
  DriftAction driftAction_ = DriftAction::Report;
};

}  // namespace varnel::agent
