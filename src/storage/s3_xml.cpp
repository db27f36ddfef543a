/*
 * Converts between S3's XML bodies and the client's records, with pugixml doing the parsing and
 * writing. The answer parsers load the bytes into a local document, look for the expected root and
 * copy the fields out as strings, so no result refers to the document. Malformed input comes back
 * as a failed Result that names the kind of answer, except in ParseError, which gives nothing.
 * Errors that S3 reports inside a well-formed answer are returned as data, and the caller has to
 * look at them. The two time parsers check their text field by field and meet in fromFields.
 */
#include "storage/s3_xml.h"

#include <charconv>
#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace ozt::storage::s3xml {

namespace {

// The caller owns `doc`, and the returned pointer is valid only as long as it is. load_buffer
// works on its own copy, so `xml` need not outlive the call. `what` only serves the error text.
Result<pugi::xml_document*> load(pugi::xml_document& doc, std::string_view xml, const char* what) {
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return Fail(NewError(fmt::format("parse {} answer: {} at offset {}", what, parsed.description(), parsed.offset)));
  }
  return &doc;
}

// A missing child, or a null node, gives an empty string because pugixml's null handles can be
// read. Callers therefore can't tell an absent element from an empty one.
std::string text(const pugi::xml_node& node, const char* child) { return node.child(child).text().get(); }

// An absent or empty element counts as 0. Otherwise the whole text has to be one number in range:
// "12" gives 12, while "12x", " 12" and a value beyond 64 bits fail.
Result<int64_t> integer(const pugi::xml_node& node, const char* child, const char* what) {
  std::string value = text(node, child);
  if (value.empty()) return int64_t{0};
  int64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return Fail(NewError(fmt::format("parse {} answer: {} is not a number: {}", what, child, Quote(value))));
  }
  return out;
}

ErrorDocument errorOf(const pugi::xml_node& node) {
  return ErrorDocument{text(node, "Code"), text(node, "Message"), text(node, "RequestId")};
}

// `ok` is only ever set to false, so a caller can read several fields in a row and test it once at
// the end. A field that runs past the end of the text fails before any character is read.
int digits(std::string_view s, size_t pos, size_t count, bool& ok) {
  int value = 0;
  if (pos + count > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

Result<Time> fromFields(int year, int month, int day, int hour, int minute, int second, std::string_view original) {
  // Negative values need no check for hour, minute and second, since digits() accepts no sign.
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return Fail(NewError(fmt::format("invalid time {}", Quote(original))));
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a year outside would
  // overflow the conversion, so it is refused like any other bad time.
  std::time_t t = timegm(&tm);
  // The second taken off the limit leaves room for the fraction that ParseISOTime adds to the
  // result afterwards.
  constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()).count() - 1;
  if (t > limit || t < -limit) return Fail(NewError(fmt::format("invalid time {}", Quote(original))));
  return std::chrono::system_clock::from_time_t(t);
}

Result<CompleteAnswer> parseETagAnswer(std::string_view xml, const char* what, const char* root) {
  pugi::xml_document doc;
  if (auto ok = load(doc, xml, what); !ok) return Fail(ok.error());
  CompleteAnswer answer;
  // Tested before the fallback to any root below, which would otherwise take an Error document for
  // a success with an empty ETag. The call itself succeeds here, so callers have to check `Error`
  // before they use the ETag.
  if (pugi::xml_node error = doc.child("Error")) {
    answer.Error = errorOf(error);
    return answer;
  }
  // S3 names the root `root`; compatible servers differ, and only the ETag matters.
  pugi::xml_node node = doc.child(root);
  if (!node) node = doc.document_element();
  if (!node) return Fail(NewError(fmt::format("parse {} answer: no {} element", what, root)));
  answer.ETag = text(node, "ETag");
  return answer;
}

}  // namespace

Result<Time> ParseISOTime(std::string_view s) {
  bool ok = true;
  int year = digits(s, 0, 4, ok);
  int month = digits(s, 5, 2, ok);
  int day = digits(s, 8, 2, ok);
  int hour = digits(s, 11, 2, ok);
  int minute = digits(s, 14, 2, ok);
  int second = digits(s, 17, 2, ok);
  // `ok` has to be tested first: once the seconds at positions 17 and 18 were read, the text has
  // at least 19 characters and the indexes here are in bounds.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return Fail(NewError(fmt::format("invalid time {}", Quote(s))));
  }
  size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    // The first digit is worth 100,000,000 ns, and each later one a tenth of the one before:
    // ".052" adds 0, 50,000,000 and 2,000,000 ns, which is 52 ms. From the tenth digit on the
    // scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      fraction += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
  }
  // The "Z" has to be the very last character. A missing zone, an offset such as "+02:00" or
  // trailing text is refused, so the fields can be taken as UTC.
  if (pos != s.size() - 1 || (s[pos] != 'Z' && s[pos] != 'z')) {
    return Fail(NewError(fmt::format("invalid time {}", Quote(s))));
  }
  auto base = fromFields(year, month, day, hour, minute, second, s);
  if (!base) return base;
  // The cast drops whatever is finer than the clock's own tick.
  return *base + std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

