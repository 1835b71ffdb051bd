/*
 * Defines vlmctl's command table and options and turns a typed command line into calls on the
 * service's client interface. FindCommand picks a table entry and strips its name from the words,
 * CheckCommandLine then holds the remaining words and options against that entry, and the entry's
 * function makes the call and prints through the context. That order matters, because the
 * functions index their words without checking the count themselves. Failures leave as exceptions:
 * EUsage for a wrong command line, std::runtime_error for a refusal by the service. The help text
 * is built from the same two tables, so a new entry shows up there by itself.
 */
#include "console/cli/commands.h"

#include "common/text.h"
#include "model/json.h"
#include "model/wrappers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace vlm::cli {

namespace {

namespace fs = std::filesystem;

// How much of a profile file travels in one call.
constexpr int64_t kPartSize = 1024 * 1024;

// The order carries meaning: the first kGlobalOptions entries are accepted with every command, the
// rest just where a command names them. An empty second text marks an option that is shown in the
// help without a value.
constexpr TOptionDecl kOptions[] = {
    // global
    {"host", "HOST", "the service's host name or address (127.0.0.1)"},
    {"port", "PORT", "the service's port (8100)"},
    {"tls", "", "talk to the service over TLS"},
    {"fingerprint", "SHA256", "with --tls: take exactly the certificate with this SHA-256 fingerprint"},
    {"user", "USER", "the user to log in as (admin)"},
    {"password-file", "FILE", "read the password from the first line of FILE (else VLM_PASSWORD, else a prompt)"},
    {"json", "", "print the records' JSON form"},
    {"csv", "", "print CSV with a header line"},
    {"columns", "A,B,...", "print only these columns (table and CSV)"},
    {"timeout", "SECONDS", "how long to wait for the connection (10) and for each answer (60)"},
    {"help", "", "print this help"},
    {"version", "", "print vlmctl's version"},
    {"list-commands", "", "print the commands, one a line (for completion)"},
    // the commands' own
    {"amount", "N", "how far back a time window reaches, in --unit"},
    {"unit", "UNIT", "seconds, minutes, hours or days"},
    {"login-user", "USER", "only the records of this login user"},
    {"profile", "PROFILE", "only the records of this profile"},
    {"computer", "COMPUTER", "only the records of this computer (any letter case)"},
    {"limit", "N", "at most N records (0: all)"},
    {"min-level", "LEVEL", "lowest level: Debug, Info, Warning, Error or Critical"},
    {"max-level", "LEVEL", "highest level"},
    {"from", "TIME", "from this time on (ISO 8601, local time unless a zone is given)"},
    {"to", "TIME", "up to this time"},
    {"runtime", "", "the configuration the service runs with (not the stored one)"},
    {"file", "FILE", "the configuration's JSON form as config get --json prints it"},
    {"deny", "", "an entry that keeps callers out (default: lets them in)"},
    {"state", "STATE", "only the pairs in this state: ok, learning, overdue, failing or anomalous"},
    {"new-password-file", "FILE",
     "the new password from the first line of FILE (else VLM_NEW_PASSWORD, else a prompt)"},
};
// Counts the entries from "host" to "list-commands". A global option added above needs this raised
// as well; otherwise "list-commands" falls into the second part, where CheckCommandLine refuses it
// and the help lists it under the wrong heading.
constexpr size_t kGlobalOptions = 13;

// ---- answers ----

// A change answered with a text: empty when it was made, else why not.
void Done(const std::string& aAnswer) {
  // The service's own text becomes the error message unchanged.
  if (!aAnswer.empty()) throw std::runtime_error(aAnswer);
}

// For calls that answer just yes or no: the caller supplies the end of the sentence, so "delete
// the user \"bob\"" becomes: The service could not delete the user "bob".
void Done(bool aAnswer, std::string_view aWhat) {
  if (!aAnswer) throw std::runtime_error(fmt::format("The service could not {}", aWhat));
}

// A list cut at its limit ends with a marker entry: it is dropped, and said on stderr.
template <class R, class B>
void DropLimitMarker(std::vector<R>& aRecords, std::string B::*aField, int64_t aLimit) {
  // The marker is looked for in the last entry alone, and in a field that differs by record type,
  // such as ErrMsg for runs and Reason for fleet health. Callers must run this before they filter
  // or reorder the list, or the marker is lost without the notice. The notice goes to stderr so
  // that JSON or CSV on stdout stays readable by programs.
  if (aRecords.empty() || aRecords.back().*aField != kLimitMarker) return;
  aRecords.pop_back();
  std::cerr << fmt::format("vlmctl: more than {} records; the list stops there\n", aLimit);
}

// The range applies to a value that was typed; the default is returned without a check. That lets
// a caller pass 0 as the default beside a minimum of 1.
int64_t IntegerOption(const TCommandContext& aContext, std::string_view aName, int64_t aDefault, int64_t aMin,
                      int64_t aMax = std::numeric_limits<int32_t>::max()) {
  // An absent option must be told apart from a typed one here, since an empty text would not parse
  // as a number.
  if (!aContext.Args.Has(aName)) return aDefault;
  return ParseInteger(aContext.Args.Value(aName), fmt::format("--{}", aName), aMin, aMax);
}

// The type of the default selects the enumeration, and with it the names ParseValue accepts, so
// callers need not name the type.
template <class E>
E EnumOption(const TCommandContext& aContext, std::string_view aName, E aDefault) {
  if (!aContext.Args.Has(aName)) return aDefault;
  E value = aDefault;
  ParseValue(aContext.Args.Value(aName), fmt::format("--{}", aName), value);
  return value;
}

// The time window of a history or status command: --amount in --unit back from now.
struct TTimeWindow {
  int64_t Amount;
  ETimeLevel Unit;
};
// The two options fall back separately. For history list, with defaults 12 and hours, --amount 3
// alone means 3 hours and --unit days alone means 12 days. An amount below 1 is outside the range
// handed to the parser.
TTimeWindow TimeWindow(const TCommandContext& aContext, int64_t aAmount, ETimeLevel aUnit) {
  return {IntegerOption(aContext, "amount", aAmount, 1), EnumOption(aContext, "unit", aUnit)};
}

// A delete names its time window itself: no defaults there.
void RequireOptions(const TCommandContext& aContext, std::initializer_list<std::string_view> aNames) {
  // Stops at the first name that is absent, so with both --amount and --unit left out the message
  // speaks of --amount.
  for (std::string_view name : aNames) {
    if (!aContext.Args.Has(name)) throw EUsage(fmt::format("this command needs --{}", name));
  }
}

// ---- users, groups and security profiles: listed, added, changed and deleted alike ----

template <class R, class L>
struct TRecordKind {
  // Used in help and error texts, where the plural is made by adding an "s"; a noun with another
  // plural would read wrong. The members are filled by position, so their order here must match
  // the initialisers below.
  std::string_view Noun;
  // The field that identifies a record. It is set from the NAME word and refused as a FIELD=VALUE
  // word.
  std::string R::*Key;
  L (IConsoleClient::*List)();
  // Adding and modifying answer with a text that is empty on success, whereas Delete answers with
  // a bool; the two Done overloads match these two forms.
  std::string (IConsoleClient::*Add)(const R&);
  std::string (IConsoleClient::*Modify)(const R&);
  bool (IConsoleClient::*Delete)(const std::string&);
  std::vector<std::string_view> Refused;  // fields the words may not set
};

// Takes the list by value, so the copy grows and the kind's own Refused list stays as it was for
// the next call.
std::vector<std::string_view> WithKey(std::vector<std::string_view> aRefused, std::string_view aKey) {
  aRefused.push_back(aKey);
  return aRefused;
}

// Finds the key's field name by comparing member pointers, so the name need not be written a
// second time in each kind. The result is empty if no string field matches. The add and modify
// functions keep the returned view for as long as the command table lives.
template <class R, class L>
std::string_view KeyName(const TRecordKind<R, L>& aKind) {
  std::string_view name;
  ForEachFieldDescriptor<R>([&](auto D) {
    // Fields of other types have other pointer types, and comparing those with Key would not
    // compile; they are skipped at compile time.
    if constexpr (std::is_same_v<decltype(D.pointer), std::string R::*>) {
      if (D.pointer == aKind.Key) name = D.name;
    }
  });
  return name;
}

// Fetches the whole list and returns a copy of the first match. The caller changes that copy and
// sends it back, which keeps the fields it did not touch.
template <class R, class L>
R FindRecord(const TRecordKind<R, L>& aKind, IConsoleClient& aService, const std::string& aName) {
  const L list = (aService.*aKind.List)();
  for (const R& record : list) {
    if (SameTextASCII(record.*aKind.Key, aName)) return record;  // names ignore ASCII letter case
  }
  throw std::runtime_error(fmt::format("There is no {} \"{}\" on the service", aKind.Noun, aName));
}

// Builds list, add, modify and delete for one kind of record. The functions capture the kind by
// value because the parameter is gone when they run. In an entry the two numbers are the least and
// the most words, with -1 for no upper limit, and the bool tells whether a login is needed.
template <class R, class L>
std::vector<TCommand> RecordCommands(std::string_view aGroup, TRecordKind<R, L> aKind,
                                     std::string_view aAddOptions = {}) {
  const std::string_view key = KeyName(aKind);
  // Left empty when no option was given, so that the add command does not declare an option with
  // an empty name.
  std::vector<std::string_view> addOptions;
  if (!aAddOptions.empty()) addOptions.push_back(aAddOptions);
  return {
      {aGroup,
       "list",
       "",
       fmt::format("lists the {}s", aKind.Noun),
       0,
       0,
       {},
       true,
       [aKind](TCommandContext& c) { c.Out.List((c.Service.*aKind.List)()); }},
      {aGroup, "add", "NAME [FIELD=VALUE...]",
       fmt::format("adds a {}; the fields are the columns of the list", aKind.Noun), 1, -1, addOptions, true,
       [aKind, key](TCommandContext& c) {
         // Fields that are not named on the command line keep the values a fresh record has.
         R record{};
         record.*aKind.Key = c.Words[0];
         // The key is among the refused fields, so "users add bob Username=alice" cannot override
         // the name given as the first word.
         SetFields(record, Assignments({c.Words.begin() + 1, c.Words.end()}), WithKey(aKind.Refused, key));
         // Groups and security profiles go through this template too, and the password code must
         // not be compiled for them.
         if constexpr (std::is_same_v<R, UserStructRecord>) {
           // Adding a user does not ask for a password: without the option and the variable the
           // record goes out with ClearPassword as it was. The prompt text is therefore empty. A
           // variable that is set but empty still counts as given here.
           if (c.Args.Has("new-password-file") || std::getenv("VLM_NEW_PASSWORD"))
             record.ClearPassword = PasswordFrom(c.Args, "new-password-file", "VLM_NEW_PASSWORD", "");
         }
         Done((c.Service.*aKind.Add)(record));
       }},
      {aGroup,
       "modify",
       "NAME FIELD=VALUE...",
       fmt::format("changes the fields given of a {} and keeps the others", aKind.Noun),
       2,
       -1,
       {},
       true,
       [aKind, key](TCommandContext& c) {
         // Starts from the stored record because the service is handed a complete one. The key
         // keeps its stored spelling: "users modify BOB ..." finds "bob" and sends "bob" back.
         R record = FindRecord(aKind, c.Service, c.Words[0]);
         // At least one assignment is present, since the command asks for two words or more.
         // Renaming is ruled out, as the key is refused here too.
         SetFields(record, Assignments({c.Words.begin() + 1, c.Words.end()}), WithKey(aKind.Refused, key));
         Done((c.Service.*aKind.Modify)(record));
       }},
      {aGroup,
       "delete",
       "NAME",
       fmt::format("deletes a {}", aKind.Noun),
       1,
       1,
       {},
       true,
       [aKind](TCommandContext& c) {
         // The name goes to the service as typed, without looking the record up first.
         Done((c.Service.*aKind.Delete)(c.Words[0]), fmt::format("delete the {} \"{}\"", aKind.Noun, c.Words[0]));
       }},
  };
}

// ---- the groups of commands ----

void AddAll(std::vector<TCommand>& aTo, std::vector<TCommand> aFrom) {
  // This is the std::move algorithm for ranges, not the cast. The source is a by-value parameter,
  // so emptying its elements harms no caller.
  std::move(aFrom.begin(), aFrom.end(), std::back_inserter(aTo));
}

// Kept outside UserCommands because the password command needs it for FindRecord as well. Both
// password fields are refused as FIELD=VALUE words, so a password has to come through
// --new-password-file, the environment variable or the prompt.
const TRecordKind<UserStructRecord, UserArray> kUsers{"user",
                                                      &UserStructRecord::Username,
                                                      &IConsoleClient::GetUsers,
                                                      &IConsoleClient::AddUser,
                                                      &IConsoleClient::ModifyUser,
                                                      &IConsoleClient::DeleteUser,
                                                      {"MD5Password", "ClearPassword"}};

std::vector<TCommand> UserCommands() {
  // The extra option belongs to "users add" alone; list, modify and delete do not get it.
  std::vector<TCommand> commands = RecordCommands("users", kUsers, "new-password-file");
  AddAll(commands, {
                       {"users",
                        "password",
                        "NAME",
                        "sets the user's password (asked twice on the terminal)",
                        1,
                        1,
                        {"new-password-file"},
                        true,
                        [](TCommandContext& c) {
                          // Reads the stored user first, since ModifyUser takes the whole record
                          // and the other fields have to survive a password change.
                          UserStructRecord user = FindRecord(kUsers, c.Service, c.Words[0]);
                          const std::string prompt = fmt::format("New password for {}: ", c.Words[0]);
                          user.ClearPassword = PasswordFrom(c.Args, "new-password-file", "VLM_NEW_PASSWORD", prompt);
                          // Asks a second time just when the first answer was typed, which is the
                          // case when neither the option nor the variable is there. This test has
                          // to agree with the sources PasswordFrom tries; a new source there needs
                          // a new condition here.
                          if (!c.Args.Has("new-password-file") && !std::getenv("VLM_NEW_PASSWORD") &&
                              PromptPassword("Again: ", "no terminal") != user.ClearPassword) {
                            throw EUsage("the two passwords differ");
                          }
                          // Covers an empty first line of the file and an empty variable as well
                          // as an empty answer at the prompt, before anything is sent.
                          if (user.ClearPassword.empty()) throw EUsage("the new password is empty");
                          Done(c.Service.ModifyUser(user));
                        }},
                       {"users",
                        "groups",
                        "NAME",
                        "lists the user's groups",
                        1,
                        1,
                        {},
                        true,
                        [](TCommandContext& c) { c.Out.List(c.Service.UsersGroups(c.Words[0])); }},
                       {"users",
                        "profiles",
                        "NAME",
                        "lists the managed profiles the user gets",
                        1,
                        1,
                        {},
                        true,
                        [](TCommandContext& c) { c.Out.List(c.Service.UsersProfiles2(c.Words[0])); }},
                   });
  return commands;
}

std::vector<TCommand> GroupCommands() {
  // No field is refused beyond the key, which RecordCommands adds on its own.
  std::vector<TCommand> commands =
      RecordCommands("groups", TRecordKind<GroupStructRecord, GroupArray>{"group",
                                                                          &GroupStructRecord::Name,
                                                                          &IConsoleClient::GetGroups,
                                                                          &IConsoleClient::AddGroup,
                                                                          &IConsoleClient::ModifyGroup,
                                                                          &IConsoleClient::DeleteGroup,
                                                                          {}});
  // The four membership commands take the group as the first word, while the client calls take the
  // user or profile first. Hence Words[1] comes before Words[0] in those calls.
  AddAll(commands, {
                       {"groups",
                        "users",
                        "GROUP",
                        "lists the group's users",
                        1,
                        1,
                        {},
                        true,
                        [](TCommandContext& c) { c.Out.List(c.Service.GroupsUsers(c.Words[0])); }},
                       {"groups",
                        "profiles",
                        "GROUP",
                        "lists the group's managed profiles",
                        1,
                        1,
                        {},
                        true,
                        [](TCommandContext& c) { c.Out.List(c.Service.GroupsProfiles(c.Words[0])); }},
                       {"groups",
                        "add-user",
                        "GROUP USER",
                        "puts a user into the group",
                        2,
                        2,
                        {},
                        true,
                        [](TCommandContext& c) { Done(c.Service.AddUserToGroup(c.Words[1], c.Words[0])); }},
                       {"groups",
                        "remove-user",
                        "GROUP USER",
                        "takes a user out of the group",
                        2,
                        2,
                        {},
                        true,
                        [](TCommandContext& c) {
                          // "groups remove-user staff bob" calls DeleteUserFromGroup("bob",
                          // "staff"). Both are strings, so the compiler would not notice them
                          // swapped.
                          Done(c.Service.DeleteUserFromGroup(c.Words[1], c.Words[0]),
                               fmt::format("take \"{}\" out of the group \"{}\"", c.Words[1], c.Words[0]));
                        }},
                       {"groups",
                        "add-profile",
                        "GROUP PROFILE",
                        "gives the group a managed profile",
                        2,
                        2,
                        {},
                        true,
                        [](TCommandContext& c) { Done(c.Service.AddProfileToGroup(c.Words[1], c.Words[0])); }},
                       {"groups",
                        "remove-profile",
                        "GROUP PROFILE",
                        "takes a managed profile from the group",
                        2,
                        2,
                        {},
                        true,
                        [](TCommandContext& c) {
                          // The same exchange as for users: the profile is the second word but the
                          // first argument.
                          Done(c.Service.DeleteProfileFromGroup(c.Words[1], c.Words[0]),
                               fmt::format("take \"{}\" from the group \"{}\"", c.Words[1], c.Words[0]));
                        }},
                   });
  return commands;
}

std::vector<TCommand> SecurityProfileCommands() {
  // The group name has a hyphen because a group is matched against a single word; the noun with a
  // space is for the messages.
  return RecordCommands("security-profiles",
                        TRecordKind<SecurityStructRecord, SecurityArray>{"security profile",
                                                                         &SecurityStructRecord::ProfileName,
                                                                         &IConsoleClient::GetSecurityProfiles,
                                                                         &IConsoleClient::AddSecurityProfile,
                                                                         &IConsoleClient::ModifySecurityProfile,
                                                                         &IConsoleClient::DeleteSecurityProfile,
                                                                         {}});
}

// Fetches the file part by part into a ".part" file and renames it at the end, so the target name
// does not show a half-written file and an older file there stays until the new one is complete.
void DownloadProfile(TCommandContext& c) {
  const std::string& name = c.Words[0];
  // A negative size is the service's sign that it cannot read the file. Zero is valid: the loop is
  // skipped and an empty file is written.
  const int64_t size = c.Service.GetProfileSize(name);
  if (size < 0) throw std::runtime_error(fmt::format("The service cannot read the profile \"{}\"", name));
  const fs::path target = c.Words[1];
  // Lies in the same directory as the target, so the final rename does not have to cross file
  // systems.
  const fs::path partial = target.string() + ".part";
  // Truncating discards what an interrupted earlier run may have left under this name.
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error(fmt::format("Cannot write {}", partial.string()));
  int64_t received = 0;
  // Parts count from 1. A file of 2,621,440 bytes comes as two parts of 1,048,576 and a third of
  // 524,288; received then equals size and the loop ends.
  for (int32_t part = 1; received < size; ++part) {
    const rpc::Bytes data = c.Service.DownloadProfile(name, part, kPartSize);
    // Without this an answer with no data would repeat the loop without end. The shortfall is
    // reported by the size check below.
    if (data.empty()) break;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    received += static_cast<int64_t>(data.size());
  }
  // Closing flushes the buffer, so a full disk may show up just here. It must come before the test
  // of the stream and before the rename, which Windows refuses for an open file.
  out.close();
  // Catches both a failed write and a total that differs from the announced size, whether shorter
  // or longer.
  if (!out || received != size) {
    // The removal uses the form that does not throw, so trouble with it cannot hide the real
    // error.
    std::error_code ignored;
    fs::remove(partial, ignored);
    if (!out) throw std::runtime_error(fmt::format("Cannot write {}", partial.string()));
    throw std::runtime_error(
        fmt::format("The profile \"{}\" ended after {} of its {} bytes; nothing was written", name, received, size));
  }
  // Replaces an existing file of that name; a failure throws.
  fs::rename(partial, target);
}

// Sends the file in parts of at most kPartSize, each with a status that tells the service where it
// stands in the upload. Once a first part has been accepted, a failed read or a refused part is
// followed by an abort.
void UploadProfile(TCommandContext& c) {
  ProfileStructRecord profile;
  profile.ProfileName = c.Words[0];
  // The first two words are NAME and FILE, so assignments start at the third. The deletion mark
  // has commands of its own and is refused here, as are the name and the GUID.
  SetFields(profile, Assignments({c.Words.begin() + 2, c.Words.end()}),
            {"ProfileName", "ProfileGUID", "DeleteProfile"});
  const std::string& file = c.Words[1];
  std::ifstream in(file, std::ios::binary);
  std::error_code error;
  // On an error file_size returns the largest unsigned value, which would become -1 here; the test
  // of error below comes before size is used.
  const auto size = static_cast<int64_t>(fs::file_size(file, error));
  if (!in || error) throw std::runtime_error(fmt::format("Cannot read {}", file));

  int64_t sent = 0;
  // The test stands at the end so that an empty file still makes one call, with no data and the
  // status EUSFirstAndOnlyPart.
  do {
    rpc::Bytes data(static_cast<size_t>(std::min(kPartSize, size - sent)), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Fewer bytes than asked for means a read error or a file that shrank since its size was
    // taken. Sending on would publish a file that differs from the announced parts.
    if (in.gcount() != static_cast<std::streamsize>(data.size())) {
      // Before the first part is sent the service knows nothing of this upload, so there is
      // nothing to abort.
      if (sent > 0) c.Service.UploadProfile(profile, {}, EUSAbort);
      throw std::runtime_error(fmt::format("Cannot read {}", file));
    }
    // Must be taken before sent grows, while last must be taken after it.
    const bool first = sent == 0;
    sent += static_cast<int64_t>(data.size());
    const bool last = sent >= size;
    // A file of exactly 1,048,576 bytes is first and last at once and goes as EUSFirstAndOnlyPart.
    // One of 2,621,440 bytes goes as EUSFirstPart, EUSPart and EUSLastPart.
    const EUploadStatus status = first ? (last ? EUSFirstAndOnlyPart : EUSFirstPart) : (last ? EUSLastPart : EUSPart);
    const std::string answer = c.Service.UploadProfile(profile, data, status);
    if (!answer.empty()) {
      // A refusal of the first part leaves no upload begun, so the abort is for later parts.
      if (!first) {
        try {
          c.Service.UploadProfile(profile, {}, EUSAbort);
        } catch (const std::exception&) {
          // The first failure is the one to tell.
        }
      }
      throw std::runtime_error(answer);
    }
  } while (sent < size);
  ProfileStruct result;
  // The wrapper gives a single record the {"Item":{...}} form that the help text promises for
  // --json.
  result.Item = profile;
  c.Out.Record(result);
}

std::vector<TCommand> ProfileCommands() {
  return {
      {"profiles",
       "list",
       "",
       "lists the managed profiles",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(c.Service.GetManagedProfiles()); }},
      {"profiles",
       "upload",
       "NAME FILE [FIELD=VALUE...]",
       "publishes FILE as the profile (ProfileVersion, ProfileDesc, ImportSchedule); prints the profile",
       2,
       -1,
       {},
       true,
       UploadProfile},
      {"profiles", "download", "NAME FILE", "writes the profile's file to FILE", 2, 2, {}, true, DownloadProfile},
      {"profiles",
       "delete",
       "NAME",
       "deletes the profile",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) {
         // DeleteProfile answers yes or no, so the message is put together here; the two mark
         // commands get their text from the service and hand it to Done alone.
         Done(c.Service.DeleteProfile(c.Words[0]), fmt::format("delete the profile \"{}\"", c.Words[0]));
       }},
      {"profiles",
       "mark-deleted",
       "NAME",
       "marks the profile for deletion on the clients",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) { Done(c.Service.MarkProfileForDeletion(c.Words[0], true)); }},
      {"profiles",
       "unmark-deleted",
       "NAME",
       "takes the deletion mark away",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) { Done(c.Service.MarkProfileForDeletion(c.Words[0], false)); }},
      {"profiles",
       "groups",
       "NAME",
       "lists the groups that have the profile",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(c.Service.ProfilesGroups(c.Words[0])); }},
      {"profiles",
       "size",
       "NAME",
       "prints the size of the profile's file in bytes",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) { c.Out.Integer(c.Service.GetProfileSize(c.Words[0])); }},
      {"profiles",
       "guid",
       "NAME",
       "prints the profile's GUID",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) { c.Out.Text(c.Service.GetProfileGUID(c.Words[0])); }},
  };
}

