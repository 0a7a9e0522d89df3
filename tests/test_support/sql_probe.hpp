#pragma once
// Raw SQL for tests that set up or read back a store directly.
#include <gtest/gtest.h>

#include <string>

#include "storage/db.hpp"

namespace quillmarsh::test {

inline void exec_sql(const Database& database, const std::string& sql) {
  auto connection = database.connect();
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto done = connection->execute(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// The first column of the first row as text ("" when there is no row, "NULL" for null).
inline std::string scalar_text(const Database& database, const std::string& sql) {
  auto connection = database.connect();
  EXPECT_TRUE(connection.has_value());
  if (!connection) return "";
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql << ": " << statement.error().message;
  if (!statement) return "";
  auto row = statement->step();
  EXPECT_TRUE(row.has_value()) << sql;
  if (!row || !*row) return "";
  return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
}

}  // namespace quillmarsh::test
