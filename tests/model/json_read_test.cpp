// Reading the JSON form: the coercion of every kind of field, lists, wrappers and
// texts that do not fit.
#include "model/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vlm {
namespace {

// Checks which JSON values the reader accepts for each kind of field and what it makes of them.
// Most tests write a default object with ToJSON, let WithMember swap a single member, and hand the
// text to CheckMemberCases, which reads it back and compares that one field. Because the rest of
// the object stays valid, a refusal can only come from the value under test. ExpectInvalid covers
// the refusals, which all have to end in the same error. The null pointer here stands for a member
// that is left out, as opposed to the JSON text "null".
constexpr const char* kMissing = nullptr;

// Passes only if reading throws a std::runtime_error whose text is exactly "Invalid object". An
// exception of another type is not caught here and fails the whole test.
template <class W>
void ExpectInvalid(std::string_view text, const std::string& label = {}) {
  try {
    FromJSON<W>(text);
    // Cut to 200 characters because some tests pass texts of a million characters.
    ADD_FAILURE() << "read succeeded: " << label << " " << text.substr(0, 200);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid object") << label;
  }
}

// The JSON text of `base` with one member of the record at `path` replaced by the
// JSON value `value` (or removed when value is kMissing).
std::string WithMember(const std::string& base, std::initializer_list<const char*> path, const char* member,
                       const char* value) {
  // Works on the parsed tree rather than on the text, so the result is well-formed whatever the
  // value. The value itself must be JSON, so a string has to bring its own quotes.
  boost::json::value root = boost::json::parse(base);
  boost::json::value* rec = &root;
  for (const char* step : path) {
    // At a list the step's text is ignored and the first element is taken, so the list must not be
    // empty. The path {"FItems", "0"} leads to the first item.
    if (rec->is_array())
      rec = &rec->as_array().at(0);
    else
      rec = &rec->as_object().at(step);
  }
  // Compares pointers, not text. The assignment in the other branch also adds the member if the
  // base text does not have it.
  if (value == kMissing)
    rec->as_object().erase(member);
  else
    rec->as_object()[member] = boost::json::parse(value);
  return boost::json::serialize(root);
}

// Runs each case by itself; an expected value of std::nullopt means that the text must be refused.
// V cannot be deduced from bare braces, which is why the callers spell out the type of the list.
template <class W, class Get, class V>
void CheckMemberCases(const std::string& base, std::initializer_list<const char*> path, const char* member, Get get,
                      std::initializer_list<std::pair<const char*, std::optional<V>>> cases) {
  for (const auto& [value, expected] : cases) {
    const std::string text = WithMember(base, path, member, value);
    // The null pointer is tested first, because a string must not be built from it.
    const std::string label = std::string(member) + " = " + (value ? value : "<missing>");
    if (expected) {
      // An unexpected exception is reported for its own case, and the remaining cases still run.
      try {
        EXPECT_EQ(get(FromJSON<W>(text)), *expected) << label;
      } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": " << e.what();
      }
    } else {
      ExpectInvalid<W>(text, label);
    }
  }
}

// Accepts whole numbers in the 32-bit range, booleans as 1 and 0, and strings holding either.
// 2147483647 passes and 2147483648 does not. The notation counts, not just the value: 8100.0 and
// 1e3 are refused although both are whole. A missing member is an error, not a zero.
TEST(JSONRead, IntegerFields) {
  const std::string base = ToJSON(ConfigStruct{});
  CheckMemberCases<ConfigStruct>(
      base, {"Item"}, "Port", [](const ConfigStruct& c) { return c.Item.Port; },
      std::initializer_list<std::pair<const char*, std::optional<int32_t>>>{
          {"8100", 8100},
          {"-1", -1},
          {"2147483647", 2147483647},
          {"true", 1},
          {"false", 0},
          {R"("8100")", 8100},
          {R"("+7")", 7},
          {R"("true")", 1},
          {"2147483648", std::nullopt},
          {"-2147483649", std::nullopt},
          {"8100.0", std::nullopt},
          {"1e3", std::nullopt},
          {R"("abc")", std::nullopt},
          {R"("")", std::nullopt},
          {R"("12abc")", std::nullopt},
          {R"("+-5")", std::nullopt},
          {"null", std::nullopt},
          {"[]", std::nullopt},
          {"{}", std::nullopt},
          {kMissing, std::nullopt},
      });
}

// Any whole number other than 0 counts as true, even -3, and strings may hold a number or the word
// in either case. "yes" and 1.0 are refused.
TEST(JSONRead, BooleanFields) {
  const std::string base = ToJSON(ConfigStruct{});
  CheckMemberCases<ConfigStruct>(
      base, {"Item"}, "DoDBBackup", [](const ConfigStruct& c) { return c.Item.DoDBBackup; },
      std::initializer_list<std::pair<const char*, std::optional<bool>>>{
          {"true", true},
          {"false", false},
          {"1", true},
          {"0", false},
          {"-3", true},
          {R"("1")", true},
          {R"("0")", false},
          {R"("TRUE")", true},
          {R"("false")", false},
          {"1.0", std::nullopt},
          {R"("yes")", std::nullopt},
          {"null", std::nullopt},
          {"[]", std::nullopt},
          {kMissing, std::nullopt},
      });
}