// The names a list of records holds (the names the console's filter lists offer).
template <class L, class R>
StringsArray Names(const L& aList, std::string R::*aName) {
  // Reduces a list of records to one text field. The record type follows from the member pointer,
  // so the same code serves users and profiles.
  StringsArray names;
  for (const R& record : aList) names.Add(record.*aName);
  return names;
}

std::vector<TCommand> HistoryCommands() {
  return {
      {"history",
       "list",
       "",
       "lists the runs of the last --amount --unit (12 hours), newest first",
       0,
       0,
       {"amount", "unit", "login-user", "profile", "computer", "limit"},
       true,
       [](TCommandContext& c) {
         const TTimeWindow window = TimeWindow(c, 12, ETL_Hours);
         // Both the default and the lowest value are 0, which asks for all records.
         const int64_t limit = IntegerOption(c, "limit", 0, 0);
         HistoryArray list = c.Service.GetHistory(limit, window.Amount, window.Unit, c.Args.Value("login-user"),
                                                  c.Args.Value("profile"));
         // Has to come before the computer filter, which would otherwise throw the marker entry
         // away and with it the notice that the list was cut.
         DropLimitMarker(list.Items(), &HistoryStructRecord::ErrMsg, limit);
         const std::string computer = c.Args.Value("computer");
         if (!computer.empty()) {
           // The service call has no parameter for the computer, so the filter runs here, after
           // the limit. With --limit 100 the result is the matches among those 100 runs, which may
           // be fewer than the service holds.
           std::erase_if(list.Items(),
                         [&](const HistoryStructRecord& r) { return !SameTextASCII(r.ComputerName, computer); });
         }
         c.Out.List(list);
       }},
      {"history",
       "delete",
       "",
       "deletes the runs of the last --amount --unit (both needed)",
       0,
       0,
       {"amount", "unit", "login-user", "profile"},
       true,
       [](TCommandContext& c) {
         // Comes before TimeWindow so that its defaults, 0 and hours, cannot take effect: a delete
         // without a stated window ends here.
         RequireOptions(c, {"amount", "unit"});
         const TTimeWindow window = TimeWindow(c, 0, ETL_Hours);
         // Nothing is returned to check, so a failure shows itself as an exception. By the help
         // texts this window covers the newest runs, while the same options on "status delete"
         // name the entries to keep.
         c.Service.DeleteHistory(window.Amount, window.Unit, c.Args.Value("login-user"), c.Args.Value("profile"));
       }},
      {"history",
       "users",
       "",
       "lists the login users that reported runs",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(Names(c.Service.GetUsernames(), &UserStructRecord::Username)); }},
      {"history",
       "profiles",
       "",
       "lists the profiles that reported runs",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(Names(c.Service.GetProfileNames(), &ProfileStructRecord::ProfileName)); }},
  };
}

