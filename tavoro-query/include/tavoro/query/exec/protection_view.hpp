// The reader's protection view as the query context carries it: the reader with its class keys
// and unseal cache, and the attributes it must not see. Defined by the protected-reads layer of
// the database value; the evaluator uses it only to present datom values and to test attribute
// visibility.
#pragma once

#include "tavoro/db/protect/protected_read.hpp"

namespace tavoro::query {

using db::protect::ProtectionView;

}  // namespace tavoro::query
