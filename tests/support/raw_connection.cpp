/*
 * Drives a non-blocking loopback socket with poll, so that sending and receiving interleave on one
 * thread. Send and WaitReadable leave incoming data to ReadAvailable, which appends it to
 * FReceived and sets FClosed at end of stream or on an error. AnswerStatuses parses that buffer
 * from its start at each check, so the waiting methods keep no parse position.
 */
#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace vlm::test {

using Clock = std::chrono::steady_clock;

std::vector<unsigned> AnswerStatuses(std::string_view bytes) {
  std::vector<unsigned> statuses;
  // Twelve bytes reach just past the status digits: in "HTTP/1.1 200" they sit at offsets 9 to 11.
  while (bytes.starts_with("HTTP/1.") && bytes.size() >= 12) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string head(bytes.substr(0, end));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
    // An answer counts once its whole body is here. For "HTTP/1.1 200 OK" with "Content-Length: 5"
    // and the body "hello", end is 34, so 34 + 4 + 5 = 43 bytes are needed; at 42 the loop stops.
    if (bytes.size() < end + 4 + length) break;
    statuses.push_back(static_cast<unsigned>(std::stoul(std::string(bytes.substr(9, 3)))));
    bytes.remove_prefix(end + 4 + length);
  }
  return statuses;
}

RawConnection::RawConnection(std::uint16_t port, int sendBuffer, const char* source) {
  FFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FFd < 0) throw std::runtime_error("socket failed");
  if (sendBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The destructor does not run when a constructor throws, so the failure paths from here on
    // close the descriptor themselves.
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(FFd);
      throw std::runtime_error(std::string("cannot connect from ") + source);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(FFd);
    throw std::runtime_error("connect failed");
  }
  ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() { ::close(FFd); }

bool RawConnection::Send(std::string_view bytes, bool stopAtAnswer) {
  const auto deadline = Clock::now() + kRawPatience;
  while (!bytes.empty() && !FClosed) {
    if (stopAtAnswer && !AnswerStatuses(FReceived).empty()) return false;
    pollfd p{FFd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0 || Clock::now() > deadline) return false;
    // Reading comes before writing, so a server blocked on its own output can go on, and an early
    // answer is kept even when the connection then closes.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) ReadAvailable();
    if (FClosed) return false;
    if (!(p.revents & POLLOUT)) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // end the test program.
    const ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      FSent += static_cast<std::size_t>(n);
    }
  }
  return bytes.empty();
}

bool RawConnection::WaitForAnswers(std::size_t count) {
  const auto deadline = Clock::now() + kRawPatience;
  // The count runs from the connect: after one answer, WaitForAnswers(2) waits for one more.
  // Testing it before FClosed lets answers that came together with the close count.
  while (AnswerStatuses(FReceived).size() < count) {
    if (FClosed || Clock::now() > deadline) return false;
    WaitReadable(std::chrono::milliseconds(1000));
  }
  return true;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!FClosed && Clock::now() < deadline)
    WaitReadable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return FClosed;
}

void RawConnection::WaitReadable(std::chrono::milliseconds timeout) {
  pollfd p{FFd, POLLIN, 0};
  // poll takes a negative timeout as "wait forever", so a deadline already passed is clamped to 0.
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0))) > 0) ReadAvailable();
}

void RawConnection::ReadAvailable() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n > 0) {
      FReceived.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) FClosed = true;
    return;
  }
}

std::unique_ptr<RawConnection> ServedConnection(std::uint16_t port, std::string_view request) {
  const auto deadline = Clock::now() + kRawPatience;
  while (Clock::now() < deadline) {
    // A try that fails is destroyed, and its socket closed, before the next one connects; a
    // refused connect throws out to the caller.
    auto connection = std::make_unique<RawConnection>(port);
    if (connection->Send(request) && connection->WaitForAnswers(1)) return connection;
  }
  return nullptr;
}

}  // namespace vlm::test
