// vlmctl: the service's remote functions from a shell, on the console's client library.
// Exit status 0 when the command was done, 1 when the service or the connection failed,
// 2 when the command line is wrong.
#include "console/cli/arguments.h"
#include "console/cli/commands.h"
#include "console/cli/output.h"
#include "console/client/certificate_trust.h"
#include "console/client/client_data_module.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace vlm::cli {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What the command line asks for, checked before anything is sent.
struct TInvocation {
  TArguments Args;
  const TCommand* Command = nullptr;
  TConnectionDetails Service;
  QString Fingerprint;
  std::chrono::milliseconds Timeout{0};
  TFormat Format = TFormat::Table;
  std::vector<std::string> Columns;
};

TInvocation Understand(const TArguments& aArgs) {
  TInvocation call;
  call.Args = aArgs;
  call.Command = &FindCommand(call.Args.Words);
  CheckCommandLine(*call.Command, call.Args, call.Args.Words.size());
  call.Service.Hostname = call.Args.Value("host", "127.0.0.1");
  call.Service.Port = static_cast<int32_t>(ParseInteger(call.Args.Value("port", "8100"), "--port", 1, 65535));
  call.Service.UseTLS = call.Args.Has("tls");
  if (call.Args.Has("fingerprint")) {
    if (!call.Service.UseTLS) throw EUsage("--fingerprint needs --tls");
    call.Fingerprint = NormalizedFingerprint(QString::fromStdString(call.Args.Value("fingerprint")));
    if (call.Fingerprint.isEmpty()) throw EUsage("--fingerprint is a SHA-256 fingerprint: 32 bytes in hex (AB:CD:...)");
  }
  if (call.Args.Has("timeout")) {
    call.Timeout = std::chrono::seconds(ParseInteger(call.Args.Value("timeout"), "--timeout", 1, 86400));
  }
  if (call.Args.Has("json") && call.Args.Has("csv")) throw EUsage("--json and --csv exclude each other");
  call.Format = call.Args.Has("json") ? TFormat::JSON : call.Args.Has("csv") ? TFormat::CSV : TFormat::Table;
  std::istringstream columns(call.Args.Value("columns"));
  for (std::string column; std::getline(columns, column, ',');) {
    if (!column.empty()) call.Columns.push_back(column);
  }
  return call;
}

// Opens the connection; throws std::runtime_error with the reason when it cannot.
void Connect(TClientDataModule& aClient, const TInvocation& aCall) {
  // A certificate seen for the first time is refused; its fingerprint goes into the
  // message, for the administrator to compare and pass with --fingerprint.
  QString seen;
  const TTrustQuestion previous = SetTrustQuestion([&seen](const TCertificateQuestion& aQuestion) {
    seen = aQuestion.Fingerprint;
    return false;
  });
  QEventLoop loop;
  bool finished = false;
  const bool open = aClient.Connect([&](bool) {
    finished = true;
    loop.quit();
  });
  if (!open && !finished) loop.exec();
  SetTrustQuestion(previous);
  if (aClient.Connected()) return;
  std::string message = aClient.ConnectFailedErrMsg().toStdString();
  if (message.empty()) message = fmt::format("Cannot connect to {}:{}", aCall.Service.Hostname, aCall.Service.Port);
  if (!seen.isEmpty()) {
    message += fmt::format(
        ".\nIts SHA-256 fingerprint is\n  {0}\nCompare it with the fingerprint the service shows (its status page, or "
        "the line it prints at its start), then connect with\n  --fingerprint {0}",
        seen.toStdString());
  }
  throw std::runtime_error(message);
}

int Run(const TInvocation& aCall, const std::string& aPassword) {
  TClientDataModule client(nullptr, aCall.Service);
  if (aCall.Timeout.count() > 0) {
    client.SetCallTimeout(aCall.Timeout);
    client.SetConnectTimeout(aCall.Timeout);
  }
  client.SetPinnedFingerprint(aCall.Fingerprint);
  Connect(client, aCall);
  const std::string user = aCall.Args.Value("user", "admin");
  if (aCall.Command->NeedsLogin && !client.Login(user, aPassword).Success) {
    throw std::runtime_error("Login failed, incorrect username and/or password");
  }
  // The session ends with the command, also when it fails; a restart ends it itself.
  struct TLogout {
    TClientDataModule& Client;
    bool Wanted;
    ~TLogout() {
      if (Wanted) Client.Logout();
    }
  } logout{client, aCall.Command->NeedsLogin && aCall.Command->Group != "restart"};
  TOutput output(std::cout, aCall.Format, aCall.Columns);
  TCommandContext context{client, aCall.Args, aCall.Args.Words, output};
  aCall.Command->Run(context);
  std::cout.flush();
  if (!std::cout) throw std::runtime_error("Cannot write the output");
  return 0;
}

size_t ThreadCount() {
  std::error_code error;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                           std::filesystem::directory_iterator()));
}

// The network's work runs in a thread Qt starts and ends by itself, and OpenSSL frees what
// a thread used (its random generators) only as the thread ends: the process waits for
// such threads (a few seconds at most) so that it leaves nothing behind.
void AwaitThreads(size_t aCount) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ThreadCount() > aCount && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

int Main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  TInvocation call;
  std::string password;
  try {
    const TArguments args = ParseArguments(words, AllOptions());
    if (args.Has("help")) {
      std::cout << HelpText();
      return 0;
    }
    if (args.Has("version")) {
      std::cout << "vlmctl " << VLM_VERSION_TEXT << '\n';
      return 0;
    }
    if (args.Has("list-commands")) {
      for (const TCommand& command : Commands()) std::cout << command.Group << ' ' << command.Verb << '\n';
      return 0;
    }
    call = Understand(args);
    if (call.Command->NeedsLogin) {
      password = PasswordFrom(call.Args, "password-file", "VLM_PASSWORD",
                              fmt::format("Password for {}: ", call.Args.Value("user", "admin")));
    }
  } catch (const EUsage& e) {
    std::cerr << "vlmctl: " << e.what() << '\n' << ShortUsage();
    return kExitUsage;
  }

  QCoreApplication application(argc, argv);
  const size_t threads = ThreadCount();
  int status = kExitFailed;
  try {
    status = Run(call, password);
  } catch (const EUsage& e) {
    std::cerr << "vlmctl: " << e.what() << '\n' << ShortUsage();
    status = kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "vlmctl: " << e.what() << '\n';
  }
  // The connections the client closed go away with the deletes they left behind.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  AwaitThreads(threads);
  return status;
}

}  // namespace
}  // namespace vlm::cli

int main(int argc, char** argv) { return vlm::cli::Main(argc, argv); }