Result<Time> ParseHTTPDate(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Tue, 15 Dec 2026 11:21:52 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") {
    return Fail(NewError(fmt::format("invalid HTTP date {}", Quote(s))));
  }
  bool ok = true;
  int day = digits(s, 5, 2, ok);
  // Stays 0 when no name matches, which the check below turns into an error. Month names are
  // case-sensitive.
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  int year = digits(s, 12, 4, ok);
  int hour = digits(s, 17, 2, ok);
  int minute = digits(s, 20, 2, ok);
  int second = digits(s, 23, 2, ok);
  if (!ok || month == 0) return Fail(NewError(fmt::format("invalid HTTP date {}", Quote(s))));
  return fromFields(year, month, day, hour, minute, second, s);
}

// One bad size or time fails the whole listing, so a caller never gets a page with entries
// silently left out. An object without LastModified keeps the default time.
Result<ListResult> ParseListObjectsV2(std::string_view xml) {
  pugi::xml_document doc;
  if (auto ok = load(doc, xml, "list"); !ok) return Fail(ok.error());
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return Fail(NewError("parse list answer: no ListBucketResult element"));
  ListResult out;
  for (pugi::xml_node item : root.children("Contents")) {
    ObjectInfo info;
    info.Key = text(item, "Key");
    auto size = integer(item, "Size", "list");
    if (!size) return Fail(size.error());
    info.Size = *size;
    info.ETag = text(item, "ETag");
    if (std::string modified = text(item, "LastModified"); !modified.empty()) {
      auto when = ParseISOTime(modified);
      if (!when) return Fail(Errorf("parse list answer: {}", when.error()));
      info.LastModified = *when;
    }
    out.Objects.push_back(std::move(info));
  }
  for (pugi::xml_node prefix : root.children("CommonPrefixes")) out.CommonPrefixes.push_back(text(prefix, "Prefix"));
  out.NextContinuationToken = text(root, "NextContinuationToken");
  // Any other text, or no element, means that this is the last page.
  out.IsTruncated = text(root, "IsTruncated") == "true";
  return out;
}

// A key that S3 could not delete is an entry in `Errors`, not a failed Result; the call fails only
// when the document can't be read.
Result<DeleteResult> ParseDeleteResult(std::string_view xml) {
  pugi::xml_document doc;
  if (auto ok = load(doc, xml, "delete"); !ok) return Fail(ok.error());
  pugi::xml_node root = doc.child("DeleteResult");
  if (!root) return Fail(NewError("parse delete answer: no DeleteResult element"));
  DeleteResult out;
  for (pugi::xml_node d : root.children("Deleted")) out.Deleted.push_back({text(d, "Key"), text(d, "VersionId")});
  for (pugi::xml_node e : root.children("Error")) {
    out.Errors.push_back({text(e, "Key"), text(e, "VersionId"), text(e, "Code"), text(e, "Message")});
  }
  return out;
}

Result<std::string> ParseInitiateMultipartUpload(std::string_view xml) {
  pugi::xml_document doc;
  if (auto ok = load(doc, xml, "create upload"); !ok) return Fail(ok.error());
  // With another root, child() gives a null node and the ID comes out empty, so the check below
  // covers a wrong document as well as a missing ID.
  std::string id = text(doc.child("InitiateMultipartUploadResult"), "UploadId");
  if (id.empty()) return Fail(NewError("parse create upload answer: no UploadId"));
  return id;
}

Result<CompleteAnswer> ParseCompleteMultipartUpload(std::string_view xml) {
  return parseETagAnswer(xml, "complete upload", "CompleteMultipartUploadResult");
}

Result<CompleteAnswer> ParseCopyObject(std::string_view xml) {
  return parseETagAnswer(xml, "copy", "CopyObjectResult");
}

// Skips load() because the reason for a parse failure isn't needed. S3Transport::Send calls this
// on the body of any non-2xx answer and falls back to the status when nothing comes back.
std::optional<ErrorDocument> ParseError(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
  pugi::xml_node error = doc.child("Error");
  if (!error) return std::nullopt;
  return errorOf(error);
}

namespace {
std::string serialize(const pugi::xml_document& doc) {
  std::ostringstream out;
  // pugixml's own declaration is turned off because the next line puts one in front; two would
  // make the document malformed.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" + out.str();
}
}  // namespace

// The number of keys isn't checked here, so the caller has to keep to kMaxDeleteKeys per request.
// Special characters in a key, such as "&", are escaped by pugixml.
std::string DeleteObjectsRequest(const std::vector<std::string>& keys) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Delete");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& key : keys) root.append_child("Object").append_child("Key").text().set(key.c_str());
  // Not quiet, so S3 also lists the keys it deleted, which ParseDeleteResult needs to fill
  // `Deleted`.
  root.append_child("Quiet").text().set("false");
  return serialize(doc);
}

// Writes the parts in the order given and doesn't sort them; S3 refuses a list that isn't in
// ascending part number.
std::string CompleteMultipartUploadRequest(const std::vector<PartInfo>& sortedParts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const auto& part : sortedParts) {
    pugi::xml_node p = root.append_child("Part");
    p.append_child("ETag").text().set(part.ETag.c_str());
    p.append_child("PartNumber").text().set(part.PartNumber);
    if (!part.ChecksumSHA256.empty()) p.append_child("ChecksumSHA256").text().set(part.ChecksumSHA256.c_str());
  }
  return serialize(doc);
}

}  // namespace ozt::storage::s3xml
