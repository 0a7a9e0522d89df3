/*
 * Guards against SQLite storing a value of another class than a column declares. The caller
 * selects with typed_select_list, then passes the same columns to check_typed_row before reading
 * values, since the check relies on the __class aliases.
 */
#include "storage/typed_row.hpp"

namespace quillmarsh::db {

std::string typed_select_list(std::span<const TypedColumn> columns) {
  std::string sql;
  for (const auto& column : columns) {
    if (!sql.empty()) sql += ", ";
    const std::string name(column.name);
    const std::string expression(column.expression.empty() ? column.name : column.expression);
    // A column named id without an expression becomes "id AS id, typeof(id) AS id__class".
    sql += expression + " AS " + name + ", typeof(" + expression + ") AS " + name + "__class";
  }
  return sql;
}

Status check_typed_row(const Statement& row, std::span<const TypedColumn> columns, std::string_view step) {
  for (const auto& column : columns) {
    const std::string type = row.get_text(std::string(column.name) + "__class");
    // A real fails an integer column, and null passes only when nullable.
    const bool fits = (column.want == Stored::text ? type == "text" : type == "integer") ||
                      (column.nullable && type == "null");
    if (fits) continue;
    const std::string_view wanted = column.want == Stored::text ? "text" : "an integer";
    return quillmarsh::unable(step, "the column " + std::string(column.name) + " holds " +
                                        (type.empty() ? "nothing" : type) + " where " + std::string(wanted) +
                                        " is expected");
  }
  return {};
}

}  // namespace quillmarsh::db