std::vector<TCommand> StatusCommands() {
  return {
      {"status",
       "list",
       "",
       "lists the status log of the last --amount --unit (1 day), Warning to Critical",
       0,
       0,
       {"amount", "unit", "min-level", "max-level", "limit"},
       true,
       [](TCommandContext& c) {
         // One day unless told otherwise; --unit hours alone would make it one hour.
         const TTimeWindow window = TimeWindow(c, 1, ETL_Days);
         const int64_t limit = IntegerOption(c, "limit", 0, 0);
         StatusArray list =
             c.Service.GetStatus(limit, window.Amount, window.Unit, EnumOption(c, "min-level", ESL_Warning),
                                 EnumOption(c, "max-level", ESL_Critical));
         // In the status log the marker stands in the message field.
         DropLimitMarker(list.Items(), &StatusStructRecord::StatusMessage, limit);
         c.Out.List(list);
       }},
      {"status",
       "add",
       "LEVEL MESSAGE",
       "writes a line to the status log",
       2,
       2,
       {},
       true,
       [](TCommandContext& c) {
         // The starting value is there to give ParseValue its type; a word it accepts replaces it.
         EStatusLevels level = ESL_Info;
         ParseValue(c.Words[0], "LEVEL", level);
         Done(c.Service.AddStatus(level, c.Words[1]));
       }},
      {"status",
       "delete",
       "",
       "deletes the entries older than --amount --unit (both needed)",
       0,
       0,
       {"amount", "unit"},
       true,
       [](TCommandContext& c) {
         // As with history, both parts of the window must be typed, so the 0 and days below are
         // not used.
         RequireOptions(c, {"amount", "unit"});
         const TTimeWindow window = TimeWindow(c, 0, ETL_Days);
         c.Service.DeleteStatus(window.Amount, window.Unit);
       }},
  };
}

