/*
 * Turns command line arguments into options and words, and fetches passwords from a file, the
 * environment or the terminal. ParseArguments checks options against the declared list and fills a
 * TArguments, which PasswordFrom then asks for the password file's name. Wrong usage and
 * unreadable sources are reported by throwing EUsage.
 */
#include "console/cli/arguments.h"

#include "console/cli/record_text.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vlm::cli {

// The default stands in only for an absent option; a flag that was given yields its stored empty
// text.
std::string TArguments::Value(std::string_view aName, std::string_view aDefault) const {
  const auto at = Options.find(aName);
  return at == Options.end() ? std::string(aDefault) : at->second;
}

TArguments ParseArguments(std::span<const std::string> aArgs, std::span<const TOptionDecl> aOptions) {
  TArguments result;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& arg = aArgs[i];
    if (arg == "--") {
      // Everything after "--" becomes a word unchecked, even if it starts with a dash.
      result.Words.insert(result.Words.end(), aArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1, aArgs.end());
      break;
    }
    if (arg == "-h") {
      // Accepted without a declaration, whereas "--help" must be in aOptions.
      result.Options["help"] = "";
      continue;
    }
    // A lone "-" counts as a word; other single-dash arguments such as "-x" are refused.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-")) {
      if (arg.size() > 1 && arg[0] == '-') throw EUsage("unknown option " + arg);
      result.Words.push_back(arg);
      continue;
    }
    const auto equals = arg.find('=');
    // For "--name=VALUE" the equals sign is at 6, so 4 characters from position 2 give "name".
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const TOptionDecl* declared = nullptr;
    for (const TOptionDecl& option : aOptions) {
      if (option.Name == name) declared = &option;
    }
    if (!declared) throw EUsage("unknown option --" + name);
    if (declared->Value.empty()) {
      if (equals != std::string::npos) throw EUsage("the option --" + name + " takes no value");
      result.Options[name] = "";
    } else if (equals != std::string::npos) {
      // Cuts at the first equals sign, so "--name=a=b" gives "a=b". A repeated option keeps its
      // last value.
      result.Options[name] = arg.substr(equals + 1);
    } else if (i + 1 < aArgs.size()) {
      // Takes the next argument whatever it looks like, and the increment keeps the loop from
      // reading it again.
      result.Options[name] = aArgs[++i];
    } else {
      throw EUsage("the option --" + name + " needs a value (" + std::string(declared->Value) + ")");
    }
  }
  return result;
}

std::string ReadPasswordFile(const std::string& aFilename) {
  std::ifstream in(aFilename, std::ios::binary);
  if (!in) throw EUsage("cannot read the password file " + aFilename);
  std::string line;
  // An empty file leaves the line empty, which gives an empty password rather than an error.
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string PromptPassword(const std::string& aPrompt, const std::string& aNoTerminal) {
  // Opens the controlling terminal itself, so the prompt works while standard input or output is
  // redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) throw EUsage(aNoTerminal);
  struct termios saved {};
  const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line break, so later output starts on a new line although the typed text
    // stays hidden.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  [[maybe_unused]] const ssize_t written = ::write(tty, aPrompt.data(), aPrompt.size());
  std::string password;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') password += c;
  // Terminal settings outlive the process, so the saved ones must be put back before closing.
  if (isTerminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

std::string PasswordFrom(const TArguments& aArgs, std::string_view aFileOption, const char* aEnvironment,
                         const std::string& aPrompt) {
  if (aArgs.Has(aFileOption)) return ReadPasswordFile(aArgs.Value(aFileOption));
  // A variable that is set but empty still counts, and no prompt follows.
  if (const char* value = std::getenv(aEnvironment)) return value;
  return PromptPassword(aPrompt, "no password: set " + std::string(aEnvironment) + ", pass --" +
                                     std::string(aFileOption) + " FILE or run on a terminal");
}

}  // namespace vlm::cli
