// The command line of vlmctl: options ("--name VALUE", "--name=VALUE", "--flag") anywhere
// before a "--", and the words between them. Passwords come from a file, the
// environment or the terminal, never from the command line.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::cli {

struct TOptionDecl {
  std::string_view Name;   // without "--"
  std::string_view Value;  // what the value is called in the help ("FILE"); empty: a flag
  std::string_view Help;
};

struct TArguments {
  std::map<std::string, std::string, std::less<>> Options;  // name -> value ("" for a flag)
  std::vector<std::string> Words;

  bool Has(std::string_view aName) const { return Options.find(aName) != Options.end(); }
  std::string Value(std::string_view aName, std::string_view aDefault = {}) const;
};

// Throws EUsage for an unknown option, a missing value or a value given to a flag.
TArguments ParseArguments(std::span<const std::string> aArgs, std::span<const TOptionDecl> aOptions);

// The first line of a file without its line break; EUsage when it cannot be read.
std::string ReadPasswordFile(const std::string& aFilename);
// Asks on the terminal without echo; EUsage(aNoTerminal) when there is no terminal.
std::string PromptPassword(const std::string& aPrompt, const std::string& aNoTerminal);
// The password from the file named by aFileOption, else the environment variable, else
// the terminal.
std::string PasswordFrom(const TArguments& aArgs, std::string_view aFileOption, const char* aEnvironment,
                         const std::string& aPrompt);

}  // namespace vlm::cli
