/*
 * Checks how storage errors are printed, matched and taken apart. The tests build errors with the
 * typed constructors, wrap them in plain or typed layers, and then look through the layers with
 * Is, IsKind and AsError. Matching goes by kind, while text is made from op, message and cause.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

namespace ozt::errors {
namespace {

// An empty op or an absent cause disappears together with its colon, so no text starts or ends
// with a stray separator.
TEST(StorageError, TextLeavesOutMissingParts) {
  ozt::Error cause = NewError("disk on fire");
  struct Case {
    ozt::Error err;
    std::string text;
  } cases[] = {
      {Wrap(KindInternal, "storage.Client.GetObject", "internal error", cause),
       "storage.Client.GetObject: internal error: disk on fire"},
      {Wrap(KindInternal, "", "internal error", cause), "internal error: disk on fire"},
      {NotFoundErr("storage.FSStore.GetObject", "object storage resource not found"),
       "storage.FSStore.GetObject: object storage resource not found"},
      {New(KindForbidden, "", "object storage access denied", json::Object{}),
       "object storage access denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
}

TEST(StorageError, MatchesByKindAlongBothChains) {
  ozt::Error notFound = NotFoundErr("storage.FSStore.HeadObject", "object storage resource not found");
  // Formatting an error as an argument keeps it in the chain, which is why the kind is still found
  // below.
  ozt::Error wrapped = Errorf("api pull: read {}: {}", "/a.json", notFound);

  EXPECT_TRUE(Is(wrapped, ErrNotFound()));
  EXPECT_FALSE(Is(wrapped, ErrConflict()));
  EXPECT_TRUE(IsKind(wrapped, KindNotFound));
  EXPECT_FALSE(IsKind(wrapped, KindConflict));
  // Op and message play no part.
  EXPECT_TRUE(Is(NotFoundErr("x", "y"), NotFoundErr("other", "other")));
  // A target whose own chain holds the kind counts too.
  EXPECT_TRUE(Is(notFound, Wrap(ErrNotFound(), "while listing")));
  // A plain error with the same text is no match.
  EXPECT_FALSE(Is(NewError("not found"), ErrNotFound()));
  // The cause stays reachable.
  ozt::Error disk = NewError("disk on fire");
  EXPECT_TRUE(Is(InternalWrap("op", "internal error", disk), disk));
  EXPECT_TRUE(IsKind(InternalWrap("op", "internal error", disk), KindInternal));
}

TEST(StorageError, SentinelsAndDetails) {
  EXPECT_EQ(ErrNotFound().text(), "not found");
  EXPECT_EQ(ErrConflict().text(), "conflict");
  // Two calls yield the same error, not just an equal one.
  EXPECT_TRUE(ErrNotFound().same(ErrNotFound()));

  json::Object details;
  details.set("bucket", "b1");
  ozt::Error err = New(KindValidation, "storage.Client.PutObject", "bucket is required", details);
  EXPECT_EQ(err.text(), "storage.Client.PutObject: bucket is required");
  // The outer layer is a plain wrap, so AsError has to walk inward to reach the typed error and
  // its fields.
  const Error* typed = AsError(Wrap(err, "upload"));
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Kind, KindValidation);
  EXPECT_EQ(typed->Op, "storage.Client.PutObject");
  // ASSERT stops the test here, before the next line would dereference a null pointer.
  ASSERT_NE(typed->Details.find("bucket"), nullptr);
  EXPECT_EQ(typed->Details.find("bucket")->asString(), "b1");
}

}  // namespace
}  // namespace ozt::errors
