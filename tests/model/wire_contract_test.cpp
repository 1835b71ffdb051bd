// The declared remote functions: one entry a name, parameters written as declared, and
// the protocol documentation agreeing with the declaration.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "model/wire_contract.h"

namespace vlm::wire {
namespace {

namespace P = param;

TEST(WireContract, NamesAreUniqueAndMatchedExactly) {
  std::set<std::string_view> names;
  // Taken by reference because the lookup below must return the address of this very entry, not of
  // an equal copy.
  for (const Function& function : kFunctions) {
    EXPECT_TRUE(names.insert(function.name).second) << "declared twice: " << function.name;
    std::set<std::string_view> params;
    for (const Param& p : function.params)
      EXPECT_TRUE(params.insert(p.name).second) << function.name << " reads " << p.name << " twice";
    EXPECT_EQ(FindFunction(function.name), &function);
  }
  // Names compare case-sensitively, and no spelling is folded into another.
  for (std::string_view other : {"version", "VERSION", "Loginex", "login ", ""})
    EXPECT_EQ(FindFunction(other), nullptr);
  // These pairs differ only in the case of one letter and are separate wire names, so they can't
  // be merged or respelled without changing requests.
  EXPECT_NE(P::GroupName.name, P::Groupname.name);
  EXPECT_NE(P::ProfileName.name, P::Profilename.name);
}

TEST(WireContract, ParametersTravelAsTheirDeclaredType) {
  // Bytes are wrapped in a $bytes object as base64, 01 02 becoming AQI=, while text stays a plain
  // string. The explicit length gives Data exactly two bytes.
  EXPECT_EQ(rpc::EncodeRequest(fn::UploadProfile.name,
                               {P::ProfileDetails("{}"), P::Data(std::string("\x01\x02", 2)), P::PartStatus(3)}),
            R"({"method":"UploadProfile","params":{"ProfileDetails":"{}","Data":{"$bytes":"AQI="},"PartStatus":3}})");
  // The date bounds accept a number or a text and keep whichever kind was given. MaxRecords of 2
  // to the 40th, 1099511627776, shows that integers aren't cut to 32 bits.
  EXPECT_EQ(rpc::EncodeRequest(fn::GetAudit.name, {P::FromDate(std::int64_t{5}), P::ToDate("2024-03-05T14:07:00Z"),
                                                   P::User("bob"), P::MaxRecords(std::int64_t{1} << 40)}),
            R"({"method":"GetAudit","params":{"FromDate":5,"ToDate":"2024-03-05T14:07:00Z","User":"bob",)"
            R"("MaxRecords":1099511627776}})");
  EXPECT_EQ(rpc::EncodeRequest(fn::GetConfig.name, {P::Runtime(true)}),
            R"({"method":"GetConfig","params":{"Runtime":true}})");
}

// A file that can't be opened yields an empty string, which the caller checks for before it
// searches the text.
std::string ReadProtocolDocument() {
  std::ifstream in(std::string(VLM_SOURCE_DIR) + "/docs/protocol.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WireContract, ProtocolDocumentListsEveryFunctionAsDeclared) {
  const std::string document = ReadProtocolDocument();
  ASSERT_FALSE(document.empty());
  // The table is generated from the declaration and must occur in the document character for
  // character; on failure the message prints the text to paste.
  const std::string table = FunctionTableMarkdown();
  EXPECT_NE(document.find(table), std::string::npos) << "docs/protocol.md should carry this table:\n" << table;

  // The sentence naming the functions callable without a login names exactly those.
  const std::string lead = "Callable without a login:";
  const auto begin = document.find(lead);
  ASSERT_NE(begin, std::string::npos);
  // Bounds the search to the sentence itself, so names quoted later in the document are not
  // collected.
  const auto end = document.find("(and", begin);
  std::set<std::string> documented;
  // Takes the text between pairs of backticks. Setting the position to the closing one makes the
  // next search begin after it, so the words between two names aren't mistaken for a name.
  for (auto at = document.find('`', begin); at < end; at = document.find('`', at + 1)) {
    const auto close = document.find('`', at + 1);
    documented.insert(document.substr(at + 1, close - at - 1));
    at = close;
  }
  std::set<std::string> declared;
  for (const Function& function : kFunctions)
    if (function.access == Access::NoLogin) declared.insert(std::string(function.name));
  // Comparing sets ignores the order of the names but catches both a missing and a surplus one.
  EXPECT_EQ(documented, declared);
}

}  // namespace
}  // namespace vlm::wire
