// The PostgreSQL store's schema, in numbered migrations: each runs once, in
// its own transaction, in order; a migration once released never changes.
#include "internal/store/pg_backend.hpp"

namespace varnel::store::detail {
namespace {

// The catalog, the client reports, the manifest serials, the artifacts in
// 1 MiB chunks and the audit log. A profile's rows in profile_policies hold
// its entries and its rollout's stable pins, so the database itself refuses
// to drop a policy or a pinned version that a profile still needs.
constexpr std::string_view kSchema1 = R"sql(
CREATE TABLE catalog_state (
  id int PRIMARY KEY CHECK (id = 1),
  version bigint NOT NULL
);
INSERT INTO catalog_state (id, version) VALUES (1, 0);

CREATE TABLE policies (name text PRIMARY KEY);

CREATE TABLE versions (
  policy text REFERENCES policies (name) ON DELETE CASCADE,
  version text,
  ord bigint NOT NULL,
  artifact_sha256 text NOT NULL,
  semantic_sha256 text NOT NULL,
  record text NOT NULL,
  PRIMARY KEY (policy, version)
);

CREATE TABLE profiles (name text PRIMARY KEY, record text NOT NULL);

CREATE TABLE profile_policies (
  profile text REFERENCES profiles (name) ON DELETE CASCADE,
  ord int,
  policy text NOT NULL REFERENCES policies (name) ON DELETE RESTRICT,
  pinned text,
  FOREIGN KEY (policy, pinned) REFERENCES versions (policy, version) ON DELETE RESTRICT,
  PRIMARY KEY (profile, ord)
);

CREATE TABLE artifacts (sha256 text PRIMARY KEY, size bigint NOT NULL);

CREATE TABLE artifact_chunks (
  sha256 text REFERENCES artifacts ON DELETE CASCADE,
  n int,
  data bytea NOT NULL,
  PRIMARY KEY (sha256, n)
);

CREATE SEQUENCE report_seq;
CREATE TABLE client_reports (id text PRIMARY KEY, seq bigint NOT NULL, record text);
CREATE INDEX client_reports_seq ON client_reports (seq);

CREATE TABLE manifest_serials (profile text PRIMARY KEY, highest bigint NOT NULL);

CREATE TABLE issued_manifests (
  profile text,
  kind text CHECK (kind IN ('candidate', 'stable')),
  json_sha256 text NOT NULL,
  serial bigint NOT NULL,
  PRIMARY KEY (profile, kind)
);

CREATE TABLE audit (
  seq bigserial PRIMARY KEY,
  time text NOT NULL,
  actor text,
  action text,
  line text NOT NULL
);
)sql";

constexpr pg::Migration kMigrations[] = {
    {1, kSchema1},
};

}  // namespace

std::span<const pg::Migration> pgMigrations() { return kMigrations; }

}  // namespace varnel::store::detail