// Numbers are milliseconds since 1970 in UTC, while the expected values are local time.
// 1709647620123 is 14:07:00.123 UTC and expected as 15:07; 1719828000000 is 10:00 UTC in July and
// expected as 12:00. The test therefore needs a time zone one hour ahead of UTC, two in summer.
TEST(JSONRead, DateTimeFields) {
  const std::string base = ToJSON(ConfigStruct{});
  // Text in the local format carries no zone and is expected back unshifted, at 15:07:09. The
  // string has to be a named variable because the case list keeps only a pointer into it.
  const std::string localText = '"' + FormatLocaleDateTime(EncodeDateTime(2024, 3, 5, 15, 7, 9)) + '"';
  CheckMemberCases<ConfigStruct>(
      base, {"Item"}, "LastDBPruneTime", [](const ConfigStruct& c) { return c.Item.LastDBPruneTime; },
      std::initializer_list<std::pair<const char*, std::optional<TDateTime>>>{
          {"1709647620123", EncodeDateTime(2024, 3, 5, 15, 7, 0, 123)},
          {"1719828000000", EncodeDateTime(2024, 7, 1, 12)},
          {R"("2024-03-05T14:07:00Z")", EncodeDateTime(2024, 3, 5, 15, 7)},
          {localText.c_str(), EncodeDateTime(2024, 3, 5, 15, 7, 9)},
          {"1709647620123.5", std::nullopt},
          {"true", std::nullopt},
          {R"("garbage")", std::nullopt},
          {"99999999999999999", std::nullopt},  // beyond the year 9999
          {"18446744073709551615", std::nullopt},
          {"null", std::nullopt},
          {kMissing, std::nullopt},
      });
}

// Differs from the 32-bit fields in refusing true. The largest value, 9223372036854775807, must
// come through exactly, which a detour through a double would not allow.
TEST(JSONRead, Int64Fields) {
  const std::string base = ToJSON(HistoryStruct{});
  CheckMemberCases<HistoryStruct>(
      base, {"Item"}, "BytesCopiedToSrc", [](const HistoryStruct& h) { return h.Item.BytesCopiedToSrc; },
      std::initializer_list<std::pair<const char*, std::optional<int64_t>>>{
          {"123", 123},
          {"9223372036854775807", 9223372036854775807LL},
          {R"("-5000000000")", -5000000000LL},
          {"9223372036854775808", std::nullopt},
          {"true", std::nullopt},
          {"1.5", std::nullopt},
          {R"("1e3")", std::nullopt},
          {"null", std::nullopt},
          {kMissing, std::nullopt},
      });
}

TEST(JSONRead, StringFields) {
  const std::string base = ToJSON(UserStruct{});
  CheckMemberCases<UserStruct>(
      base, {"Item"}, "Description", [](const UserStruct& u) { return u.Item.Description; },
      std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
          {R"("x\u00e9\/\ud83d\ude00")", "x\xC3\xA9/\xF0\x9F\x98\x80"},
          {kMissing, ""},
          {"null", ""},
          {"12", "12"},
          {"-3", "-3"},
          {"true", "true"},
          {"false", "false"},
          {"1.5", "1.5"},
          {"{}", std::nullopt},
          {"[]", std::nullopt},
      });
}

// One default item is added first, because the path leads into element 0 of the list. Values from
// 0 to 4 are valid as a number or a string, and true counts as 1; 5 and -1 fall outside and are
// refused.
TEST(JSONRead, EnumerationFields) {
  StatusArray one;
  one.Add({});
  CheckMemberCases<StatusArray>(
      ToJSON(one), {"FItems", "0"}, "StatusLevel", [](const StatusArray& a) { return a.Get(0).StatusLevel; },
      std::initializer_list<std::pair<const char*, std::optional<EStatusLevels>>>{
          {"0", ESL_Debug},
          {"4", ESL_Critical},
          {R"("3")", ESL_Error},
          {"true", ESL_Info},
          {"5", std::nullopt},
          {"-1", std::nullopt},
          {R"("9")", std::nullopt},
          {"2.0", std::nullopt},
          {kMissing, std::nullopt},
      });
}

