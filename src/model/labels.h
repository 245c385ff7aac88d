// An event's labels: text keys to text values, visited in ascending byte
// order of the keys, as a std::map<std::string, std::string> would be.
//
// Every line fills a few labels (a firewall line a dozen) and the encoders
// look some of them up, so the labels live in one array (in the order they
// were added) with an index array in key order, instead of a tree of
// separately allocated nodes. Clearing keeps both arrays and the room of the
// texts, so an event that is reused (see ReleaseEvent) fills its labels by
// copying bytes.
//
//   model::LabelMap labels;
//   labels.Put("zone", "dmz");            // insert or replace
//   labels["rule"] = "42";                // same, map style
//   if (auto it = labels.find("zone"); it != labels.end()) use(it->second);
//   for (const auto& [key, value] : labels) ...
//
// Keys must not be changed through an iterator: the order is the array's.
// Unlike a map's, iterators and references to values do not survive an
// insertion or an erase.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::model {

class LabelMap {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = size_t;

  // Visits the labels in key order through the index of their slots.
  template <bool kConst>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = LabelMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const value_type&, value_type&>;
    using pointer = std::conditional_t<kConst, const value_type*, value_type*>;

    Iter() = default;
    Iter(pointer slots, const uint32_t* at) : slots_(slots), at_(at) {}
    // A map's iterator converts to its const_iterator.
    template <bool kOther, typename = std::enable_if_t<kConst && !kOther>>
    Iter(const Iter<kOther>& o) : slots_(o.slots_), at_(o.at_) {}  // NOLINT: as the map's

    reference operator*() const { return slots_[*at_]; }
    pointer operator->() const { return slots_ + *at_; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++at_;
      return old;
    }
    Iter& operator--() {
      --at_;
      return *this;
    }
    Iter operator--(int) {
      Iter old = *this;
      --at_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class LabelMap;
    template <bool>
    friend class Iter;
    pointer slots_ = nullptr;
    const uint32_t* at_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  LabelMap() = default;
  // As the map's constructors: of two equal keys the first one counts.
  LabelMap(std::initializer_list<value_type> items) { insertAll(items.begin(), items.end()); }
  LabelMap(const std::map<std::string, std::string>& m) {  // NOLINT: converts like a map copy
    insertAll(m.begin(), m.end());
  }
  LabelMap(const LabelMap& o) { insertAll(o.begin(), o.end()); }
  LabelMap(LabelMap&& o) noexcept
      : slots_(std::move(o.slots_)), order_(std::move(o.order_)), size_(o.size_) {
    o.slots_.clear();
    o.order_.clear();
    o.size_ = 0;
  }
  LabelMap& operator=(const LabelMap& o) {
    if (this != &o) {
      clear();
      insertAll(o.begin(), o.end());
    }
    return *this;
  }
  LabelMap& operator=(LabelMap&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      order_ = std::move(o.order_);
      size_ = o.size_;
      o.slots_.clear();
      o.order_.clear();
      o.size_ = 0;
    }
    return *this;
  }
  LabelMap& operator=(std::initializer_list<value_type> items) {
    clear();
    insertAll(items.begin(), items.end());
    return *this;
  }

  iterator begin() { return {slots_.data(), order_.data()}; }
  iterator end() { return {slots_.data(), order_.data() + size_}; }
  const_iterator begin() const { return {slots_.data(), order_.data()}; }
  const_iterator end() const { return {slots_.data(), order_.data() + size_}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  iterator find(std::string_view key) {
    const size_t at = lowerBound(key);
    return at < size_ && slots_[order_[at]].first == key ? iterator(slots_.data(), &order_[at])
                                                         : end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<LabelMap*>(this)->find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range for a missing key, as the map does.
  const std::string& at(std::string_view key) const;
  std::string& at(std::string_view key) {
    return const_cast<std::string&>(static_cast<const LabelMap*>(this)->at(key));
  }

  // The value of key, inserted empty when missing.
  std::string& operator[](std::string_view key);

  // labels[key] = value. The value may be a view of another label's text.
  void Put(std::string_view key, std::string_view value);
  void insert_or_assign(std::string_view key, std::string_view value) { Put(key, value); }

  size_t erase(std::string_view key);

  // Empties the labels, keeping the slots and the room of their texts up
  // to keep_room bytes each (a larger text is freed).
  void clear(size_t keep_room = kDefaultKeptRoom) noexcept;
  // Frees the spare slots beyond the first max_slots.
  void trimSpare(size_t max_slots);

  friend bool operator==(const LabelMap& a, const LabelMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const LabelMap& a, const std::map<std::string, std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const value_type& x, const auto& y) {
                        return x.first == y.first && x.second == y.second;
                      });
  }

 private:
  static constexpr size_t kDefaultKeptRoom = 4096;

  // The place in order_ of the first label whose key is not below key.
  size_t lowerBound(std::string_view key) const {
    // Most events carry a handful of labels: a scan from the front beats
    // halving until there are more.
    if (size_ <= 8) {
      size_t i = 0;
      while (i < size_ && std::string_view(slots_[order_[i]].first) < key) ++i;
      return i;
    }
    size_t lo = 0, n = size_;
    while (n > 0) {
      const size_t half = n / 2;
      if (std::string_view(slots_[order_[lo + half]].first) < key) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  // A new label at place at of the key order; returns its slot.
  value_type& insertAt(size_t at, std::string_view key, std::string_view value);
  template <typename It>
  void insertAll(It first, It last) {
    for (; first != last; ++first) {
      if (!contains(first->first)) Put(first->first, first->second);
    }
  }

  // slots_[0, size_) hold the labels in the order they were added; the
  // rest are spares whose texts are empty but keep their room. order_ holds
  // the live slots' indexes in ascending key order. An insertion moves
  // indexes, never texts.
  std::vector<value_type> slots_;
  std::vector<uint32_t> order_;
  size_t size_ = 0;
};

}  // namespace quillmarsh::model
