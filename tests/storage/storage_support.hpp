#pragma once
// Helpers of the storage tests: reading a database's schema and contents as plain text.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {

inline db::Connection connect(const Database& database) {
  auto connection = database.connect();
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// Rows of a query, each as "column=value|..." (null as NULL); positions only because the query fixes them.
inline std::vector<std::string> rows(db::Connection& connection, const std::string& sql) {
  std::vector<std::string> result;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << (statement ? "" : statement.error().message);
  if (!statement) return result;
  for (;;) {
    auto row = statement->step();
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message);
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (i) line += "|";
      line += statement->column_name(i) + "=" + (statement->is_null_at(i) ? "NULL" : statement->get_text_at(i));
    }
    result.push_back(line);
  }
  return result;
}

inline std::string scalar(db::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << sql;
  if (!statement) return {};
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return {};
  return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
}

// The tables and virtual tables; the tables a virtual table keeps for itself (its shadow tables) are its own.
inline std::vector<std::string> table_names(db::Connection& connection) {
  std::vector<std::string> names;
  for (const auto& row : rows(connection,
                              "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'virtual') "
                              "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    names.push_back(row.substr(row.find('=') + 1));
  }
  return names;
}

inline std::vector<std::string> column_names(db::Connection& connection, const std::string& table) {
  std::vector<std::string> names;
  auto statement = connection.prepare("PRAGMA table_info(" + table + ")");
  while (statement && statement->step().value_or(false)) names.push_back(statement->get_text("name"));
  return names;
}

// Every table, index and stored definition.
inline std::vector<std::string> schema_dump(db::Connection& connection) {
  return rows(connection, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Every row of every table, in row id order.
inline std::map<std::string, std::vector<std::string>> data_dump(db::Connection& connection) {
  std::map<std::string, std::vector<std::string>> dump;
  for (const auto& table : table_names(connection)) dump[table] = rows(connection, "SELECT * FROM " + table + " ORDER BY rowid");
  return dump;
}

// A column's declaration as the engine understands it, independent of where it stands.
// Names the tables whose rows differ, with the first differing row, instead of printing everything.
inline void expect_same_data(const std::map<std::string, std::vector<std::string>>& expected,
                             const std::map<std::string, std::vector<std::string>>& actual) {
  for (const auto& [table, expected_rows] : expected) {
    auto found = actual.find(table);
    if (found == actual.end()) {
      ADD_FAILURE() << "table " << table << " is gone";
      continue;
    }
    if (found->second.size() != expected_rows.size()) {
      ADD_FAILURE() << table << ": " << expected_rows.size() << " rows became " << found->second.size();
      continue;
    }
    for (std::size_t i = 0; i < expected_rows.size(); ++i) {
      if (expected_rows[i] != found->second[i]) {
        ADD_FAILURE() << table << " row " << i << "\n  was: " << expected_rows[i].substr(0, 400)
                      << "\n  now: " << found->second[i].substr(0, 400);
        break;
      }
    }
  }
  for (const auto& [table, ignored] : actual) {
    if (!expected.contains(table)) ADD_FAILURE() << "new table " << table;
  }
}

inline std::map<std::string, std::string> column_declarations(db::Connection& connection, const std::string& table) {
  std::map<std::string, std::string> declarations;
  auto statement = connection.prepare("PRAGMA table_info(" + table + ")");
  while (statement && statement->step().value_or(false)) {
    declarations[statement->get_text("name")] = statement->get_text("type") + " notnull=" +
                                                statement->get_text("notnull") + " default=" +
                                                statement->get_text("dflt_value") + " pk=" + statement->get_text("pk");
  }
  return declarations;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string fixture_path(const std::string& name) {
  return std::string(QUILLMARSH_SOURCE_DIR) + "/tests/storage/fixtures/" + name;
}

// Builds an older version's database from its SQL fixture.
inline void load_fixture(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  auto database = Database::at_path(folder / Database::kFileName);
  auto connection = connect(database);
  auto done = connection.execute(read_file(fixture_path(name)));
  ASSERT_TRUE(done) << name << ": " << done.error().message;
}

}  // namespace quillmarsh::test
