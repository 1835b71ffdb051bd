// The one shape of a store operation's failure handling: run the body, and when it
// raises, let a failure rule log the failure and decide what the operation answers.
//
//   return GuardedCall(kOperation, [&] { ...; return true; }, LogAndAnswer(false));
//
// The rules (each is called inside the catch block, so the failure is still the one
// being handled):
//   LogAndRaise            "<operation>: <message> (<kind>)" to the debug and status log,
//                          then the failure is raised again (list queries);
//   LogAndAnswer(value)    the same line, then the operation answers value;
//   LogAndErrorText        the same line, then the operation answers "Error: <message>";
//   LogWriteFailure        for writes: a full disk raises EVLMDiskFull, anything else as
//                          LogAndErrorText;
//   WriteFailure(message)  for inserts: as LogWriteFailure, but a constraint failure
//                          answers message(failure), logged as "<operation>: <message>".
// A rule that answers nothing (returns void) has the failure raised again after it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/records.h"
#include "service/stores/db_base.h"

namespace vlm {

template <class Body, class Rule>
std::invoke_result_t<Body&> GuardedCall(std::string_view aOperation, Body&& aBody, Rule&& aOnFailure) {
  try {
    return aBody();
  } catch (const std::exception& e) {
    if constexpr (std::is_void_v<std::invoke_result_t<Rule&, std::string_view, const std::exception&>>) {
      aOnFailure(aOperation, e);
      throw;
    } else {
      return aOnFailure(aOperation, e);
    }
  }
}

inline void LogAndRaise(std::string_view aOperation, const std::exception& aFailure) {
  TDBBase::LogFailure(aOperation, aFailure);
}

template <class R>
auto LogAndAnswer(R aValue) {
  return [value = std::move(aValue)](std::string_view aOperation, const std::exception& aFailure) {
    TDBBase::LogFailure(aOperation, aFailure);
    return value;
  };
}

inline std::string LogAndErrorText(std::string_view aOperation, const std::exception& aFailure) {
  TDBBase::LogFailure(aOperation, aFailure);
  return std::string("Error: ") + aFailure.what();
}

inline std::string LogWriteFailure(std::string_view aOperation, const std::exception& aFailure) {
  RaiseIfDiskFull(aFailure);
  return LogAndErrorText(aOperation, aFailure);
}

// "<operation>: <message>" at aLevel to the debug and status log.
void LogOperationMessage(std::string_view aOperation, std::string_view aMessage, EStatusLevels aLevel = ESL_Error);

// Whether aFailure is a constraint failure (a duplicate key, a missing foreign key).
bool IsConstraintFailure(const std::exception& aFailure) noexcept;

template <class Message>
auto WriteFailure(Message aConstraintMessage) {
  return [message = std::move(aConstraintMessage)](std::string_view aOperation,
                                                   const std::exception& aFailure) -> std::string {
    RaiseIfDiskFull(aFailure);
    if (IsConstraintFailure(aFailure)) {
      std::string text = message(aFailure);
      LogOperationMessage(aOperation, text);
      return text;
    }
    return LogWriteFailure(aOperation, aFailure);
  };
}

// SQLite's own message of a failure (the exception's message for other failures).
std::string SQLiteMessageOf(const std::exception& aFailure);

}  // namespace vlm