std::vector<TCommand> SessionCommands() {
  // According to the help vlmctl logs in for a command and out at its end, so the identifier
  // "mine" prints belongs to a session that closes with the command.
  return {
      {"sessions",
       "list",
       "",
       "lists the open sessions",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(c.Service.GetSessions()); }},
      {"sessions",
       "mine",
       "",
       "prints the identifier of vlmctl's own session",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.Text(c.Service.MySessionID()); }},
  };
}

// The access lists: addresses and host names, each entry letting callers in or keeping
// them out.
template <class R, class L>
std::vector<TCommand> AccessListCommands(std::string_view aGroup, std::string_view aWhat, L (IConsoleClient::*aList)(),
                                         std::string (IConsoleClient::*aAdd)(const R&),
                                         void (IConsoleClient::*aDelete)(const std::string&),
                                         bool (IConsoleClient::*aCheck)(const std::string&)) {
  // Serves both access lists: the list differs just in its record type and the four client calls.
  // The member pointers are captured by value, as the parameters do not outlive this call.
  return {
      {aGroup,
       "list",
       "",
       "lists the entries",
       0,
       0,
       {},
       true,
       [aList](TCommandContext& c) { c.Out.List((c.Service.*aList)()); }},
      {aGroup,
       "add",
       aWhat,
       "adds an entry that lets callers in (--deny: keeps them out)",
       1,
       1,
       {"deny"},
       true,
       [aAdd](TCommandContext& c) {
         // Filled by position: the record's first field must be the address or name and its second
         // the flag that lets callers in. With --deny the flag is false.
         R entry{c.Words[0], !c.Args.Has("deny")};
         Done((c.Service.*aAdd)(entry));
       }},
      {aGroup,
       "delete",
       aWhat,
       "deletes an entry",
       1,
       1,
       {},
       true,
       [aDelete](TCommandContext& c) { (c.Service.*aDelete)(c.Words[0]); }},
      {aGroup,
       "check",
       aWhat,
       "prints whether the list lets it in (true or false)",
       1,
       1,
       {},
       true,
       [aCheck](TCommandContext& c) { c.Out.Boolean((c.Service.*aCheck)(c.Words[0])); }},
  };
}

