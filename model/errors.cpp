/*
 * Fills the message templates of the service's errors when they are constructed, and holds the
 * bounds check that the record lists share.
 */
#include "model/errors.h"

#include <fmt/format.h>

#include "model/base_wrappers.h"

namespace vlm {

EVLMNotLoggedIn::EVLMNotLoggedIn() : EVLMError(kNotLoggedInMessage) {}

EVLMAdminOnly::EVLMAdminOnly(std::string_view functionName)
    : EVLMError(fmt::format(fmt::runtime(kAdminOnlyFormat), functionName)) {}

EVLMDiskFull::EVLMDiskFull(std::string_view sqliteMessage)
    : EVLMError(fmt::format(fmt::runtime(kDiskFullFormat), sqliteMessage)) {}

EVLMMaxSessionsExceeded::EVLMMaxSessionsExceeded() : EVLMError(kMaxSessionsMessage) {}
EVLMMaxSessionsExceeded::EVLMMaxSessionsExceeded(const std::string& message) : EVLMError(message) {}

// Throws before the caller touches its vector. An empty list has highest index -1, so index 0
// there reports "Index 0 too high (highest is -1)".
void CheckListIndex(int Index, int Count) {
  if (Index < 0) throw std::runtime_error(fmt::format(fmt::runtime(kIndexTooLowFormat), Index, 0));
  if (Index > Count - 1) throw std::runtime_error(fmt::format(fmt::runtime(kIndexTooHighFormat), Index, Count - 1));
}

}  // namespace vlm
