/*
 * Builds the status page as one HTML string from the values it is given, line by line, and reads
 * no other state than the version constants. Free text passes through HtmlText on its way in, so
 * that it cannot be read as markup.
 */
#include "service/protocol/web_module.h"

#include <fmt/format.h>

namespace vlm {

namespace {

// The start-up message carries failure texts (paths, SQLite messages): keep them text.
std::string HtmlText(std::string_view text) {
  // Each input character is looked at once, so the '&' of an entity just written is not escaped
  // again: "a<b & c" becomes "a&lt;b &amp; c". Quotes pass unchanged, which suits text between
  // tags but not attribute values.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string TWebDataModule::Page(const TStatusPageData& aData) const {
  std::string page = "<html><header></header><body>";
  fmt::format_to(std::back_inserter(page), "VLMService V{}.{}.{}.{}{}<br>", VLM_VERSION_MAJOR, VLM_VERSION_MINOR,
                 VLM_VERSION_RELEASE, VLM_VERSION_BUILD, "");
  // Without a cap the page shows the plain number -1.
  fmt::format_to(std::back_inserter(page), "Maximum Sessions = {}<br>", aData.maxSessions);
  fmt::format_to(std::back_inserter(page), "Current Sessions = {}<br>", aData.currentSessions);
  fmt::format_to(std::back_inserter(page), "Startup Result = {}<br>", HtmlText(aData.startupResult));
  fmt::format_to(std::back_inserter(page), "Total Sessions Count = {}<br>", aData.sessionsTotal);
  fmt::format_to(std::back_inserter(page), "Total Sessions Locked = {}<br>", aData.sessionsLocked);
  fmt::format_to(std::back_inserter(page), "Total Sessions Unlocked = {}<br>", aData.sessionsUnlocked);
  fmt::format_to(std::back_inserter(page), "Total Connection Count = {}<br>", aData.connections);
  fmt::format_to(std::back_inserter(page), "Total Client Connection Count = {}<br>", aData.clientConnections);
  fmt::format_to(std::back_inserter(page), "Total Server Connection Count = {}<br>", aData.serverConnections);
  if (!aData.tlsFingerprint.empty())
    fmt::format_to(std::back_inserter(page), "TLS Certificate SHA-256 = {}<br>", aData.tlsFingerprint);
  // An empty node name leaves out all three lines, as the counts mean something only with several
  // nodes.
  if (!aData.node.empty()) {
    fmt::format_to(std::back_inserter(page), "Node = {}<br>", HtmlText(aData.node));
    fmt::format_to(std::back_inserter(page), "Nodes Alive = {} (heartbeat within {} s)<br>", aData.nodesAlive,
                   aData.nodeAliveSeconds);
    fmt::format_to(std::back_inserter(page), "Maintenance On This Node = {}<br>", aData.runsMaintenance ? "yes" : "no");
  }
  page += "</body></html>";
  return page;
}

}  // namespace vlm
