/*
 * Checks the decoders that turn parsed JSON records into typed asset, version and governance
 * values, and the rule for which publication restrictions let something out. The two ByteSize
 * tests share versionWithByteSize, which sets one literal into a small version record, so the
 * number rules are tested through the whole decoder. Failures are compared by message, since the
 * text names the field at fault.
 */
#include "dam/records.h"

#include <gtest/gtest.h>

namespace ozt::metadata {
namespace {

// The literal is pasted in as it stands, so a JSON string has to bring its own quotes. An empty
// literal leaves the byteSize member out altogether.
Result<AssetVersion> versionWithByteSize(const std::string& literal) {
  std::string text = R"({"versionId":"r1","blob":{"key":"dam/a.png")" +
                     (literal.empty() ? std::string() : ",\"byteSize\":" + literal) + "}}";
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  return DecodeAssetVersion(*value);
}

// Null, absent and blank all give 0. INT64_MAX has to come through exactly, which rules out a
// detour through double: that would round it up to 2^63, outside the range.
TEST(ByteSize, AcceptsIntegersInEveryNotation) {
  struct Case {
    std::string literal;
    int64_t want;
  } cases[] = {
      {"1024", 1024},     {"\"1024\"", 1024}, {"1024.0", 1024}, {"1.024e3", 1024},
      {"1e3", 1000},      {"null", 0},        {"", 0},          {"\" \"", 0},
      {"-5", -5},         {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto v = versionWithByteSize(c.literal);
    ASSERT_TRUE(v) << c.literal << ": " << v.error().text();
    EXPECT_EQ(v->Blob.ByteSize, c.want) << c.literal;
  }
}

// 9223372036854775808 is one more than INT64_MAX. 1e400 is too large even for a double, so it has
// a message of its own instead of the int64 one.
TEST(ByteSize, RefusesWhatIsNotAnInt64) {
  struct Case {
    std::string literal, want;
  } cases[] = {
      {"10.5", "blob.byteSize: must be an integer JSON number"},
      {"9223372036854775808", "blob.byteSize: integer is outside int64 range"},
      {"-9300000000000000000", "blob.byteSize: integer is outside int64 range"},
      {"1e400", "blob.byteSize: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"\"12kb\"", "blob.byteSize: invalid number \"12kb\""},
      {"true", "blob.byteSize: cannot unmarshal boolean into an integer"},
  };
  for (const auto& c : cases) {
    auto v = versionWithByteSize(c.literal);
    ASSERT_FALSE(v) << c.literal;
    EXPECT_EQ(v.error().text(), c.want);
  }
}

// The match is exact: "None" and " none" are refused for their case and their space, and an
// unknown word is refused as well.
TEST(PublicationAllowed, OnlyNoneAndBlockNewUsagePass) {
  for (std::string ok : {"", "none", "block_new_usage"}) EXPECT_TRUE(PublicationAllowed(ok)) << ok;
  for (std::string no : {"blocked", "None", " none", "embargo"}) {
    EXPECT_FALSE(PublicationAllowed(no)) << no;
  }
}

TEST(Records, DecodeTheFieldsTheResolverUses) {
  auto version = DecodeAssetVersion(*json::Parse(R"({
    "$type":"dam.assetVersion","schemaVersion":1,"versionId":"r2","previousVersion":"r1",
    "blob":{"sha256":"sha256:ab","key":"dam/blobs/a.png","byteSize":"2048","mime":"image/png",
            "originalFilename":"a.png","checksumSource":"client"},
    "technical":{"dimensions":{"width":1600,"height":900},"exif":{"Make":"X"},"video":null},
    "createdAt":"2024-05-01T10:00:00Z","createdBy":"me"})"));
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(version->Blob.ByteSize, 2048);
  ASSERT_TRUE(version->Technical.Dimensions);
  EXPECT_EQ(version->Technical.Dimensions->Width, 1600);

  // A null approvedAt decodes like an absent one, to an empty optional, and a time with an offset
  // such as +02:00 is accepted.
  auto governance = DecodeGovernance(*json::Parse(R"({
    "asset":{"status":"active","legalHold":false,"publicationRestriction":"none"},
    "versions":{"r1":{"status":"approved","approvedAt":"2024-05-01T10:00:00+02:00"},
                "r2":{"status":"pending","approvedAt":null}}})"));
  ASSERT_TRUE(governance) << governance.error().text();
  EXPECT_EQ(governance->Versions.at("r1").Status, "approved");
  EXPECT_FALSE(governance->Versions.at("r2").ApprovedAt.has_value());

  struct Bad {
    std::string text;
    std::string want;
  } bad[] = {
      {R"({"assetId":7})", "cannot unmarshal number into field Asset.assetId of type string"},
      {R"({"createdAt":"yesterday"})", "field Asset.createdAt: "},
      {R"([])", "cannot unmarshal array into Asset"},
  };
  for (const auto& b : bad) {
    auto asset = DecodeAsset(*json::Parse(b.text));
    ASSERT_FALSE(asset) << b.text;
    // Only the start is compared, because the createdAt message goes on with the detail of the
    // time that did not parse.
    EXPECT_TRUE(asset.error().text().starts_with(b.want)) << asset.error().text();
  }
}

}  // namespace
}  // namespace ozt::metadata