// A missing list, null and [] all give an empty one, and a single value without brackets becomes a
// list of one. Elements follow the rules of their own kind, so null turns into an empty string,
// while a list inside the list is refused.
TEST(JSONRead, Lists) {
  EXPECT_EQ(FromJSON<StringsArray>("{}").Count(), 0);
  EXPECT_EQ(FromJSON<StringsArray>(R"({"FItems":null})").Count(), 0);
  EXPECT_EQ(FromJSON<StringsArray>(R"({"FItems":[]})").Count(), 0);
  EXPECT_EQ(FromJSON<StringsArray>(R"({"FItems":"x"})").Items(), std::vector<std::string>{"x"});
  EXPECT_EQ(FromJSON<StringsArray>(R"({"FItems":[1,true,null,"b"]})").Items(),
            (std::vector<std::string>{"1", "true", "", "b"}));
  const GroupArray g = FromJSON<GroupArray>(R"({"FItems":{"Name":"g"}})");
  ASSERT_EQ(g.Count(), 1);
  EXPECT_EQ(g.Get(0).Name, "g");
  ExpectInvalid<StringsArray>(R"({"FItems":[[]]})");
  ExpectInvalid<GroupArray>(R"({"FItems":[1]})");
  ExpectInvalid<StringsArray>("[]");
}

TEST(JSONRead, ListsInsideARecord) {
  const std::string base = ToJSON(LoginExResult{});
  // Returns -1 for a list that is absent, to tell it apart from one that is present but empty,
  // which gives 0.
  auto managed = [](const LoginExResult& r) { return r.Item.ManagedProfiles ? r.Item.ManagedProfiles->Count() : -1; };
  CheckMemberCases<LoginExResult>(
      base, {"Item"}, "ManagedProfiles", managed,
      std::initializer_list<std::pair<const char*, std::optional<int>>>{
          {"null", -1},
          {kMissing, -1},
          {"{}", 0},
          {R"({"FItems":[{"ProfileName":"p","ProfileVersion":1,"ImportSchedule":false,"DeleteProfile":true}]})", 1},
          {R"({"FItems":[{"ProfileName":"p"}]})", std::nullopt},  // the profile lacks its numbers
          {"5", std::nullopt},
          {"[]", std::nullopt},
      });
}

TEST(JSONRead, Wrappers) {
  // The empty text is the default object.
  EXPECT_EQ(FromJSON<ConfigStruct>("").Item, ConfigStructRecord{});
  EXPECT_EQ(FromJSON<StringsArray>("").Count(), 0);
  // A UserStruct may leave out its strings, a ConfigStruct none of its members.
  const UserStruct u = FromJSON<UserStruct>(R"({"Item":{"Username":"bob","LastLogin":0}})");
  EXPECT_EQ(u.Item.Username, "bob");
  EXPECT_EQ(u.Item.Description, "");
  ExpectInvalid<ConfigStruct>(WithMember(ToJSON(ConfigStruct{}), {"Item"}, "Port", kMissing));
  ExpectInvalid<UserStruct>(R"({"Item":{"Username":"bob"}})");
  // The member order carries no meaning; unknown members are ignored.
  const VersionResult v =
      FromJSON<VersionResult>(R"({"Item":{"Build":4,"Release":3,"Minor":2,"Major":1,"Extra":[1,{}]},"x":0})");
  EXPECT_EQ(v.Item, (VersionRecord{1, 2, 3, 4}));
  for (const char* bad : {"{}", R"({"Item":null})", R"({"Item":[]})", R"({"Item":"x"})", "[]", "null", "17"})
    ExpectInvalid<VersionResult>(bad, bad);
  // A nested record needs an object.
  ExpectInvalid<UploadProfileResult>(R"({"Item":{"Result":""}})");
}

// Blanks alone are an error, although the empty text is accepted as a default object. A byte order
// mark in front of valid JSON is refused as well.
TEST(JSONRead, TextsThatAreNotJSON) {
  for (const char* bad : {"not json", "{", "{\"Item\":", "{} x", "{\"FItems\":[1,]}", "\xEF\xBB\xBF{}", "  "})
    ExpectInvalid<StringsArray>(bad, bad);
  // The byte FF cannot occur in UTF-8, so the text is refused although its JSON structure is
  // complete.
  ExpectInvalid<StringsArray>("{\"FItems\":[\"a\xFF\"]}", "invalid UTF-8");
  // Deep nesting is refused, not followed.
  ExpectInvalid<StringsArray>(std::string(1'000'000, '['));
  std::string nested;
  for (int i = 0; i < 10000; ++i) nested += R"({"FItems":)";
  ExpectInvalid<StringsArray>(nested);
  // Closes the 10000 open objects, which makes the text well-formed. Its refusal can then no
  // longer be put down to a missing end, as it could for the text before.
  nested += "null" + std::string(10000, '}');
  ExpectInvalid<StringsArray>(nested);
  // Large texts are fine.
  const std::string big(5'000'000, 'x');
  // Compares all five million characters, so a value cut short would be noticed too.
  EXPECT_EQ(FromJSON<StringsArray>(R"({"FItems":[")" + big + "\"]}").Get(0), big);
}

}  // namespace
}  // namespace vlm
