// The commands of vlmctl: "GROUP VERB WORDS..." (or "GROUP WORDS..." for a group that
// is one command), each calling the service through the console's client interface.
#pragma once

#include "console/cli/arguments.h"
#include "console/cli/output.h"
#include "console/client/console_client.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::cli {

struct TCommandContext {
  IConsoleClient& Service;
  const TArguments& Args;
  std::vector<std::string> Words;  // the words after the group and the verb
  TOutput& Out;
};

struct TCommand {
  std::string_view Group;
  std::string_view Verb;    // empty: the group is the command
  std::string_view Syntax;  // the words after group and verb, as the help shows them
  std::string Summary;
  int MinWords = 0;
  int MaxWords = 0;                       // -1: any number
  std::vector<std::string_view> Options;  // the command's own options
  bool NeedsLogin = true;
  std::function<void(TCommandContext&)> Run;
};

// Every option: the global ones first, then those of the commands.
std::span<const TOptionDecl> AllOptions();
bool IsGlobalOption(std::string_view aName);
const std::vector<TCommand>& Commands();

// The command the first words name (they are taken from aWords); EUsage when there is
// none, naming what the group offers.
const TCommand& FindCommand(std::vector<std::string>& aWords);
// Checks the number of words and the options against the command (EUsage).
void CheckCommandLine(const TCommand& aCommand, const TArguments& aArgs, size_t aWords);

// "vlmctl users add NAME [FIELD=VALUE...]"
std::string CommandLine(const TCommand& aCommand);
std::string ShortUsage();
std::string HelpText();

}  // namespace vlm::cli
