// A raw TCP connection to a server on 127.0.0.1 for tests of the transport itself: it
// sends and reads at the same time, so that an answer (or a close) is seen while an
// attack is still being sent, and it waits on the socket, never on the clock alone.
#pragma once

#include "tests/support/patience.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::test {

// Time allowed for a server to react to anything, however busy the machine.
inline constexpr std::chrono::seconds kRawPatience = kTestPatience;

// The statuses of the complete HTTP answers at the start of the bytes, in order (an
// interim "100 Continue" counts as one).
std::vector<unsigned> AnswerStatuses(std::string_view bytes);

class RawConnection {
 public:
  // Connects at once; `sendBuffer` (bytes) makes the socket's send buffer small;
  // `source` (an IPv4 loopback address, "127.0.0.2") is the address connected from.
  explicit RawConnection(std::uint16_t port, int sendBuffer = 0, const char* source = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all bytes, reading whatever arrives meanwhile. False when the connection broke,
  // or when an answer arrived before everything was sent and `stopAtAnswer` is set.
  bool Send(std::string_view bytes, bool stopAtAnswer = false);
  // Waits until `count` complete answers have arrived; false when the connection closed
  // first or the patience ran out.
  bool WaitForAnswers(std::size_t count);
  // Waits until the server closes the connection (end of stream or reset), at most
  // `timeout`; true once closed.
  bool WaitClosed(std::chrono::milliseconds timeout = kRawPatience);

  const std::string& Received() const { return FReceived; }
  std::size_t Sent() const { return FSent; }
  bool Closed() const { return FClosed; }

 private:
  void WaitReadable(std::chrono::milliseconds timeout);
  void ReadAvailable();

  int FFd = -1;
  std::string FReceived;
  std::size_t FSent = 0;
  bool FClosed = false;
};

// A connection that the server has answered one request (`request`) on; retried while
// connections closed a moment ago may still hold the server's places. Null when none is
// answered within the patience.
std::unique_ptr<RawConnection> ServedConnection(std::uint16_t port, std::string_view request);

}  // namespace vlm::test
