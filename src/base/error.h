// Error values: how every operation of the gate reports failure.
//
// An empty Error means success. A set Error carries a text; backend and card-reader result codes
// travel as that text ("411", "011004") and callers compare it. An Error may be set and still have
// an empty text (a backend refusal with an empty message), so "is set" is kept apart from the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  explicit Error(const char* text) : text_(text), set_(true) {}
  explicit Error(std::string_view text) : text_(text), set_(true) {}

  // True when this is a failure.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& text() const { return text_; }

  // True when this is a failure whose text is exactly `code`.
  bool Is(std::string_view code) const { return set_ && text_ == code; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.set_ == b.set_ && a.text_ == b.text_;
  }

 private:
  std::string text_;
  bool set_ = false;
};

// A value or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// The text of errno `err` as the gate's log lines word it: strerror with a lower-case first
// letter ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace base
