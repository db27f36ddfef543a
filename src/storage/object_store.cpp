/*
 * In-memory byte streams, and the helper that drains a Reader into one string. Both streams keep a
 * cursor that stays within their bytes, so the unread part is size minus cursor and a read at the
 * end yields 0. ReadAll takes the rest straight from these two and loops over a buffer for other
 * readers.
 */
#include "storage/object_store.h"

#include <algorithm>
#include <cstring>

namespace ozt::storage {

namespace {
Error closedStreamError() { return NewError("read on closed stream"); }
}  // namespace

Result<size_t> BytesReader::Read(char* buf, size_t size) {
  if (closed_) return Fail(closedStreamError());
  size_t n = std::min(size, data_.size() - pos_);
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status BytesReader::Close() {
  closed_ = true;
  // Swapping with a temporary releases the buffer now; clear() could keep its capacity allocated.
  std::string().swap(data_);
  pos_ = 0;
  return {};
}

Result<std::string> BytesReader::TakeRest() {
  if (closed_) return Fail(closedStreamError());
  std::string rest = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  data_.clear();
  pos_ = 0;
  return rest;
}

Result<size_t> ViewReader::Read(char* buf, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::unique_ptr<ReadCloser> NewBytesReader(std::string data) {
  return std::make_unique<BytesReader>(std::move(data));
}

Result<std::string> ReadAll(Reader& reader) {
  // Streams that already hold their bytes hand them over without a copy loop.
  if (auto* bytes = dynamic_cast<BytesReader*>(&reader)) return bytes->TakeRest();
  if (auto* view = dynamic_cast<ViewReader*>(&reader)) return std::string(view->TakeRest());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace ozt::storage
