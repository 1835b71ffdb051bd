// Notifications of fleet health changes to outside systems: each change is posted as a
// JSON body to every address of the setting WebhookURLs (HTTPS only, separated by
// spaces), signed with HMAC-SHA256 under the secret held in WebhookSecretFile (header
// "X-VLM-Signature: sha256=<hex>"), the server's certificate verified against
// WebhookCAFile (default: the system's authorities).
//
// Deliveries run on a thread of their own: Notify only queues and never waits for the
// network. A delivery that fails is tried again after 5 s, then 10 s, 20 s, ... (at most
// 6 tries, then dropped). A failing address is reported once in the status log until a
// delivery to it succeeds again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model/records.h"

namespace vlm {

inline constexpr std::string_view kWebhookURLsSetting = "WebhookURLs";
inline constexpr std::string_view kWebhookSecretFileSetting = "WebhookSecretFile";
inline constexpr std::string_view kWebhookCAFileSetting = "WebhookCAFile";
// For tests only: the first pause before a delivery is tried again, in milliseconds.
inline constexpr std::string_view kTestWebhookRetryMsSetting = "TestWebhookRetryMs";
inline constexpr std::string_view kWebhookSignatureHeader = "X-VLM-Signature";

struct TWebhookSettings {
  std::vector<std::string> URLs;
  std::string Secret;  // empty: bodies go unsigned
  std::string CAFile;
  std::chrono::milliseconds FirstRetry{5000};
  int Tries = 6;
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
};

class TWebhookSender {
 public:
  explicit TWebhookSender(TWebhookSettings aSettings);
  // Ends a delivery in progress at once; deliveries still queued are dropped.
  ~TWebhookSender();
  TWebhookSender(const TWebhookSender&) = delete;
  TWebhookSender& operator=(const TWebhookSender&) = delete;

  // The sender of the settings file, or null when WebhookURLs is empty. An unreadable
  // secret file is reported at the error level and sends nothing (no unsigned bodies
  // where signed ones were asked for).
  static std::unique_ptr<TWebhookSender> FromServiceSettings();

  // Queues aBody for every address.
  void Notify(const std::string& aBody);
  // The body of one change: the pair's health now and the state it left.
  static std::string ChangeBody(const FleetHealthStructRecord& aRecord, std::string_view aPreviousState);
  // "sha256=<lower-case hex of HMAC-SHA256(aSecret, aBody)>".
  static std::string Signature(std::string_view aSecret, std::string_view aBody);

 private:
  struct TDelivery {
    std::string URL;
    std::string Body;
    int Tries = 0;
    std::chrono::steady_clock::time_point Due;
  };
  void Execute();
  void Deliver(TDelivery& aDelivery);

  TWebhookSettings FSettings;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TDelivery> FQueue;
  std::map<std::string, bool> FFailing;  // address -> its failure was reported
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace vlm
