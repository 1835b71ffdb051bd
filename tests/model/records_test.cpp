// Records through the JSON form and back, the lists' index rules and the error kinds.
#include <gtest/gtest.h>

#include "model/errors.h"
#include "model/json.h"

namespace vlm {
namespace {

// Fills every field with a value of its own (numbers counting up, texts that need
// escapes, dates around the end of daylight saving).
struct Filler {
  // Incremented before use, so the first value handed out comes from 2.
  int n = 1;

  // Chooses the value by the field's static type. A type without a branch of its own is taken as a
  // nested record, and the filler passes itself to ForEachField to descend into it. A new kind of
  // scalar field therefore needs its own branch above the last one.
  template <class T>
  void operator()(const char* name, T& f) {
    ++n;
    if constexpr (std::is_same_v<T, std::string>) {
      f = std::string(name) + " \xC3\xA9/\"\\\n\xF0\x9F\x98\x80#" + std::to_string(n);
    } else if constexpr (std::is_same_v<T, bool>) {
      f = n % 2 == 0;
    } else if constexpr (std::is_same_v<T, double>) {
      // Whole milliseconds, as the JSON form carries them.
      f = UnixMsToDateTime(DateTimeToUnixMs(EncodeDateTime(2024, 10, 26, 23)) + n * 37 * 60000LL + n);
    } else if constexpr (std::is_enum_v<T>) {
      // Keeps the number within 0 to 4, so n = 7 gives 2.
      f = static_cast<T>(n % 5);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      // Mixes signs and sizes: n = 6 gives -6000, n = 7 stays 7.
      f = n % 3 == 0 ? -n * 1000 : n;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // With n at least 2 the result is 20,000,000,000 or more, so a field cut to 32 bits anywhere
      // on the way would not come back equal.
      f = n * 10'000'000'000LL;
    } else if constexpr (json_detail::IsOptional<T>::value) {
      // An optional list gets two elements, so the round trip covers a present list; the default
      // object at the end of the test covers the absent one.
      f.emplace();
      for (int i = 0; i < 2; ++i) Add(*f);
    } else {
      ForEachField(f, *this);
    }
  }

