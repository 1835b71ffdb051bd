// How long a test waits for something that must happen before it calls the wait a
// failure. It only guards against hanging forever: a test waits on the event itself
// (an answer, a closed connection, a line in a log, a count that is reached) and never
// depends on how soon it comes. Generous, so that a machine loaded by sanitizers,
// builds and other tests still passes.
#pragma once

#include <chrono>

namespace vlm::test {

inline constexpr std::chrono::seconds kTestPatience{120};
// The same in milliseconds, for Qt's waits (QTest::qWaitFor, QTRY_*_WITH_TIMEOUT).
inline constexpr int kTestPatienceMs = static_cast<int>(std::chrono::milliseconds(kTestPatience).count());

}  // namespace vlm::test
