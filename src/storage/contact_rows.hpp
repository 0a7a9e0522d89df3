#pragma once
// A whole contact read from its row, one way for every reader (sending, commands, inbox).
#include <string_view>

#include "storage/db.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh {

// The columns of `contacts c` that make up a Contact, for every statement read by contact_from_row.
extern const std::string_view kContactColumns;

// The current row of a statement that selected kContactColumns. Stored custom values that are
// not valid JSON read as null.
models::Contact contact_from_row(const db::Statement& row);

}  // namespace quillmarsh
