// Inside the store: the PostgreSQL backend's schema.
#pragma once

#include <span>

#include "internal/pg/pg.hpp"

namespace varnel::store::detail {

// The schema's migrations, in order.
std::span<const pg::Migration> pgMigrations();

}  // namespace varnel::store::detail
