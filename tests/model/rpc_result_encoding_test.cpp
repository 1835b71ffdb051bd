// Text and byte-array results are written straight into the answer; the answer must be
// exactly what the JSON tree of the reply would give, and read back to the same value.
#include "model/rpc_value.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm::rpc {
namespace {

std::string TreeForm(const Value& v) {
  boost::json::object o;
  o["result"] = ToJson(v);
  return boost::json::serialize(o);
}

TEST(RpcResultEncoding, TextsAndBytesMatchTheTreeFormAndReadBack) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  std::string large(65536 + 2, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  const std::vector<Value> values = {
      Value(""),
      Value(R"({"FItems":[{"ErrMsg":"a \"quoted\" \\ path"}]})"),
      Value("tab\tnew line\ncarriage\r\x01\x1f end"),
      Value("UTF-8: \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"),
      Value::FromBytes(""),
      Value::FromBytes("a"),
      Value::FromBytes("ab"),
      Value::FromBytes("abc"),
      Value::FromBytes(allBytes),
      Value::FromBytes(large),
  };
  for (const Value& v : values) {
    const std::string encoded = EncodeResult(v);
    EXPECT_EQ(encoded, TreeForm(v)) << encoded.substr(0, 80);
    const Reply reply = DecodeReply(encoded);
    ASSERT_FALSE(reply.isError);
    EXPECT_EQ(reply.result, v) << encoded.substr(0, 80);
  }
}

}  // namespace
}  // namespace vlm::rpc
