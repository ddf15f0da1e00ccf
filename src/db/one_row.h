#pragma once

// One result row as column name to text, and a result as a list of rows.
//
// A row is one buffer: for each column, in name order, the lengths of its
// name and of its text followed by the name and the text. A row costs one
// allocation however many columns it has (a tree took one per column and
// one per long name or text), and a lookup walks a few dozen columns at most.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/convert.h"

namespace db {

class OneRow {
  static constexpr size_t kHead = 2 * sizeof(uint64_t);  // a column's two lengths

 public:
  // True when the query returned the column, also when its value was NULL.
  bool Exist(std::string_view column) const { return Find(column, nullptr); }
  // The text; empty when NULL or absent.
  std::string Get(std::string_view column) const { return std::string(Text(column)); }
  // The same without a copy: valid while the row lives unchanged.
  std::string_view Text(std::string_view column) const {
    std::string_view text;
    Find(column, &text);
    return text;
  }
  // The base-10 value; 0 when absent or not a number.
  int64_t GetInt(std::string_view column) const { return utils::Atoi(Text(column)); }
  int64_t GetInt64(std::string_view column) const { return utils::Atoi64(Text(column)); }
  // Sets the column's text, replacing an earlier one.
  void Set(std::string_view column, std::string_view text);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The columns as a map, copied.
  std::map<std::string, std::string, std::less<>> map() const;

  // The columns in name order, each a pair of name and text.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<std::string_view, std::string_view>;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type column;
      const value_type* operator->() const { return &column; }
    };

    const_iterator() = default;
    value_type operator*() const { return Read(at_).column; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      at_ = Read(at_).end;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    friend class OneRow;
    explicit const_iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };
  const_iterator begin() const { return const_iterator(buf_.data()); }
  const_iterator end() const { return const_iterator(buf_.data() + buf_.size()); }

  // A row built in one piece, as the handle builds the rows of a result: the
  // bytes of its columns summed (RecordSize) and reserved, then one Append
  // per column in increasing name order, no name twice (Set for any other).
  static size_t RecordSize(std::string_view column, std::string_view text) {
    return kHead + column.size() + text.size();
  }
  void Reserve(size_t bytes) { buf_.reserve(bytes); }
  void Append(std::string_view column, std::string_view text);

 private:
  // One column's place in the buffer: its name and text, and where the next
  // column starts.
  struct Record {
    std::pair<std::string_view, std::string_view> column;
    const char* end;
  };
  static Record Read(const char* at);
  // Whether the column is there, and its text into *text (when not null).
  bool Find(std::string_view column, std::string_view* text) const;

  std::string buf_;
  size_t size_ = 0;
};

using Results = std::vector<OneRow>;

}  // namespace db