// Starts from a complete configuration, either the file's or the stored one, lays the words over
// it and stores the result as a whole.
void SetConfig(TCommandContext& c) {
  // The table allows zero words because --file can stand alone, so the case with neither has to be
  // caught here.
  if (c.Words.empty() && !c.Args.Has("file")) throw EUsage("config set needs FIELD=VALUE words or --file FILE");
  ConfigStruct config;
  if (c.Args.Has("file")) {
    const std::string file = c.Args.Value("file");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EUsage("cannot read " + file);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      config = FromJSON<ConfigStruct>(text);
    } catch (const std::exception& e) {
      // Reported as a usage error since the file was named on the command line, and the parser's
      // own message is kept at the end.
      throw EUsage(fmt::format("{} does not hold a configuration as config get --json prints it: {}", file, e.what()));
    }
  } else {
    // Asks for the stored configuration, not the running one; otherwise a change to one field
    // would also store the other values currently in use.
    config.Item = c.Service.GetConfig(false);
  }
  // Applied last, so a word wins over the same field in the file. With no words the file's
  // configuration goes out as read.
  SetFields(config.Item, Assignments(c.Words));
  Done(c.Service.SetConfig(config.Item), "store the configuration");
}

std::vector<TCommand> OtherCommands() {
  // Entries with an empty verb, such as audit and health, are whole commands in one word;
  // FindCommand takes them as soon as the group matches.
  return {
      {"config",
       "get",
       "",
       "prints the stored configuration (--runtime: the one in use)",
       0,
       0,
       {"runtime"},
       true,
       [](TCommandContext& c) {
         ConfigStruct config;
         config.Item = c.Service.GetConfig(c.Args.Has("runtime"));
         c.Out.Record(config);
       }},
      {"config",
       "set",
       "[FIELD=VALUE...]",
       "changes the fields given (or takes --file); a restart applies them",
       0,
       -1,
       {"file"},
       true,
       SetConfig},
      {"agents",
       "list",
       "",
       "lists the remote agents",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { c.Out.List(c.Service.GetUniqueLYNX()); }},
      {"agents",
       "edit",
       "ID DESCRIPTION",
       "sets the agent's description",
       2,
       2,
       {},
       true,
       [](TCommandContext& c) { Done(c.Service.EditUniqueLYNX(c.Words[0], c.Words[1])); }},
      {"agents",
       "delete",
       "ID",
       "deletes the agent",
       1,
       1,
       {},
       true,
       [](TCommandContext& c) {
         Done(c.Service.DeleteUniqueLYNX(c.Words[0]), fmt::format("delete the agent \"{}\"", c.Words[0]));
       }},
      {"audit",
       "",
       "",
       "lists the audit trail (--from, --to, --login-user, --limit)",
       0,
       0,
       {"from", "to", "login-user", "limit"},
       true,
       [](TCommandContext& c) {
         // Turns a time option into milliseconds since the epoch and passes 0 for one that is
         // absent, so either end of the range can be left out.
         const auto instant = [&](std::string_view aName) {
           return c.Args.Has(aName) ? LocalToEpochMs(ParseDateTime(c.Args.Value(aName), fmt::format("--{}", aName)))
                                    : int64_t{0};
         };
         const int64_t limit = IntegerOption(c, "limit", 0, 0);
         AuditArray list = c.Service.GetAudit(instant("from"), instant("to"), c.Args.Value("login-user"), limit);
         // Here the marker stands in the Outcome field.
         DropLimitMarker(list.Items(), &AuditStructRecord::Outcome, limit);
         c.Out.List(list);
       }},
      {"health",
       "",
       "",
       "lists the fleet health of every computer and profile (--state STATE, --limit)",
       0,
       0,
       {"state", "limit"},
       true,
       [](TCommandContext& c) {
         const int64_t limit = IntegerOption(c, "limit", 0, 0);
         FleetHealthArray list = c.Service.GetFleetHealth(limit);
         // Done before the state filter, for the same reason as in the history list: the marker
         // entry would not match a state and would vanish unnoticed.
         DropLimitMarker(list.Items(), &FleetHealthStructRecord::Reason, limit);
         if (c.Args.Has("state")) {
           const std::string state = c.Args.Value("state");
           // The state is compared as plain text, ignoring ASCII letter case. A word that is not a
           // known state is no error; it leaves an empty list.
           std::erase_if(list.Items(),
                         [&](const FleetHealthStructRecord& aPair) { return !SameTextASCII(aPair.State, state); });
         }
         c.Out.List(list);
       }},
      {"backup",
       "",
       "",
       "backs the service's databases up now",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) { Done(c.Service.BackupDatabase(), "back its databases up"); }},
      {"restart",
       "",
       "",
       "restarts the service (it drops every session)",
       0,
       0,
       {},
       true,
       [](TCommandContext& c) {
         // The answer is printed as output and not passed to Done, so a text from the service does
         // not count as a failure here.
         const std::string answer = c.Service.RestartService();
         if (!answer.empty()) c.Out.Text(answer);
       }},
      {"version",
       "",
       "",
       "prints the service's version (needs no login)",
       0,
       0,
       {},
       false,
       [](TCommandContext& c) {
         // The false in this entry marks it as needing no login, unlike the other commands in the
         // table.
         VersionResult version;
         version.Item = c.Service.Version();
         c.Out.Record(version);
       }},
  };
}

