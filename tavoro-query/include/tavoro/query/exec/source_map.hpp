// The databases a query reads, by source name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "tavoro/db/db.hpp"

namespace tavoro::query {

// Source name ($, $hist; byte order) to database. The databases are borrowed from the driver
// and outlive the run.
using SourceMap = std::map<std::string, const db::Db*, std::less<>>;

// The database constants are converted against: the source $ when bound, else the source whose
// name sorts first, else null.
[[nodiscard]] const db::Db* default_database(const SourceMap& sources) noexcept;

}  // namespace tavoro::query
