/*
 * Base for tests that need real storage: SetUp runs before each test and stops it with the error
 * text if a step fails.
 */
#pragma once
// A database made by Database::initialize in a fresh folder, with one open connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

class InitializedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::initialize(dir_.path() / "data");
    ASSERT_TRUE(db) << db.error();
    database_ = std::make_unique<Database>(*db);
    auto connection = db->connect();
    ASSERT_TRUE(connection) << connection.error();
    connection_ = std::make_unique<db::Connection>(std::move(*connection));
  }

  void exec(const std::string& sql) {
    auto done = connection_->execute(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
  }

  // Members are destroyed in reverse order, so the connection closes first, then the database
  // goes, and the folder last.
  TempDir dir_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<db::Connection> connection_;
};

}  // namespace quillmarsh::test