// The order here is the order in the help. Entries of one group have to stay together, because the
// help puts a blank line wherever the group changes.
std::vector<TCommand> MakeCommands() {
  std::vector<TCommand> commands = UserCommands();
  AddAll(commands, GroupCommands());
  AddAll(commands, SecurityProfileCommands());
  AddAll(commands, ProfileCommands());
  AddAll(commands, HistoryCommands());
  AddAll(commands, StatusCommands());
  AddAll(commands, SessionCommands());
  // The record type is spelled out, while the list type follows from the first member pointer.
  AddAll(commands, AccessListCommands<IPAddressStructRecord>("ip", "ADDRESS", &IConsoleClient::GetIPAddresses,
                                                             &IConsoleClient::AddIP, &IConsoleClient::DeleteIP,
                                                             &IConsoleClient::IPCanAccess));
  AddAll(commands, AccessListCommands<HostnameStructRecord>(
                       "hostnames", "HOSTNAME", &IConsoleClient::GetHostnames, &IConsoleClient::AddHostname,
                       &IConsoleClient::DeleteHostname, &IConsoleClient::HostnameCanAccess));
  AddAll(commands, OtherCommands());
  return commands;
}

// Pads the left part to 28 columns. The longest one, "  --new-password-file FILE", takes 26; a
// left part of 28 or more would run straight into its help text.
std::string OptionLine(const TOptionDecl& aOption) {
  std::string left = fmt::format("  --{}{}{}", aOption.Name, aOption.Value.empty() ? "" : " ", aOption.Value);
  return fmt::format("{:<28}{}\n", left, aOption.Help);
}

}  // namespace

