#pragma once

// Column values of a statement builder: column name to value, kept in name
// order so that the statement text is the same for the same columns.
//
// A statement has a few dozen columns at most, so they are kept in one
// vector: one allocation for the whole set where a tree took one per column,
// and a copy of the set (a statement tried again) is one more. The entries
// stay where they were added, and each names the entry that follows it in
// name order, so that adding a column moves no other; a search walks the
// columns in name order, which for a few dozen costs no more than a binary
// search.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/name_order.h"
#include "db/value.h"

namespace db {

class SBValues {
 private:
  using Column = std::pair<std::string, Value>;
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    Entry(std::string_view name, Value&& v, uint32_t after)
        : column(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::move(v))),
          next(after) {}
    Column column;
    uint32_t next;  // the entry of the next name, kNone for the last
  };

 public:
  SBValues() = default;
  SBValues(const SBValues&) = default;
  // A set moved from is left empty, its links with it.
  SBValues(SBValues&& o) noexcept : m_(std::move(o.m_)), first_(o.first_), last_(o.last_) { o.Unlink(); }
  SBValues& operator=(const SBValues&) = default;
  SBValues& operator=(SBValues&& o) noexcept {
    if (this != &o) {
      m_ = std::move(o.m_);
      first_ = o.first_;
      last_ = o.last_;
      o.Unlink();
    }
    return *this;
  }
  // The room of the columns is kept by the thread for the next set made
  // there (see Spare).
  ~SBValues() { Spare::Give(m_); }
  // A column given twice keeps its first value.
  SBValues(std::initializer_list<std::pair<const std::string, Value>> init) {
    m_.reserve(init.size());
    for (const auto& [column, v] : init) {
      const Place p = place(column);
      if (p.found == kNone) insert(p.before, column, Value(v));
    }
  }

  // Sets the column's value, replacing an earlier one.
  void Add(std::string_view column, Value v) {
    const Place p = place(column);
    if (p.found != kNone) {
      m_[p.found].column.second = std::move(v);
      return;
    }
    if (m_.capacity() == 0) {
      Spare::Take(m_);
      if (m_.capacity() == 0) m_.reserve(kRoom);
    }
    insert(p.before, column, std::move(v));
  }
  void Del(std::string_view column) {
    const Place p = place(column);
    if (p.found == kNone) return;
    link(p.before) = m_[p.found].next;
    if (last_ == p.found) last_ = p.before;
    m_.erase(m_.begin() + p.found);
    // The entries after the removed one moved down by one place.
    if (first_ != kNone && first_ > p.found) --first_;
    if (last_ != kNone && last_ > p.found) --last_;
    for (Entry& e : m_) {
      if (e.next != kNone && e.next > p.found) --e.next;
    }
  }
  bool IsExist(std::string_view column) const { return place(column).found != kNone; }
  // The value, or null when absent.
  Value Get(std::string_view column) const {
    const uint32_t i = place(column).found;
    return i == kNone ? Value() : m_[i].column.second;
  }
  // The getters convert nothing: each gives the value only when it is held as
  // exactly that type (the platform integer being 64 bits wide here).
  std::string GetString(std::string_view column) const { return get<std::string>(column); }
  int64_t GetInt(std::string_view column) const { return get<int64_t>(column); }
  uint64_t GetUint(std::string_view column) const { return get<uint64_t>(column); }
  int64_t GetInt64(std::string_view column) const { return get<int64_t>(column); }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }

  // The columns in name order, each a pair of name and value.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Column;
    using difference_type = std::ptrdiff_t;
    using pointer = const Column*;
    using reference = const Column&;

    const_iterator() = default;
    reference operator*() const { return (*m_)[i_].column; }
    pointer operator->() const { return &(*m_)[i_].column; }
    const_iterator& operator++() {
      i_ = (*m_)[i_].next;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class SBValues;
    const_iterator(const std::vector<Entry>* m, uint32_t i) : m_(m), i_(i) {}
    const std::vector<Entry>* m_ = nullptr;
    uint32_t i_ = kNone;
  };
  const_iterator begin() const { return const_iterator(&m_, first_); }
  const_iterator end() const { return const_iterator(&m_, kNone); }

 private:
  // Room taken at the first column: what the service's statements use.
  static constexpr size_t kRoom = 16;

  // The room of one set of columns kept by each thread, so that the set
  // made for each message (its room is well over a kilobyte, which also
  // costs the allocator a consolidation of its small free chunks) takes no
  // allocation for it. Only the room is kept: the columns are destroyed
  // when it is given back.
  class Spare {
   public:
    static void Give(std::vector<Entry>& m) {
      if (m.capacity() == 0 || m.capacity() > kKeptRoom || State::gone) return;
      State& s = Kept();
      if (s.room.capacity() != 0) return;  // one kept; the others are freed
      m.clear();
      s.room.swap(m);
    }
    static void Take(std::vector<Entry>& m) {
      if (State::gone) return;
      m.swap(Kept().room);
    }

   private:
    static constexpr size_t kKeptRoom = 4 * kRoom;  // a larger room is not kept
    struct State {
      ~State() { gone = true; }
      std::vector<Entry> room;
      // Set when the thread's state is destroyed at its exit: a set
      // destroyed later on that thread frees its room itself. Trivially
      // destructible, so it can be read then.
      static inline thread_local bool gone = false;
    };
    static State& Kept() {
      thread_local State s;
      return s;
    }
  };

  // Where a name is or would go: its entry (kNone when absent) and the entry
  // of the greatest smaller name (kNone when there is none).
  struct Place {
    uint32_t found = kNone;
    uint32_t before = kNone;
  };
  Place place(std::string_view column) const {
    Place p;
    // The handlers add their columns in name order: a name past the greatest
    // is placed with one comparison instead of a walk over all of them.
    if (last_ != kNone && CompareNames(m_[last_].column.first, column) < 0) {
      p.before = last_;
      return p;
    }
    for (uint32_t i = first_; i != kNone; i = m_[i].next) {
      const int c = CompareNames(m_[i].column.first, column);
      if (c >= 0) {
        if (c == 0) p.found = i;
        break;
      }
      p.before = i;
    }
    return p;
  }
  // The link that names the entry after `before` (the first when kNone).
  uint32_t& link(uint32_t before) { return before == kNone ? first_ : m_[before].next; }
  void insert(uint32_t before, std::string_view column, Value&& v) {
    const auto at = static_cast<uint32_t>(m_.size());
    m_.emplace_back(column, std::move(v), link(before));
    link(before) = at;
    if (m_[at].next == kNone) last_ = at;
  }
  void Unlink() {
    m_.clear();
    first_ = kNone;
    last_ = kNone;
  }

  template <class T>
  T get(std::string_view column) const {
    const uint32_t i = place(column).found;
    if (i == kNone) return T{};
    const T* p = m_[i].column.second.If<T>();
    return p ? *p : T{};
  }

  std::vector<Entry> m_;  // in the order the columns were added
  uint32_t first_ = kNone;  // the entry of the least name
  uint32_t last_ = kNone;   // the entry of the greatest name
};

}  // namespace db
