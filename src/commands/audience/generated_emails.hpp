#pragma once
// Random, plausible test addresses at a domain of the user's choice, and adding them as contacts.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::commands {

// A fresh 32-bit random number per call; tests give a fixed sequence.
using RandomSource = std::function<std::uint32_t()>;
RandomSource thread_random_source();

// Blocking when `verify` is set (one DNS check for the domain): registered as asynchronous.
Result<std::vector<models::GeneratedEmail>> generate_random_emails(const models::GenerateRandomEmailsInput& input);
Result<std::vector<models::GeneratedEmail>> generate_random_emails(const models::GenerateRandomEmailsInput& input,
                                                                   const RandomSource& random);

// Adds the addresses to the list in one transaction, reusing live contacts of the same address;
// answers how many joined the list.
Result<std::int64_t> move_generated_emails_to_list(const Database& database,
                                                   const models::MoveGeneratedEmailsInput& input);

}  // namespace quillmarsh::commands
