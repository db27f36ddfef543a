/*
 * Builds immutable error nodes of three kinds (plain text, text with one cause, several errors
 * joined) and searches the trees they form. A wrapping node gets its full message up front, while
 * a joined node puts its text together on each call. Copied handles share their node, so identity
 * survives wrapping and Is can find a sentinel deep inside. Quoting escapes control characters and
 * broken UTF-8 so that they stay visible in messages.
 */
#include "platform/error.h"

#include <cstdint>

#include "platform/utf8.h"

namespace ozt {

// Out of line because Error is still incomplete where the header defines this class.
std::vector<Error> ErrorNode::causes() const { return {}; }
bool ErrorNode::matches(const ErrorNode&) const { return false; }

namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> parts) : parts_(std::move(parts)) {}
  std::string text() const override {
    std::string out;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) out += '\n';
      out += parts_[i].text();
    }
    return out;
  }
  std::vector<Error> causes() const override { return parts_; }

 private:
  std::vector<Error> parts_;
};

}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<TextNode>(std::move(text))); }

Error WrapText(std::string text, Error cause) {
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return WrapText(fmt::format("{}: {}", prefix, cause.text()), cause);
}

Error Join(std::vector<Error> parts) {
  if (parts.size() == 1) return parts.front();
  return Error(std::make_shared<JoinNode>(std::move(parts)));
}

bool Is(const Error& err, const Error& target) {
  // Only the node of err is asked whether it matches, not the target's, so matching need not be
  // symmetric.
  if (err.same(target) || err.node().matches(target.node())) return true;
  for (const Error& cause : err.causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace {

bool isPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = utf8::DecodeRune(p + i, p + text.size(), rune);
    // Zero means no valid rune starts here. One byte is escaped and decoding resumes at the next,
    // so a stray 0xff gives \xff and the text after it stays intact.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintableRune(rune)) {
          // Copies the original n bytes, so nothing has to be encoded again.
          out.append(text.substr(i, n));
        } else if (rune < 0x80) {
          out += fmt::format("\\x{:02x}", rune);
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", rune);
        } else {
          out += fmt::format("\\U{:08x}", rune);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace ozt
