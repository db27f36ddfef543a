/*
 * Copies members of decoded JSON objects into the caller's variables, checking types on the way. A
 * reader holds only pointers to its decoder and object and a view of the type name, so all three
 * must outlive it. Reads by key go through member(), which yields nothing once the decoder holds
 * an error; mismatches travel back to the decoder through fail(), where the caller finds the
 * outcome.
 */
#include "platform/json_record.h"

#include <fmt/format.h>

namespace ozt::json {

std::string DescribeForMismatch(const Value& got) {
  std::string out(TypeName(got.type()));
  if (got.isNumber() && !got.numberLiteral().empty()) {
    out += ' ';
    out += got.numberLiteral();
  }
  return out;
}

RecordReader RecordDecoder::record(const Value& value, std::string_view type) {
  if (!ok() || value.isNull()) return RecordReader(this, nullptr, type);
  if (!value.isObject()) {
    fail(NewError(
        fmt::format("json: cannot unmarshal {} into {}", DescribeForMismatch(value), type)));
    return RecordReader(this, nullptr, type);
  }
  return RecordReader(this, &value.asObject(), type);
}

RecordReader RecordDecoder::record(const Object& object, std::string_view type) {
  // With an error already held the reader is empty, so code guarded by its bool conversion is
  // skipped.
  return RecordReader(this, ok() ? &object : nullptr, type);
}

Status RecordDecoder::status() const {
  if (error_) return Fail(*error_);
  return {};
}

void RecordDecoder::fail(Error err) {
  if (!error_) error_ = std::move(err);
}

const Value* RecordReader::member(std::string_view key) const {
  // An empty reader has no object, and this check lets nested reads go through it without a test
  // at each level.
  if (object_ == nullptr || !decoder_->ok()) return nullptr;
  const Value* v = object_->find(key);
  if (v == nullptr || v->isNull()) return nullptr;
  return v;
}

void RecordReader::mismatch(std::string_view key, const Value& got, std::string_view want) {
  decoder_->fail(NewError(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                      DescribeForMismatch(got), type_, key, want)));
}

void RecordReader::text(std::string_view key, std::string& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->isString()) return mismatch(key, *v, "string");
  out = v->asString();
}

void RecordReader::text(std::string_view key, std::optional<std::string>& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->isString()) return mismatch(key, *v, "string");
  out = v->asString();
}

void RecordReader::boolean(std::string_view key, bool& out) {
  const Value* v = member(key);
  if (v == nullptr) return;
  if (!v->isBool()) return mismatch(key, *v, "bool");
  out = v->asBool();
}

void RecordReader::textList(std::string_view key, std::vector<std::string>& out) {
  const Array* items = list(key, "[]string");
  if (items == nullptr) return;
  // Items are gathered aside and moved in only when the whole list matched: for ["a", 1] the
  // number is reported and out keeps its old content.
  std::vector<std::string> texts;
  texts.reserve(items->size());
  for (const Value& item : *items) {
    if (item.isNull()) {
      texts.emplace_back();
    } else if (item.isString()) {
      texts.push_back(item.asString());
    } else {
      return mismatch(key, item, "string");
    }
  }
  out = std::move(texts);
}

void RecordReader::textList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  // Looked up first because the inner call returns nothing: without this, an absent or null member
  // would set out to an empty list.
  if (member(key) == nullptr) return;
  std::vector<std::string> texts;
  textList(key, texts);
  // No error was held before the inner call, since member() found a value, so one held now came
  // from this list.
  if (decoder_->ok()) out = std::move(texts);
}

const Value* RecordReader::any(std::string_view key) const { return member(key); }

RecordReader RecordReader::record(std::string_view key, std::string_view type) {
  const Value* v = member(key);
  if (v == nullptr) return RecordReader(decoder_, nullptr, type);
  return item(key, *v, type);
}

RecordReader RecordReader::item(std::string_view key, const Value& item, std::string_view type) {
  // A caller looping over items gets empty readers after the first bad one, with no further
  // message.
  if (!decoder_->ok() || item.isNull()) return RecordReader(decoder_, nullptr, type);
  if (!item.isObject()) {
    mismatch(key, item, type);
    return RecordReader(decoder_, nullptr, type);
  }
  return RecordReader(decoder_, &item.asObject(), type);
}

const Array* RecordReader::list(std::string_view key, std::string_view want) {
  const Value* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->isArray()) {
    mismatch(key, *v, want);
    return nullptr;
  }
  return &v->asArray();
}

const Object* RecordReader::map(std::string_view key, std::string_view want) {
  const Value* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->isObject()) {
    mismatch(key, *v, want);
    return nullptr;
  }
  return &v->asObject();
}

}  // namespace ozt::json