  // Goes back through the call operator, so list elements can be strings or whole records, and
  // records may hold further lists.
  template <class L>
  void Add(L& list) {
    typename L::ElementType e{};
    (*this)("item", e);
    list.Add(e);
  }
};

template <class W>
class RoundTrip : public ::testing::Test {};

using AllWrappers =
    ::testing::Types<HistoryStruct, UserStruct, ConfigStruct, SecurityStruct, ProfileStruct, GroupStruct,
                     HostnameStruct, IPAddressStruct, LoginResult, LoginExResult, UploadProfileResult, VersionResult,
                     NewLYNXVersionResult, HistoryArray, UserArray, StatusArray, SecurityArray, ProfileArray,
                     GroupArray, HostnameArray, IPAddressArray, UniqueLYNXArray, SessionArray, StringsArray>;
TYPED_TEST_SUITE(RoundTrip, AllWrappers);

// Compares both the second text and the values: the text alone would miss a field that is never
// written, and such a field shows up only as a difference between the records.
TYPED_TEST(RoundTrip, EveryFieldComesBack) {
  TypeParam original{};
  Filler fill;
  if constexpr (json_detail::ListObject<TypeParam>) {
    for (int i = 0; i < 3; ++i) fill.Add(original);
  } else {
    fill("Item", original.Item);
  }
  const std::string text = ToJSON(original);
  // Every non-ASCII character must have been escaped, although the filled strings contain an
  // accented letter and an emoji.
  for (char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << text;
  const TypeParam back = FromJSON<TypeParam>(text);
  EXPECT_EQ(ToJSON(back), text);
  if constexpr (json_detail::ListObject<TypeParam>) {
    ASSERT_EQ(back.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back.Get(i), original.Get(i)) << i;
  } else {
    EXPECT_EQ(back.Item, original.Item);
  }
  EXPECT_EQ(FromJSON<TypeParam>(ToJSON(TypeParam{})), TypeParam{});
}

TEST(Records, Defaults) {
  const HistoryStructRecord h;
  EXPECT_EQ(kRecordFieldCount<HistoryStructRecord>, 58u);
  std::vector<std::string> names;
  // Collects the names in visiting order, so the checks below pin positions as well as the count.
  // Index 49 is the fiftieth field.
  ForEachField(h, [&](const char* name, const auto&) { names.push_back(name); });
  ASSERT_EQ(names.size(), 58u);
  EXPECT_EQ(names.front(), "LoginUsername");
  EXPECT_EQ(names[49], "BytesReplacedOnDest");
  EXPECT_EQ(names[50], "CompressErrCnt");
  EXPECT_EQ(names.back(), "CloudContainer");
  const LoginExResultRecord r;
  EXPECT_FALSE(r.ManagedProfiles.has_value());
  EXPECT_FALSE(r.UsersProfiles.has_value());
  EXPECT_EQ(StatusStructRecord{}.StatusLevel, ESL_Debug);
  // Enumerations travel as numbers, so renumbering these would change the meaning of JSON already
  // exchanged.
  EXPECT_EQ(int(ESL_Critical), 4);
  EXPECT_EQ(int(ETL_Days), 3);
  EXPECT_EQ(int(EUSAbort), 4);
}

TEST(Lists, IndexRules) {
  // Turns a thrown std::runtime_error into its text. An exception of another type passes through
  // and fails the test.
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  StringsArray empty;
  EXPECT_EQ(message([&] { empty.Get(-1); }), "Index -1 too low (lowest is 0)");
  // The highest index is the count less one, which is -1 for an empty list; even index 0 is
  // therefore too high.
  EXPECT_EQ(message([&] { empty.Get(0); }), "Index 0 too high (highest is -1)");
  EXPECT_EQ(message([&] { empty.Delete(0); }), "Index 0 too high (highest is -1)");

  GroupArray g;
  for (const char* name : {"a", "b", "c"}) g.Add({name, ""});
  EXPECT_EQ(message([&] { g.Delete(3); }), "Index 3 too high (highest is 2)");
  EXPECT_EQ(message([&] { g.Delete(-2); }), "Index -2 too low (lowest is 0)");
  // Deleting moves later elements down by one: after "a" goes, "b" is at 0 and "c" at 1.
  g.Delete(0);
  ASSERT_EQ(g.Count(), 2);
  EXPECT_EQ(g.Get(0).Name, "b");
  EXPECT_EQ(g[1].Name, "c");
  g.Delete(1);
  EXPECT_EQ(g.Count(), 1);
  EXPECT_EQ(g.Get(0).Name, "b");
}

TEST(Errors, Messages) {
  EXPECT_STREQ(EVLMNotLoggedIn().what(), "You must login first or your session has expired");
  EXPECT_STREQ(EVLMAdminOnly("GetUsers").what(),
               "You must be an administrator to use this function (GetUsers) of the server");
  // Braces in the function name must appear unchanged, so the name may not be treated as a format
  // pattern.
  EXPECT_STREQ(EVLMAdminOnly("{}").what(), "You must be an administrator to use this function ({}) of the server");
  EXPECT_STREQ(EVLMDiskFull("database or disk is full").what(),
               "This disk is full on the server: database or disk is full");
  EXPECT_STREQ(EVLMMaxSessionsExceeded().what(), "Maximum sessions reached on server");
  EXPECT_STREQ(EVLMMaxSessionsExceeded("Too many agents").what(), "Too many agents");
  // Checks that the specific error can be caught by its base class; otherwise the exception would
  // leave the test and fail it.
  try {
    throw EVLMAdminOnly("X");
  } catch (const EVLMError& e) {
    SUCCEED();
  }
}

}  // namespace
}  // namespace vlm