// A view of a static table, valid for the whole run.
std::span<const TOptionDecl> AllOptions() { return kOptions; }

// Looks just at the first kGlobalOptions entries, so the position in the table decides, not a
// flag.
bool IsGlobalOption(std::string_view aName) {
  for (size_t i = 0; i < kGlobalOptions; ++i) {
    if (kOptions[i].Name == aName) return true;
  }
  return false;
}

// Built at the first call and kept until the program ends, so references to its entries stay
// valid. It reads kUsers, which is set up at program start, so static initialisers in other files
// must not call it.
const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = MakeCommands();
  return commands;
}

// On success the command's name is removed from the words: "groups add-user staff bob" leaves
// "staff" and "bob", which the command then sees as Words[0] and Words[1]. On failure the words
// are unchanged.
const TCommand& FindCommand(std::vector<std::string>& aWords) {
  if (aWords.empty()) throw EUsage("no command");
  // Collects the verbs of the matching group during the search, for the error message.
  std::vector<std::string> verbs;
  for (const TCommand& command : Commands()) {
    if (command.Group != aWords[0]) continue;
    // A command without a verb matches on its group alone, and whatever follows is left as its
    // words. A group with such an entry could not offer further verbs after it.
    if (command.Verb.empty()) {
      aWords.erase(aWords.begin());
      return command;
    }
    if (aWords.size() > 1 && command.Verb == aWords[1]) {
      aWords.erase(aWords.begin(), aWords.begin() + 2);
      return command;
    }
    verbs.emplace_back(command.Verb);
  }
  // No verb was collected, so no entry has this group. The message below is for a known group with
  // a missing or unknown verb: "users frob" gives "users does not know frob: one of ...".
  if (verbs.empty()) throw EUsage("unknown command " + aWords[0]);
  throw EUsage(fmt::format("{} {}: one of {}", aWords[0],
                           aWords.size() > 1 ? "does not know " + aWords[1] : std::string("needs what to do"),
                           JoinNames(verbs)));
}

