// The words of the instruction language: splitting a line into words, and the help text that
// most refusals end with.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

// One line of 616 characters; the backquotes belong to the text.
extern const std::string kHelpText;

// A list of words kept in one buffer: a word costs its own bytes and one offset, so a line of
// millions of one-letter words costs a small multiple of its size (a std::string each would
// cost 32 bytes a word). Words are read as copies or views; the list only shrinks at its ends.
class Words {
 public:
  Words() = default;
  Words(std::initializer_list<std::string_view> words);
  Words(const std::vector<std::string>& words);  // NOLINT: tests and callers pass lists

  void push_back(std::string_view word);
  std::size_t size() const { return ends_.size() - first_; }
  bool empty() const { return size() == 0; }
  std::string_view view(std::size_t i) const;
  std::string operator[](std::size_t i) const { return std::string(view(i)); }
  std::string front() const { return (*this)[0]; }
  std::string back() const { return (*this)[size() - 1]; }
  void pop_front() { ++first_; }
  void pop_back();
  // Keeps the words for which keep(view) holds, in order, in place.
  template <class Keep>
  void keepIf(Keep keep) {
    std::size_t textOut = first_ == 0 ? 0 : ends_[first_ - 1];
    std::size_t begin = textOut;  // where the word looked at starts, before any move
    std::size_t out = first_;
    for (std::size_t at = first_; at < ends_.size(); ++at) {
      const std::size_t end = ends_[at];
      if (keep(std::string_view(text_).substr(begin, end - begin))) {
        std::memmove(text_.data() + textOut, text_.data() + begin, end - begin);
        textOut += end - begin;
        ends_[out++] = textOut;
      }
      begin = end;
    }
    ends_.resize(out);
    text_.resize(textOut);
  }
  std::vector<std::string> strings() const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;
    const_iterator(const Words* w, std::size_t i) : w_(w), i_(i) {}
    std::string operator*() const { return (*w_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const Words* w_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // where each word ends in text_
  std::size_t first_ = 0;          // words before this one were taken off the front
};

// Words separated by spaces and tabs; a double quote toggles a quoted stretch (in which spaces
// and tabs belong to the word) and is dropped; "" yields an empty word; an unclosed quote runs
// to the end. A byte that does not start a valid character is read as U+FFFD.
Words splitWords(std::string_view text);

}  // namespace mail
