// Errors are values: every operation that can fail returns a Result<T> (a value or a Failure)
// or a Status (nothing or a Failure). A Failure's text is a finished sentence addressed to the
// member; it is shown unchanged. Nothing throws across units.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mail {

struct Failure {
  std::string text;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Failure f) : failure_(std::move(f)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const Failure& error() const { return *failure_; }
  const std::string& text() const { return failure_->text; }

 private:
  std::optional<Failure> failure_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT
  Result(Status s) : v_(std::in_place_index<1>, s.error()) {}        // NOLINT: only a failed one

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& error() const { return std::get<1>(v_); }
  const std::string& text() const { return error().text; }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace mail

// Returns the failure of a Status or Result expression from the enclosing function.
#define MAIL_RETURN_IF_ERROR(expr)        \
  do {                                    \
    auto mail_status_ = (expr);           \
    if (!mail_status_) return mail_status_.error(); \
  } while (0)
