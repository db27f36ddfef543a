/*
 * Exercises the record decoder through decodeBlock(), which fills a Block from parsed JSON. One
 * RecordDecoder hands out readers for the outer object, the nested one and the list items, and it
 * gathers their errors, so the result is checked once, after all the reads. One test pins the
 * exact message for each kind of mismatch, the other what null, absent and unknown members leave
 * behind.
 */
#include "platform/json_record.h"

#include <gtest/gtest.h>

namespace ozt::json {
namespace {

// The defaults double as the expected result when JSON leaves a member out or sets it to null.
struct Hints {
  bool canStatic = false;
  std::string mode;
};

// The members differ so that each kind of read is used: int and int64_t have different limits, and
// the optional can tell an absent text from an empty one.
struct Block {
  std::string id;
  std::optional<std::string> alt;
  int width = 0;
  int64_t size = 0;
  std::vector<std::string> tags;
  std::vector<int> widths;
  Hints hints;
  std::vector<Hints> list;
};

// Reads every kind of member the decoder offers; the first mismatch wins.
Result<Block> decodeBlock(const Value& value) {
  Block b;
  RecordDecoder d;
  // Later reads run even if value isn't an object. The error kept is still the first one, so [1]
  // is reported as an array and not as a missing member.
  RecordReader r = d.record(value, "Block");
  r.text("id", b.id);
  r.text("alt", b.alt);
  r.integer("width", b.width);
  r.integer("size", b.size);
  r.textList("tags", b.tags);
  r.integerList("widths", b.widths);
  // The name given here is what errors inside the object carry: a bad canStatic is reported as
  // Hints.canStatic, not as Block.hints.canStatic.
  if (RecordReader h = r.record("hints", "Hints")) {
    h.boolean("canStatic", b.hints.canStatic);
    h.text("mode", b.hints.mode);
  }
  if (const Array* items = r.list("list", "[]Hints")) {
    for (const Value& item : *items) {
      Hints h;
      if (RecordReader ir = r.item("list", item, "Hints")) ir.text("mode", h.mode);
      // Added even when the item gave no reader, so a null entry becomes a default Hints and the
      // entries after it keep their index.
      b.list.push_back(h);
    }
  }
  // A Block that was only partly filled is dropped here, never returned.
  if (!d.ok()) return Fail(d.error());
  return b;
}

TEST(RecordDecoder, OneWordingForEveryMismatch) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Numbers must be written as integers, so 1e3 is refused although it equals 1000. 2147483648 and
  // 9223372036854775808 are each one past the top of their type. A wrong container is named as
  // []string, a wrong item inside it as string. Reading order means the order of calls in
  // decodeBlock(), not the order of keys in the text.
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into Block"},
      {R"("x")", "json: cannot unmarshal string into Block"},
      {R"({"id":5})", "json: cannot unmarshal number 5 into field Block.id of type string"},
      {R"({"id":true})", "json: cannot unmarshal boolean into field Block.id of type string"},
      {R"({"alt":{}})", "json: cannot unmarshal object into field Block.alt of type string"},
      {R"({"width":1.5})", "json: cannot unmarshal number 1.5 into field Block.width of type int"},
      {R"({"width":1e3})", "json: cannot unmarshal number 1e3 into field Block.width of type int"},
      {R"({"width":"7"})", "json: cannot unmarshal string into field Block.width of type int"},
      {R"({"width":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Block.width of type int"},
      {R"({"size":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Block.size of type int64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Block.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into field Block.tags of type string"},
      {R"({"widths":[1,"2"]})", "json: cannot unmarshal string into field Block.widths of type int"},
      {R"({"widths":{}})", "json: cannot unmarshal object into field Block.widths of type []int"},
      {R"({"hints":[]})", "json: cannot unmarshal array into field Block.hints of type Hints"},
      {R"({"hints":{"canStatic":"yes"}})",
       "json: cannot unmarshal string into field Hints.canStatic of type bool"},
      {R"({"list":[{},3]})", "json: cannot unmarshal number 3 into field Block.list of type Hints"},
      {R"({"list":[{"mode":false}]})",
       "json: cannot unmarshal boolean into field Hints.mode of type string"},
      // The first mismatch in reading order is the one reported.
      {R"({"tags":7,"id":[]})", "json: cannot unmarshal array into field Block.id of type string"},
  };
  for (const auto& c : cases) {
    auto value = Parse(c.json);
    // Rules out a syntax error first, so that the failure checked next can only come from
    // decoding.
    ASSERT_TRUE(value.has_value()) << c.json;
    auto got = decodeBlock(*value);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().text(), c.want) << c.json;
  }
}

TEST(RecordDecoder, AbsentAndNullLeaveFieldsAsTheyAre) {
  // A null document counts as an empty record, not as a mismatch.
  auto empty = decodeBlock(*Parse("null"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->id, "");

  // The key extra is never read by decodeBlock() and must not cause an error.
  auto nulls = decodeBlock(*Parse(
      R"({"id":null,"alt":null,"width":null,"tags":null,"hints":null,"list":null,"extra":[1]})"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_FALSE(nulls->alt.has_value());
  EXPECT_TRUE(nulls->tags.empty());

  auto full = decodeBlock(*Parse(
      R"({"id":"b","alt":"","width":1000,"size":-9007199254740993,"tags":["a",null],)"
      R"("widths":[1,2,null],"hints":{"canStatic":true,"mode":"ssr"},"list":[null,{"mode":"x"}]})"));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(full->id, "b");
  // An empty string still sets the optional; only null or absence leaves it unset.
  EXPECT_EQ(full->alt, std::optional<std::string>(""));
  EXPECT_EQ(full->width, 1000);
  // One beyond 2^53 in size, which a double can't hold exactly, so this fails if the number ever
  // passes through floating point.
  EXPECT_EQ(full->size, -9007199254740993);
  // A null inside a list takes a slot with the type's empty value, "" here and 0 below, and isn't
  // dropped.
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(full->widths, (std::vector<int>{1, 2, 0}));
  EXPECT_TRUE(full->hints.canStatic);
  EXPECT_EQ(full->hints.mode, "ssr");
  ASSERT_EQ(full->list.size(), 2u);
  EXPECT_EQ(full->list[1].mode, "x");
}

}  // namespace
}  // namespace ozt::json
