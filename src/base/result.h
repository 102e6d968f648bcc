// Errors are values: every operation that can fail returns a Result<T> (a value or a Failure)
// or a Status (nothing or a Failure). A Failure's text is a finished sentence addressed to the
// member; it is shown unchanged. Nothing throws across units.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "expected.h"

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

// A value or a Failure. Built on Expected so both share one set of accessors.
template <class T>
class [[nodiscard]] Result : public Expected<T, Failure> {
 public:
  using Expected<T, Failure>::Expected;
  Result(Status s) : Expected<T, Failure>(s.error()) {}  // NOLINT: only a failed one

  const std::string& text() const { return this->error().text; }
  Status status() const { return this->ok() ? Status() : Status(this->error()); }
};

}  // namespace mail

// Returns the failure of a Status or Result expression from the enclosing function.
#define MAIL_RETURN_IF_ERROR(expr)        \
  do {                                    \
    auto mail_status_ = (expr);           \
    if (!mail_status_) return mail_status_.error(); \
  } while (0)
