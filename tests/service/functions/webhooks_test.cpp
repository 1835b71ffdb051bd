// Fleet health notifications posted to a local HTTPS receiver: the signed body, the
// certificate check, retries after failures and a failure reported once.
#include "service/functions/webhooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "service/log/server_status.h"
#include "tests/support/https_test_server.h"
#include "tests/support/patience.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

class TCollectingSink : public IServerStatusSink {
 public:
  bool Active() override { return true; }
  // Messages may arrive while the test thread is polling Count, so both methods take the lock.
  void Add(EStatusLevels, std::string_view aMessage) override {
    std::lock_guard guard(FLock);
    FMessages.emplace_back(aMessage);
  }
  // Counts messages that contain the text, not occurrences: a message with the text twice counts
  // once.
  int Count(const std::string& aText) {
    std::lock_guard guard(FLock);
    int count = 0;
    for (const auto& m : FMessages) count += m.find(aText) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FMessages;
};

// Waits (polling) until aDone holds; false after the patience.
template <class F>
bool WaitFor(F aDone) {
  // The steady clock keeps the deadline unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + test::kTestPatience;
  while (!aDone()) {
    // The deadline is looked at only after the condition has failed, so the condition is tried at
    // least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two looks
  }
  return true;
}

class WebhooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    FFolder = fs::temp_directory_path() / ("vlm_webhooks_" + std::to_string(::getpid()));
    fs::create_directories(FFolder);
    FCA.WriteCertificate((FFolder / "ca.pem").string());
    SetServerStatusSink(&FSink);
  }
  void TearDown() override {
    // The sink is a member of the fixture, so the global pointer to it has to be cleared before
    // the fixture is destroyed.
    SetServerStatusSink(nullptr);
    fs::remove_all(FFolder);
  }
  // Trusts only the fixture's own CA. The first retry after 5 ms keeps the tests with failing
  // deliveries short.
  TWebhookSettings Settings(std::vector<std::string> aURLs) {
    TWebhookSettings settings;
    settings.URLs = std::move(aURLs);
    settings.Secret = "s3cret";
    settings.CAFile = (FFolder / "ca.pem").string();
    settings.FirstRetry = std::chrono::milliseconds(5);
    settings.Tries = 4;
    return settings;
  }

  fs::path FFolder;
  test::TTestCA FCA;
  TCollectingSink FSink;
};

// Key and message are a well-known published HMAC test vector, so the expected digest does not
// come from the code under test.
TEST(WebhookSignature, IsTheHmacSha256OfTheBody) {
  EXPECT_EQ(TWebhookSender::Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(WebhooksTest, ASignedBodyReachesTheReceiverAndAnUntrustedOneIsRefused) {
  test::THttpsTestServer receiver(FCA.Issue("IP:127.0.0.1"));
  // The certificate is valid for the same address but issued by another CA, so the issuer is the
  // only reason to refuse it.
  test::THttpsTestServer impostor(test::TTestCA("Other CA").Issue("IP:127.0.0.1"));
  receiver.Set("/hook", {200, "thanks"});
  impostor.Set("/hook", {200, "thanks"});
  FleetHealthStructRecord record;
  record.ComputerName = "pc-1";
  record.ProfileName = "Daily";
  record.State = "overdue";
  record.Reason = "no successful run for 3.0 days";
  const std::string body = TWebhookSender::ChangeBody(record, "none");
  {
    TWebhookSender sender(Settings({receiver.URL("127.0.0.1", "/hook"), impostor.URL("127.0.0.1", "/hook?token=x")}));
    sender.Notify(body);
    // Both outcomes are awaited while the sender still exists, so the checks below do not depend
    // on what its destructor does with pending work.
    ASSERT_TRUE(WaitFor([&] { return receiver.Received("/hook").size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return FSink.Count("failed: certificate verify failed") == 1; }));
  }
  auto received = receiver.Received("/hook").front();
  EXPECT_EQ(received.Method, "POST");
  EXPECT_EQ(received.Body, body);
  EXPECT_EQ(received.Headers["content-type"], "application/json");
  // The signature is recomputed over the body that was sent; a receiver can do the same with the
  // shared secret.
  EXPECT_EQ(received.Headers["x-vlm-signature"], TWebhookSender::Signature("s3cret", body));
  const auto json = boost::json::parse(received.Body).as_object();
  EXPECT_EQ(json.at("State").as_string(), "overdue");
  EXPECT_EQ(json.at("PreviousState").as_string(), "none");
  EXPECT_EQ(json.at("ComputerName").as_string(), "pc-1");
  EXPECT_EQ(impostor.Hits("/hook?token=x"), 0) << "nothing is sent before the certificate is trusted";
  EXPECT_EQ(FSink.Count("token"), 0) << "the status log names no path";
}

TEST_F(WebhooksTest, FailuresAreRetriedAndReportedOnce) {
  test::THttpsTestServer receiver(FCA.Issue("IP:127.0.0.1"));
  receiver.Set("/flaky", {500, "busy"});
  TWebhookSettings settings = Settings({receiver.URL("127.0.0.1", "/flaky")});
  // With the usual four tries the sender could give up between the third failure and the switch to
  // 200 below.
  settings.Tries = 1000;  // not given up before the receiver is back
  TWebhookSender sender(settings);
  sender.Notify("{\"n\":1}");
  // At least three failed requests are needed to show that repeated failures lead to a single
  // message.
  ASSERT_TRUE(WaitFor([&] { return receiver.Hits("/flaky") >= 3; }));
  receiver.Set("/flaky", {200, "ok"});
  ASSERT_TRUE(WaitFor([&] { return FSink.Count("delivers again") == 1; }));
  // Checked only after the recovery message, when the failures are over, so a second failure
  // message would already be counted.
  EXPECT_EQ(FSink.Count("failed: HTTP/1.1 500"), 1);
  EXPECT_EQ(receiver.Received("/flaky").back().Body, "{\"n\":1}");
}

TEST_F(WebhooksTest, AnUnusableAddressIsReportedWithoutItsPath) {
  TWebhookSettings settings = Settings({"http://127.0.0.1:1/hook?token=secret42"});
  // A single try makes the first failure the final one.
  settings.Tries = 1;
  TWebhookSender sender(settings);
  sender.Notify("{}");
  ASSERT_TRUE(WaitFor([&] { return FSink.Count("failed: ") == 1; }));
  EXPECT_EQ(FSink.Count("secret42"), 0) << "a token in the address stays out of the status log";
}

}  // namespace
}  // namespace vlm
