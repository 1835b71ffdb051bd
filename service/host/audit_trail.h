// Which remote calls the audit trail records and what their entries say. The server
// core's dispatch hands every call to a TAuditedCall; a call of a function in the table
// below becomes one entry once its handler has answered or failed. A new function that
// changes something is one row here.
#pragma once

#include "model/records.h"
#include "model/rpc_value.h"
#include "model/wire_contract.h"
#include "service/functions/function_table.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace vlm::host {

// One part of an entry's main argument: a parameter, or one member of the record a JSON
// parameter carries in "Item". Never a password or a password hash.
struct TAuditArgument {
  wire::Param param;
  std::string_view member = {};  // empty: the parameter itself

  // "Parameter", or the member's name.
  std::string_view Name() const { return member.empty() ? param.name : member; }
};

struct TAuditRow {
  std::string_view function;
  // The parts of the entry's main argument, in order (unused places have no parameter).
  TAuditArgument arguments[4]{};
  // A login: the entry's user is the "Username" parameter, and it is recorded for a
  // caller without a login too.
  bool login = false;
  // When set and true for the parameters, a call that succeeds is not recorded (the
  // first and middle parts of an upload: the last part or the abort is the change).
  bool (*skipSuccess)(const rpc::Params&) = nullptr;

  std::span<const TAuditArgument> Arguments() const {
    const auto used = std::find_if(std::begin(arguments), std::end(arguments),
                                   [](const TAuditArgument& a) { return a.param.name.empty(); });
    return {std::begin(arguments), used};
  }
};

std::span<const TAuditRow> AuditedFunctions();
// The row of a function name (case-sensitive, as calls are), or nullptr.
const TAuditRow* AuditRowOf(std::string_view aFunction);

// The main argument of a call: one value alone, several as "Name=value, Name=value",
// cut like every text from outside.
std::string AuditArgument(const TAuditRow& aRow, const rpc::Params& aParams);
// The outcome of an answer: "success"; "failed" for false or a login that did not
// succeed; else the error text the answer carries (a non-empty text, or the Result of a
// JSON record).
std::string AuditOutcome(const rpc::Value& aAnswer);

// One call on its way through the dispatch. Created before the call's checks, it takes
// the caller's user from the session (a call may log out or restart); Answered or
// Failed records the entry when the function is audited. A call of a changing function
// from a caller without a login is not recorded: it changed nothing and names nobody.
class TAuditedCall {
 public:
  explicit TAuditedCall(const svc::CallContext& aCall);

  // Records the call as answered and passes the answer on.
  rpc::Value Answered(rpc::Value aAnswer);
  // Records the call as failed with the text the caller receives.
  void Failed(std::string_view aError);

 private:
  bool Wanted() const;
  void Record(std::string aOutcome);

  const svc::CallContext& FCall;
  const TAuditRow* FRow;
  std::string FUser;
};

}  // namespace vlm::host
