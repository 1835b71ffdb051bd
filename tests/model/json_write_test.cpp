// The exact JSON texts that callers of the service rely on.
#include "model/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vlm {
namespace {

// Whole texts are compared, so key order, spacing and wrapper names are all fixed here: a list
// keeps its elements under FItems even when empty, and a single record sits under Item.
TEST(JSONWrite, ListsAndWrappers) {
  EXPECT_EQ(ToJSON(SessionArray{}), R"({"FItems":[]})");
  StringsArray names;
  names.Add("a");
  names.Add("b");
  EXPECT_EQ(ToJSON(names), R"({"FItems":["a","b"]})");

  GroupArray groups;
  groups.Add({"Sales", "Team"});
  groups.Add({"IT", ""});
  EXPECT_EQ(ToJSON(groups), R"({"FItems":[{"Name":"Sales","Description":"Team"},{"Name":"IT","Description":""}]})");

  VersionResult v;
  v.Item = {2, 19, 1, 1};
  EXPECT_EQ(ToJSON(v), R"({"Item":{"Major":2,"Minor":19,"Release":1,"Build":1}})");

  // EncodeDateTime gives local time, while the JSON carries Unix milliseconds in UTC. Noon on 1
  // July becomes 10:00 UTC in the expected number, which therefore holds only in a zone two hours
  // ahead of UTC in summer.
  StatusArray status;
  status.Add({EncodeDateTime(2024, 7, 1, 12), "Started", ESL_Warning});
  EXPECT_EQ(ToJSON(status), R"({"FItems":[{"StatusTime":1719828000000,"StatusMessage":"Started","StatusLevel":2}]})");
}

TEST(JSONWrite, AllValueKinds) {
  ConfigStruct c;
  // In winter the expected offset is one hour: 15:07:00.123 is written as 14:07:00.123 UTC. The
  // closing 0 is day zero of the date type, midnight of 1899-12-30, hence the negative number.
  c.Item = {10, -5, 8100, 30, 0, 3600, EncodeDateTime(2024, 3, 5, 15, 7, 0, 123), true, 7200, 10800, 0};
  EXPECT_EQ(ToJSON(c),
            R"({"Item":{"MaxThreads":10,"MaxSessions":-5,"Port":8100,"DeleteOlderThanDays":30,)"
            R"("DeleteStartTimeSecs":0,"DeleteEndTimeSecs":3600,"LastDBPruneTime":1709647620123,"DoDBBackup":true,)"
            R"("BackupStartTimeSecs":7200,"BackupEndTimeSecs":10800,"LastDBBackupTime":-2209165200000}})");

  LoginExResult r;
  r.Item.Success = true;
  r.Item.Security.ProfileName = "AllAccess";
  // This field holds JSON as plain text, so its quotes come out escaped, whereas the unset
  // optional ManagedProfiles is written as null and not left out.
  r.Item.ManagedProfilesStr = R"({"FItems":[]})";
  EXPECT_EQ(
      ToJSON(r),
      R"({"Item":{"IsAdmin":false,"Security":{"ProfileName":"AllAccess","Description":"","AllAccess":false,)"
      R"("CanCreateProfiles":false,"CanDeleteProfiles":false,"CanModifyProfiles":false,"CanExportProfiles":false,)"
      R"("CanImportProfiles":false,"CanRenameProfiles":false,"CanModifyGlobalSettings":false,)"
      R"("CanModifyLoginSettings":false,"CanRunProfilesManually":false,"CanRunProfilesToRestore":false},)"
      R"("ManagedProfiles":null,"UsersProfiles":null,"Success":true,)"
      R"("ManagedProfilesStr":"{\"FItems\":[]}","UsersProfilesStr":""}})");

  r.Item.UsersProfiles.emplace().Add("P1");
  EXPECT_NE(ToJSON(r).find(R"("UsersProfiles":{"FItems":["P1"]})"), std::string::npos);

  HistoryStruct h;
  // Spelled as a subtraction because 9223372036854775808 does not fit a long long, so the lowest
  // value has no direct literal.
  h.Item.BytesReplacedOnDest = -9223372036854775807LL - 1;
  h.Item.CompressErrCnt = 2147483647;
  const std::string text = ToJSON(h);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind(R"({"Item":{"LoginUsername":"","ProfileName":"","ProfileVersion":0,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("BytesReplacedOnDest":-9223372036854775808,"CompressErrCnt":2147483647,)"), std::string::npos);
  EXPECT_NE(text.find(R"("CloudType":0,"CloudContainer":""}})"), std::string::npos);
  EXPECT_EQ(boost::json::parse(text).at("Item").as_object().size(), 58u);
}

TEST(JSONWrite, StringEscapes) {
  const struct {
    const char* name;
    // A std::string with an explicit length can hold the NUL byte of the control character case;
    // the expected texts contain no raw NUL, so plain pointers do for them.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "Hello, world 123", R"("Hello, world 123")"},
      {"quote backslash slash", "a\"b\\c/d", R"("a\"b\\c\/d")"},
      {"named controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL as it is", "\x7f", "\"\x7f\""},
      {"Latin-1", "\xC3\xA9\xC2\x80\xC3\xBF", R"("\u00e9\u0080\u00ff")"},
      {"above U+00FF", "\xC4\x80\xE2\x82\xAC\xEF\xBF\xBF", R"("\u0100\u20ac\uffff")"},
      {"outside the basic plane", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xE2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
  };
  // Characters beyond the basic plane become a surrogate pair, as U+1F600 gives d83d and de00.
  // Each byte of a cut-off sequence is replaced separately, so E2 82 yields two ufffd escapes.
  for (const auto& c : cases) {
    StringsArray a;
    a.Add(c.in);
    EXPECT_EQ(ToJSON(a), std::string(R"({"FItems":[)") + c.out + "]}") << c.name;
  }
}

}  // namespace
}  // namespace vlm
