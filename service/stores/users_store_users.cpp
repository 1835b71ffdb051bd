// The users store: management users (table VLMUsers).
#include <fmt/format.h>

#include <memory>

#include "common/datetime.h"
#include "common/hash.h"
#include "service/log/debug_log.h"
#include "service/stores/users_store.h"
#include "service/stores/users_tables.h"

namespace vlm {

using namespace users_tables;

namespace {

// The hash stored for a user record: of ClearPassword when given, else MD5Password as
// sent; empty (stored as NULL) when both are empty.
std::string StoredPasswordHash(const UserStructRecord& aUser) {
  if (!aUser.ClearPassword.empty()) return PasswordHash(aUser.ClearPassword);
  return aUser.MD5Password;
}

// The user as its row keeps it.
UserStructRecord StoredUser(const UserStructRecord& aUser) {
  UserStructRecord row = aUser;
  row.MD5Password = StoredPasswordHash(aUser);
  // The clear text is dropped from the copy once its hash is taken, so the record handed to the
  // statements no longer holds it.
  row.ClearPassword.clear();
  return row;
}

}  // namespace

// Answers an empty text on success, else the message for the caller.
std::string TDBUsers::AddUser(const UserStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddUser";
  const UserStructRecord& user = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, user.Username);
  if (IsBlank(user.Username)) {
    std::string message = "User name cannot be blank.";
    LogOperationMessage(kOperation, message);
    return message;
  }
  const UserStructRecord row = StoredUser(user);
  return GuardedCall(
      kOperation,
      [&] {
        // The column list must match the one kInsertUser was built with, in the same order. The
        // login columns are left out and stay NULL until the first login is recorded.
        Execute(kInsertUser,
                UsersTable().Values(row, {"Username", "Description", "PasswordMD5", "Roles", "SecurityProfile"}));
        return std::string();
      },
      WriteFailure([&](const std::exception& e) {
        // The text names both likely causes, a taken name and an unknown profile, and the
        // database's own message at its end tells which constraint failed.
        return fmt::format("Duplicate username ({}) or invalid security profile ({}): {}", user.Username,
                           user.SecurityProfile, DeclaredMessageOf(e));
      }));
}

// All four detail columns are written each time, so a caller who wants to keep the password must
// send the current hash in MD5Password; with both password fields empty the stored hash is
// replaced by NULL. The name only selects the row and cannot be changed here.
std::string TDBUsers::ModifyUser(const UserStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifyUser";
  const UserStructRecord& user = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, user.Username);
  const UserStructRecord row = StoredUser(user);
  return GuardedCall(
      kOperation,
      [&] {
        // Username comes last because its value fills the WHERE clause, after the four columns
        // being set.
        return UpdateAnswer(kOperation,
                            Execute(kUpdateUser, UsersTable().Values(row, {"Description", "PasswordMD5", "Roles",
                                                                           "SecurityProfile", "Username"})),
                            fmt::format("User cannot be updated because it does not exist: {}", user.Username));
      },
      LogAndErrorText);
}

bool TDBUsers::DeleteUser(const std::string& Username) {
  constexpr const char* kOperation = "TDBUsers.DeleteUser";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  // The group links refer to the user's row by a foreign key, so they go first. If they cannot be
  // removed, the user is kept and the answer is false.
  if (!DeleteUserFromGroups(Username)) return false;
  return ExecuteLogged(*this, kOperation, kDeleteUser, {Username});
}

UserArray TDBUsers::GetUsers() {
  constexpr const char* kOperation = "TDBUsers.GetUsers";
  WriteDebugLine(ESL_Debug, kOperation);
  return GuardedCall(
      kOperation,
      [&] {
        UserArray result;
        Query(kSelectUsers, {}, [&](const TStatement& aRow) { result.Add(UsersTable().Read(aRow)); });
        return result;
      },
      LogAndRaise);
}

// Looks a user up for a login but compares no password: true says only that the name exists, and
// the caller must check PasswordMD5 itself. Security stays empty when the user's profile is not
// found or could not be read.
bool TDBUsers::VerifyUser(const std::string& Username, std::string& PasswordMD5, std::string& Roles,
                          std::optional<SecurityStruct>& Security) {
  constexpr const char* kOperation = "TDBUsers.VerifyUser";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  // The outputs are emptied first, so an unknown user or an early failure leaves nothing from a
  // previous call in them.
  PasswordMD5.clear();
  Roles.clear();
  Security.reset();
  // Declared outside the guarded call because the failure handler below answers with it too.
  bool found = false;
  // A failure after the row was found still answers that the user exists. The row is read
  // where the last commit is (Reading()): a login does not wait for the commit of the
  // logins before it, and sees every change answered before it began.
  return GuardedCall(
      kOperation,
      [&] {
        UserStructRecord user;
        Reading().Query(kSelectUser, {Username}, [&](const TStatement& aRow) {
          if (found) return;
          found = true;
          UsersTable().Read(aRow, user, kUserDetails);
          PasswordMD5 = user.MD5Password;
          Roles = user.Roles;
        });
        // Runs after the user's query has ended, not inside its row callback. If it raises, the
        // hash and roles are already filled in, and the handler answers true with Security empty.
        if (found) Security = GetSecurityProfile(user.SecurityProfile);
        return found;
      },
      [&](std::string_view aOperation, const std::exception& e) {
        TDBBase::LogFailure(aOperation, e);
        return found;
      });
}

// The blocking form: starts the other overload and waits for the answer it hands to aThen.
bool TDBUsers::UserLogin(const std::string& Username, const std::string& IPAddress) {
  return WaitFor<bool>([&](TThen<bool> aThen) { UserLogin(Username, IPAddress, std::move(aThen)); });
}

// Records the time and address of a login without waiting for the commit. The answer is false when
// the user does not exist or the write failed.
void TDBUsers::UserLogin(const std::string& Username, const std::string& IPAddress, TThen<bool> aThen) {
  static constexpr const char* kOperation = "TDBUsers.UserLogin";
  WriteDebugPair(ESL_Debug, kOperation, Username);
  UserStructRecord login;
  login.Username = Username;
  // The time is taken at the call, so waiting for a shared commit does not shift it.
  login.LastLogin = NowUTC();
  login.LastAddress = IPAddress;
  // The logins of concurrent calls share one commit; the caller is answered after it.
  auto changed = std::make_shared<std::int64_t>(0);
  // Both functions may run after this one has returned, so they hold copies instead of references
  // to the arguments. The shared counter carries the number of changed rows from the write to the
  // answer.
  GroupedWriteThen(
      [this, login, changed] {
        *changed = Execute(kUpdateUserLogin, UsersTable().Values(login, {"LastLogin", "LastAddress", "Username"}));
      },
      [then = std::move(aThen), changed, Username](std::exception_ptr aFailure) {
        // aThen receives a function that yields the answer, not the answer itself; the logging and
        // the choice of the result happen when that function is called.
        then([aFailure, changed, Username] {
          return GuardedCall(
              kOperation,
              [&] {
                // Raised again inside the guarded call, so a failed commit is logged and answered
                // with false like any other failure.
                if (aFailure) std::rethrow_exception(aFailure);
                if (*changed > 0) return true;
                LogOperationMessage(
                    kOperation,
                    fmt::format("User login details cannot be updated because it does not exist: {}", Username));
                return false;
              },
              LogAndAnswer(false));
        });
      });
}

}  // namespace vlm
