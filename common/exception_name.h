// The class name of a failure for log lines and messages ("EDBError", "runtime_error").
#pragma once

#include <exception>
#include <string>

namespace vlm {

// The demangled name of the failure's dynamic class without its namespaces:
// "vlm::EDBError" -> "EDBError", "std::runtime_error" -> "runtime_error".
std::string ExceptionClassName(const std::exception& aFailure);

}  // namespace vlm
