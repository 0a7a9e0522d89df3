#pragma once
#include "runtime/registry.hpp"

namespace quillmarsh::shell {

// Every command whose function exists, as the desktop shell and the command host serve them.
runtime::Registry command_registry();

}  // namespace quillmarsh::shell
