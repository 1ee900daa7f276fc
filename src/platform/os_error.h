// The storage error for a failed system call, shared by the platform's files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "lib/error.h"

namespace veloran::platform {

// "<operation> <path>: <system message>", of the storage kind.
inline Error os_error(std::string_view operation, std::string_view path, int code) {
  return Error::storage(std::string(operation) + " " + std::string(path) + ": " +
                        std::generic_category().message(code));
}

}  // namespace veloran::platform