// Expects the number of words left after FindCommand. Passing this check is what lets the commands
// read Words up to their least count without looking.
void CheckCommandLine(const TCommand& aCommand, const TArguments& aArgs, size_t aWords) {
  const auto count = static_cast<int>(aWords);
  // A negative MaxWords means no upper limit, as for the commands that take FIELD=VALUE words.
  if (count < aCommand.MinWords || (aCommand.MaxWords >= 0 && count > aCommand.MaxWords)) {
    throw EUsage(fmt::format("usage: {}", CommandLine(aCommand)));
  }
  for (const auto& [name, value] : aArgs.Options) {
    // Global options are accepted with each command, even where they have no effect on it.
    if (IsGlobalOption(name)) continue;
    // An option that exists but is not the command's own is refused rather than ignored: "users
    // list --limit 5" ends here.
    if (std::find(aCommand.Options.begin(), aCommand.Options.end(), name) == aCommand.Options.end()) {
      throw EUsage(fmt::format("{} takes no option --{}", CommandLine(aCommand), name));
    }
  }
}

// Serves the usage errors and the help, for instance "vlmctl config set [FIELD=VALUE...]
// [--file]". Options are shown without their values.
std::string CommandLine(const TCommand& aCommand) {
  std::string line = fmt::format("vlmctl {}", aCommand.Group);
  if (!aCommand.Verb.empty()) line += fmt::format(" {}", aCommand.Verb);
  if (!aCommand.Syntax.empty()) line += fmt::format(" {}", aCommand.Syntax);
  for (std::string_view option : aCommand.Options) line += fmt::format(" [--{}]", option);
  return line;
}

// HelpText cuts this text at its last "Try", so the closing hint must keep that word and stay at
// the end.
std::string ShortUsage() {
  return "Usage: vlmctl [--host HOST] [--port PORT] [--tls] [--fingerprint SHA256] [--user USER]\n"
         "              [--password-file FILE] [--json|--csv] COMMAND ...\n"
         "Try 'vlmctl --help' for the commands.\n";
}

std::string HelpText() {
  // Drops the line that points to --help, which would be of no use inside the help itself.
  std::string text = ShortUsage().substr(0, ShortUsage().rfind("Try"));
  text +=
      "\nCalls a VLMService as the console does. Logs in as --user with the password from\n"
      "--password-file, else from the environment variable VLM_PASSWORD, else asked on the\n"
      "terminal (never from the command line); logs out at the end.\n\nOptions:\n";
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    // The heading comes right before the first option that is not global, so it depends on the
    // count and the order of the table.
    if (i == kGlobalOptions) text += "\nOptions of some commands:\n";
    text += OptionLine(kOptions[i]);
  }
  text += "\nCommands:\n";
  std::string_view group;
  for (const TCommand& command : Commands()) {
    // The empty starting group keeps a blank line from appearing before the first command.
    if (command.Group != group && !group.empty()) text += '\n';
    group = command.Group;
    // Skips the seven characters of "vlmctl " that CommandLine puts in front; a change to that
    // prefix needs a change here.
    text += fmt::format("  {}\n      {}\n", CommandLine(command).substr(7), command.Summary);
  }
  text +=
      "\nFIELD=VALUE words name the fields of the record (the columns of its list): Yes/No\n"
      "fields take true or false, times ISO 8601 (2024-03-05T14:07:00).\n"
      "\nOutput: a table with the records' field names as columns; --json prints the records'\n"
      "JSON form ({\"FItems\":[...]} for a list, {\"Item\":{...}} for one record), --csv CSV with\n"
      "a header line.\n"
      "\nExit status: 0 done, 1 the service (or the connection) failed, its message on\n"
      "stderr, 2 the command line is wrong.\n"
      "\nWith --tls a certificate that no trusted authority vouches for is taken only when it\n"
      "has the SHA-256 fingerprint given with --fingerprint, or, without it, when the console\n"
      "(VLMConsole) trusts it for this host and port.\n";
  return text;
}

}  // namespace vlm::cli
