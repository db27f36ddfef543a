// The readers of S3 XML answers over arbitrary bytes: each must return a value or an error,
// never crash, hang or read out of bounds. Seeds: fuzz/corpus/s3_xml.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/s3_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ozt::storage::s3xml;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)ParseListObjectsV2(xml);
  (void)ParseDeleteResult(xml);
  (void)ParseInitiateMultipartUpload(xml);
  (void)ParseCompleteMultipartUpload(xml);
  (void)ParseCopyObject(xml);
  (void)ParseError(xml);
  (void)ParseISOTime(xml);
  (void)ParseHTTPDate(xml);
  return 0;
}
