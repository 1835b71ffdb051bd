/*
 * Turns the runtime type of an exception into a short readable name, falling back to the mangled
 * name when demangling fails.
 */
#include "common/exception_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vlm {

std::string ExceptionClassName(const std::exception& aFailure) {
  const char* mangled = typeid(aFailure).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (const auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

}  // namespace vlm
