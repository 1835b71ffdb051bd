// Plain HTTPS GET requests of the service (the agent installer updates): one request per
// connection, the server's certificate verified against the trusted authorities and the
// host name of the address, a time limit for the whole request and a size limit for the
// answer. Only "https://" addresses are fetched.
//
// Every failure raises std::runtime_error with a message for the administrator, such as
// "HTTP/1.1 404 Not Found", "Connection refused" or
// "certificate verify failed (Hostname mismatch)".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vlm {

struct THttpsGetOptions {
  // PEM file of the trusted authorities; empty: the system's trusted store.
  std::string CAFile;
  // The whole request (name lookup, connect, handshake, answer) must end within this.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // Answers with a larger body fail.
  std::uint64_t MaxBytes = 1024 * 1024;
  // When set and it becomes true, the request ends at once with a failure.
  const std::atomic<bool>* Cancel = nullptr;
};

// The parts of an "https://host[:port]/path?query" address; IPv6 hosts in brackets.
struct THttpsAddress {
  std::string Host;    // without brackets
  std::string Port;    // "443" when the address names none
  std::string Target;  // "/" when the address names no path
};
// Raises std::runtime_error for an address that is not an https address.
THttpsAddress ParseHttpsAddress(const std::string& aURL);

// The body of a 2xx answer.
std::string HttpsGetText(const std::string& aURL, const THttpsGetOptions& aOptions);

// A POST instead of a GET: the body, its type and further header lines.
struct THttpsPost {
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
};
// Sends aPost; the body of a 2xx answer.
std::string HttpsPostText(const std::string& aURL, const THttpsPost& aPost, const THttpsGetOptions& aOptions);

// Writes the body of a 2xx answer into aFile (created or truncated) and flushes it to
// disk. On failure the file may hold part of the body; the caller removes it.
void HttpsGetToFile(const std::string& aURL, const std::filesystem::path& aFile, const THttpsGetOptions& aOptions);

}  // namespace vlm
