#pragma once
// Reading a row whose columns must hold one storage class each: the select list carries
// typeof() beside every column, so NULL and a value of another class are told apart from a value.
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::db {

enum class Stored { text, integer };

struct TypedColumn {
  std::string_view name;        // the result column's name
  Stored want;
  bool nullable = false;        // NULL is accepted as well
  std::string_view expression = {};  // what is selected; the name itself when empty
};

// "expr AS name, typeof(expr) AS name__class, ..." for the columns in order.
std::string typed_select_list(std::span<const TypedColumn> columns);

// The first column whose value is not of its class, as "Unable to <step>: the column ... holds ...".
Status check_typed_row(const Statement& row, std::span<const TypedColumn> columns, std::string_view step);

}  // namespace quillmarsh::db
