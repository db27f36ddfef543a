// Error values.
//
// An Error is a cheap, copyable handle to an immutable node. A node has its own text and
// may wrap a cause; the full text of a wrapping error already contains the cause's text
// (it was formatted in), while the cause stays reachable for Is and As. Shared sentinels
// are plain nodes compared by identity; typed nodes (a storage error with a kind, an engine
// error with a code) can also declare that they match a target of their own kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace ozt {

class Error;

// The immutable payload behind an Error. Subclass it for typed errors.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of this error, causes included.
  virtual std::string text() const = 0;
  // The wrapped causes: none, one, or several for a joined error.
  virtual std::vector<Error> causes() const;
  // Whether this node counts as `target` although it is another node (for example a
  // storage error of the same kind as a kind sentinel).
  virtual bool matches(const ErrorNode& target) const;
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  std::string text() const { return node_->text(); }
  const ErrorNode& node() const { return *node_; }
  std::vector<Error> causes() const { return node_->causes(); }
  // Identity: the same node, as sentinels are compared.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A failed result on its way out: `return Fail(err);` converts to any Result<T>.
struct Failure {
  Error error;
};
inline Failure Fail(Error err) { return Failure{std::move(err)}; }

// A value or an error. Our own small type rather than std::expected, because the clang that
// builds the fuzz targets cannot use libstdc++'s <expected>; it offers the same core
// operations (has_value, operator bool, *, ->, value, error, value_or).
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Failure>)
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : data_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return std::get<0>(data_); }
  const T& operator*() const& { return std::get<0>(data_); }
  T&& operator*() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &std::get<0>(data_); }
  const T* operator->() const { return &std::get<0>(data_); }
  const Error& error() const { return std::get<1>(data_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// A new error with this text and no cause.
Error NewError(std::string text);

// An error whose text is `text` (which the caller formatted to contain the cause's text)
// and whose cause is `cause`.
Error WrapText(std::string text, Error cause);

// "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);

// Several errors as one: the text is each part's text, one per line; Is and As look into
// every part. Returns the only part unchanged when there is one.
Error Join(std::vector<Error> parts);

// Whether `err` or any error it wraps is `target` or matches it.
bool Is(const Error& err, const Error& target);

// The first node of type T along the chain (depth first), or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (auto* typed = dynamic_cast<const T*>(&err.node())) return typed;
  for (const Error& cause : err.causes()) {
    if (auto* typed = As<T>(cause)) return typed;
  }
  return nullptr;
}

namespace detail {
template <typename T>
constexpr bool is_error_v = std::is_same_v<std::remove_cvref_t<T>, Error>;

inline void collectCauses(std::vector<Error>&) {}
template <typename T, typename... Rest>
void collectCauses(std::vector<Error>& out, const T& first, const Rest&... rest) {
  if constexpr (is_error_v<T>) out.push_back(first);
  collectCauses(out, rest...);
}
}  // namespace detail

// Formats a message with {fmt}; every Error argument is formatted as its text and stays
// reachable as a cause (the "%w" of the message formats).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::collectCauses(causes, args...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return NewError(std::move(text));
  if (causes.size() == 1) return WrapText(std::move(text), causes.front());
  return WrapText(std::move(text), Join(std::move(causes)));
}

// Go-style double-quoted text: the "%q" of the message formats.
std::string Quote(std::string_view text);

}  // namespace ozt

template <>
struct fmt::formatter<ozt::Error> : fmt::formatter<std::string> {
  auto format(const ozt::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.text(), ctx);
  }
};
