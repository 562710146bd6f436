#include "app/utils/json_array_file.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace json_array_file = obrelin::json_array_file;
using Json = nlohmann::ordered_json;
using obrelin::testing::TempDir;
using obrelin::testing::write_file;

namespace {

constexpr std::size_t KEEP = 3;

// Entries enough to pass the size past which only the kept ones are parsed,
// each followed by ", ".
std::string long_head() {
  std::string head;
  for (int i = 0; head.size() <= json_array_file::LARGE_BYTES; ++i)
    head += R"({"i": )" + std::to_string(i) + R"(, "pad": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}, )";
  return head;
}

Json read_text(const std::string& text) {
  TempDir dir;
  write_file(dir / "list.json", text);
  return json_array_file::read(dir / "list.json", KEEP);
}

// A long list reads as the last entries a whole parse would give, whatever
// its entries hold; one a parse would refuse reads as an empty list.
TEST(JsonArrayFile, LongListGivesTheEntriesAWholeParseWould) {
  const std::string head = long_head();
  ASSERT_GT(head.size(), json_array_file::LARGE_BYTES);
  struct Case {
    const char* name;
    std::string tail;  // after the long head and "[": what ends the array
  };
  const Case kept[] = {
      {"brackets, commas and quotes inside strings",
       R"({"m": "a, ] } [ {"}, {"m": "\"], [\\"}, "x\\\"y, ]", {"k": "\\"}])"},
      {"nested arrays and objects", R"([1, [2, [3]]], {"a": {"b": [4, {"c": 5}]}}, [], {}])"},
      {"indented over lines", "{\n  \"a\": 1\n},\n{\n  \"b\": [\n    2\n  ]\n},\n  \"c\"\n]\n\t "},
      {"exactly the entries kept, no head", R"(1, 2, 3])"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    const bool no_head = std::string(c.name).ends_with("no head");
    const std::string text =
        no_head ? "[" + std::string(json_array_file::LARGE_BYTES, ' ') + c.tail : "[" + head + c.tail;
    const Json whole = Json::parse(text);
    Json expected = Json::array();
    for (std::size_t i = whole.size() - KEEP; i < whole.size(); ++i) expected.push_back(whole[i]);
    EXPECT_EQ(read_text(text), expected);
  }
  const Case refused[] = {
      {"no closing bracket", R"({"a": 1}, 2, 3)"},
      {"a string left open", R"(1, 2, "abc])"},
      {"a bracket closed by the other kind", R"(1, [2}, 3])"},
      {"an object closed too soon", R"(1, 2}, 3])"},
      {"anything after the array", R"(1, 2, 3] x)"},
      {"a second array after it", R"(1, 2, 3][4])"},
      {"a comma before the end", R"(1, 2, 3, ])"},
      {"an entry kept that is not JSON", R"(1, tru, 3])"},
      {"two commas in a row", R"(1, 2, , 3])"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text("[" + head + c.tail), Json::array());
  }
  // A long text that is not an array is refused by its parse.
  EXPECT_EQ(read_text(R"({"a": [)" + head + "1]}"), Json::array());
}

}  // namespace
