/*
 * Posts queued bodies to a list of HTTPS addresses from one worker thread. Notify adds a delivery
 * per address and wakes the worker; Execute takes the one due first and gives it to Deliver, which
 * posts it and, after a failure, queues it again with a later time. One lock guards the queue and
 * the record of failing addresses, and it is free while a post runs. The stop flag ends the loop
 * and cancels the post in progress.
 */
#include "service/functions/webhooks.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json.hpp>

#include "common/datetime.h"
#include "model/service_settings.h"
#include "service/functions/https_get.h"
#include "service/log/debug_log.h"
#include "service/log/server_status.h"

namespace vlm {

namespace {

// UTC as "2024-03-05T14:07:00Z"; empty for no time.
std::string UTCText(TDateTime aUTC) {
  if (aUTC <= 1.0) return {};
  const DateTimeParts p = DecodeDateTime(aUTC);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// What the status log names of an address: its host and port, never its path (which may
// carry a token).
std::string AddressText(const std::string& aURL) {
  // Deliver calls this outside its own try block, so a refusal by the parser must end here: an
  // exception leaving the worker thread would end the process.
  try {
    const THttpsAddress address = ParseHttpsAddress(aURL);
    return fmt::format("https://{}:{}", address.Host, address.Port);
  } catch (const std::exception&) {
    return "(not an https address)";
  }
}

}  // namespace

// The thread may run before this constructor returns. That works because FThread is the last
// member declared, so the lock, queue and stop flag already exist.
TWebhookSender::TWebhookSender(TWebhookSettings aSettings)
    : FSettings(std::move(aSettings)), FThread([this] { Execute(); }) {}

TWebhookSender::~TWebhookSender() {
  {
    // Setting the flag under the lock keeps the worker from finding it false and then missing the
    // wake-up before it starts to wait.
    std::lock_guard guard(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

std::unique_ptr<TWebhookSender> TWebhookSender::FromServiceSettings() {
  TWebhookSettings settings;
  std::istringstream urls(TServiceSettings::ReadText(kWebhookURLsSetting).value_or(""));
  for (std::string url; urls >> url;) settings.URLs.push_back(url);
  if (settings.URLs.empty()) return nullptr;
  if (const auto secretFile = TServiceSettings::ReadText(kWebhookSecretFileSetting);
      secretFile && !secretFile->empty()) {
    std::ifstream in(*secretFile, std::ios::binary);
    settings.Secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A line end after the secret would change the signatures: "abc" followed by a newline is used
    // as "abc".
    while (!settings.Secret.empty() && std::isspace(static_cast<unsigned char>(settings.Secret.back())))
      settings.Secret.pop_back();
    if (!in.good() && !in.eof()) settings.Secret.clear();
    if (settings.Secret.empty()) {
      LogServerStatus(ESL_Error,
                      fmt::format("Webhooks are off: the secret file {} cannot be read or is empty", *secretFile));
      return nullptr;
    }
  }
  settings.CAFile = TServiceSettings::ReadText(kWebhookCAFileSetting).value_or("");
  if (const auto retry = TServiceSettings::ReadInt(kTestWebhookRetryMsSetting); retry && *retry > 0)
    settings.FirstRetry = std::chrono::milliseconds(*retry);
  return std::make_unique<TWebhookSender>(std::move(settings));
}

void TWebhookSender::Notify(const std::string& aBody) {
  {
    std::lock_guard guard(FLock);
    for (const auto& url : FSettings.URLs) FQueue.push_back({url, aBody, 0, std::chrono::steady_clock::now()});
  }
  FWake.notify_all();
}

std::string TWebhookSender::ChangeBody(const FleetHealthStructRecord& aRecord, std::string_view aPreviousState) {
  boost::json::object body{
      {"Event", "FleetHealthChanged"},
      {"Time", UTCText(NowUTC())},
      {"ComputerName", aRecord.ComputerName},
      {"ProfileName", aRecord.ProfileName},
      {"State", aRecord.State},
      {"PreviousState", aPreviousState},
      {"Reason", aRecord.Reason},
      {"ExpectedIntervalMins", aRecord.ExpectedIntervalMins},
      {"LastRunTime", UTCText(aRecord.LastRunTime)},
      {"LastSuccessTime", UTCText(aRecord.LastSuccessTime)},
      {"FailedInARow", aRecord.FailedInARow},
      {"RunsSeen", aRecord.RunsSeen},
      {"LastRunResult", aRecord.LastRunResult},
  };
  return boost::json::serialize(body);
}

std::string TWebhookSender::Signature(std::string_view aSecret, std::string_view aBody) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 gives 32 bytes, so the text is "sha256=" and 64 hex digits. The hash covers the exact
  // bytes of the body: a receiver must check it before reformatting the JSON.
  HMAC(EVP_sha256(), aSecret.data(), static_cast<int>(aSecret.size()),
       reinterpret_cast<const unsigned char*>(aBody.data()), aBody.size(), digest, &length);
  std::string text = "sha256=";
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

void TWebhookSender::Execute() {
  std::unique_lock lock(FLock);
  while (!FStop) {
    if (FQueue.empty()) {
      FWake.wait(lock, [this] { return FStop || !FQueue.empty(); });
      continue;
    }
    // Retries go to the back of the queue with later times, so queue order is not due order. Among
    // equal times the first in the queue wins.
    const auto next = std::min_element(FQueue.begin(), FQueue.end(),
                                       [](const TDelivery& a, const TDelivery& b) { return a.Due < b.Due; });
    const auto due = next->Due;
    if (due > std::chrono::steady_clock::now()) {
      const std::size_t queued = FQueue.size();
      // Only this thread removes entries, so a changed size means Notify added some, which may be
      // due sooner; the loop then chooses again.
      FWake.wait_until(lock, due, [&] { return FStop || FQueue.size() != queued; });
      continue;
    }
    // The delivery leaves the queue before the lock is released, since a push by Notify would
    // invalidate the iterator.
    TDelivery delivery = std::move(*next);
    FQueue.erase(next);
    lock.unlock();
    Deliver(delivery);
    lock.lock();
  }
}

void TWebhookSender::Deliver(TDelivery& aDelivery) {
  THttpsPost post;
  post.Body = aDelivery.Body;
  if (!FSettings.Secret.empty())
    post.Headers.emplace_back(std::string(kWebhookSignatureHeader), Signature(FSettings.Secret, aDelivery.Body));
  THttpsGetOptions options;
  options.CAFile = FSettings.CAFile;
  options.Timeout = FSettings.Timeout;
  options.MaxBytes = 64 * 1024;
  options.Cancel = &FStop;
  const std::string address = AddressText(aDelivery.URL);
  try {
    HttpsPostText(aDelivery.URL, post, options);
    std::lock_guard guard(FLock);
    if (FFailing[aDelivery.URL]) {
      FFailing[aDelivery.URL] = false;
      LogServerStatus(ESL_Info, fmt::format("Webhook {} delivers again", address));
    }
  } catch (const std::exception& e) {
    // A post that fails during shutdown is neither reported nor queued again.
    if (FStop) return;
    // The address's path may carry a token: only its host and port are written anywhere.
    std::string why = e.what();
    if (const std::size_t at = why.find(aDelivery.URL); at != std::string::npos)
      why.replace(at, aDelivery.URL.size(), address);
    WriteDebugPair(ESL_Debug, "TWebhookSender.Deliver " + address, why);
    std::lock_guard guard(FLock);
    if (!FFailing[aDelivery.URL]) {
      FFailing[aDelivery.URL] = true;
      LogServerStatus(ESL_Warning, fmt::format("Webhook {} failed: {}; retrying in the background (reported once "
                                               "until it delivers again)",
                                               address, why));
    }
    if (++aDelivery.Tries < FSettings.Tries) {
      // With the defaults the first failure makes Tries 1 and waits 5 s * 1, the fifth waits 5 s *
      // 16 = 80 s, and the sixth fails the test above and drops the delivery. The cap of 12 keeps
      // the shift in range for a larger Tries.
      aDelivery.Due =
          std::chrono::steady_clock::now() + FSettings.FirstRetry * (1 << std::min(aDelivery.Tries - 1, 12));
      FQueue.push_back(std::move(aDelivery));
    }
  }
}

}  // namespace vlm
