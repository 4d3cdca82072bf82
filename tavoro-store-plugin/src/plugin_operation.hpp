// Looking up an operation in a plugin's table of operations, with the presence check that guards
// against libraries built against an older, shorter table.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "tavoro/core/message.hpp"

namespace tavoro::store_plugin {

// The operation `member` of `table` if the table carries it (it lies within the size the plugin
// compiled the table with, and it is set); else null.
template <class Table, class Fn>
Fn find_plugin_operation(const Table* table, Fn Table::*member) {
  static const Table probe{};
  auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                         reinterpret_cast<const char*>(&probe));
  // Read nothing past the table's own size: the field may not exist in the plugin's copy.
  if (table->size < offset + sizeof(Fn)) return nullptr;
  return table->*member;
}

// The operation `member` of `table`. A missing operation is a broken invariant: throws
// std::logic_error naming the table and the operation.
template <class Table, class Fn>
Fn plugin_operation(const Table* table, Fn Table::*member, std::string_view table_name,
                    std::string_view operation_name) {
  Fn operation = find_plugin_operation(table, member);
  if (!operation) {
    throw std::logic_error(core::render_message("storage plugin {} table lacks the operation {}",
                                                table_name, operation_name));
  }
  return operation;
}

// Drops an interface object through its table. A table without drop cannot release the object,
// which is then left to the plugin (never a reason to end the process from a destructor).
template <class Object>
void drop_plugin_object(const Object& object) {
  if (!object.vtable) return;
  if (auto drop = find_plugin_operation(object.vtable,
                                        &std::remove_cvref_t<decltype(*object.vtable)>::drop)) {
    drop(object.obj);
  }
}

}  // namespace tavoro::store_plugin
