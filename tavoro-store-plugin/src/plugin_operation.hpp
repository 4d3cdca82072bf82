// Looking up an operation in a plugin's table of operations, with the presence check that guards
// against libraries built against an older, shorter table.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {

// The operation `member` of `table`, checked to lie within the size the plugin compiled the table
// with and to be set. A missing operation is a broken invariant: throws std::logic_error.
template <class Table, class Fn>
Fn plugin_operation(const Table* table, Fn Table::*member, std::string_view table_name,
                    std::string_view operation_name) {
  static const Table probe{};
  auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                         reinterpret_cast<const char*>(&probe));
  // Read nothing past the table's own size: the field may not exist in the plugin's copy.
  if (table->size < offset + sizeof(Fn) || table->*member == nullptr) {
    throw std::logic_error(core::render_message("storage plugin {} table lacks the operation {}",
                                                table_name, operation_name));
  }
  return table->*member;
}

}  // namespace tavoro::store_plugin
