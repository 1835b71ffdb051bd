/*
 * Gives the declared function table its readable side: names for its enumerators, a lookup by
 * function name and a Markdown rendering. The rendering walks kFunctions and passes each entry's
 * access, parameter types and result through the name functions, so changing one of those words
 * changes the generated documentation as well.
 */
#include "model/wire_contract.h"

#include <fmt/format.h>

namespace vlm::wire {

std::string_view AccessName(Access aAccess) {
  switch (aAccess) {
    case Access::NoLogin:
      return "none";
    case Access::AdminOnly:
      return "admin";
    case Access::LoggedIn:
      // Leaves the switch for the final return, which also answers for a value outside the
      // enumerators.
      break;
  }
  return "login";
}

std::string_view ParamTypeName(ParamType aType) {
  switch (aType) {
    case ParamType::Integer:
      return "integer";
    case ParamType::LargeInt:
      return "large integer";
    case ParamType::Boolean:
      return "Boolean";
    case ParamType::Bytes:
      return "byte array";
    case ParamType::Instant:
      return "date-time";
    case ParamType::Text:
      break;
  }
  return "text";
}

std::string_view ResultKindName(ResultKind aKind) {
  switch (aKind) {
    case ResultKind::Nothing:
      return "null";
    case ResultKind::JsonText:
      return "JSON text";
    case ResultKind::Boolean:
      return "Boolean";
    case ResultKind::LargeInt:
      return "large integer";
    case ResultKind::Bytes:
      return "byte array";
    case ResultKind::Record:
      return "record";
    case ResultKind::Text:
      break;
  }
  return "text";
}

const Function* FindFunction(std::string_view aName) {
  for (const Function& function : kFunctions)
    if (function.name == aName) return &function;
  return nullptr;
}

std::string FunctionTableMarkdown() {
  std::string table = "| function | access | parameters | result |\n|---|---|---|---|\n";
  for (const Function& function : kFunctions) {
    std::string params;
    for (const Param& param : function.params)
      params += fmt::format("{}`{}` ({})", params.empty() ? "" : ", ", param.name, ParamTypeName(param.type));
    // DeleteUser, for example, becomes "| `DeleteUser` | admin | `Username` (text) | Boolean |".
    table += fmt::format("| `{}` | {} | {} | {} |\n", function.name, AccessName(function.access),
                         params.empty() ? "—" : params, ResultKindName(function.result));
  }
  return table;
}

}  // namespace vlm::wire
