#include "model/labels.h"

#include <functional>
#include <stdexcept>

#include "base/strings.h"

namespace quillmarsh::model {

namespace {

// Whether text lies in the bytes of [first, last): the short texts of the
// slots themselves, which move when the slot array grows. (Longer texts
// live on the heap and keep their place when moved.)
bool within(std::string_view text, const void* first, const void* last) {
  const char* p = text.data();
  return !text.empty() && std::greater_equal<const void*>()(p, first) &&
         std::less<const void*>()(p, last);
}

}  // namespace

const std::string& LabelMap::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("LabelMap::at: no such label");
  return it->second;
}

LabelMap::value_type& LabelMap::insertAt(size_t at, std::string_view key,
                                         std::string_view value) {
  if (size_ == slots_.size()) {
    const void* first = slots_.data();
    const void* last = slots_.data() + slots_.size();
    if (within(key, first, last) || within(value, first, last)) {
      // A view of a label's own short text, which growing would move.
      const std::string k(key), v(value);
      return insertAt(at, k, v);
    }
    slots_.emplace_back();
  }
  const auto slot = static_cast<uint32_t>(size_);
  order_.insert(order_.begin() + static_cast<ptrdiff_t>(at), slot);
  ++size_;
  // The slot was a spare, whose empty texts no caller's view can point
  // into: a plain copy, without assign's overlap checks.
  value_type& kv = slots_[slot];
  base::CopyText(kv.first, key);
  base::CopyText(kv.second, value);
  return kv;
}

std::string& LabelMap::operator[](std::string_view key) {
  const size_t at = lowerBound(key);
  if (at < size_ && slots_[order_[at]].first == key) return slots_[order_[at]].second;
  return insertAt(at, key, {}).second;
}

void LabelMap::Put(std::string_view key, std::string_view value) {
  // Labels mostly arrive in key order: a key after every other one goes to
  // the end without a search.
  if (size_ == 0 || std::string_view(slots_[order_[size_ - 1]].first) < key) {
    insertAt(size_, key, value);
    return;
  }
  const size_t at = lowerBound(key);
  if (at < size_ && slots_[order_[at]].first == key) {
    slots_[order_[at]].second.assign(value);  // assign copes with a view of itself
    return;
  }
  insertAt(at, key, value);
}

size_t LabelMap::erase(std::string_view key) {
  const size_t at = lowerBound(key);
  if (at >= size_ || slots_[order_[at]].first != key) return 0;
  const uint32_t slot = order_[at];
  order_.erase(order_.begin() + static_cast<ptrdiff_t>(at));
  --size_;
  // The last live slot takes the freed one's place, so that the live slots
  // stay the first size_; the freed texts become the last spare.
  const auto last = static_cast<uint32_t>(size_);
  if (slot != last) {
    std::swap(slots_[slot], slots_[last]);
    *std::find(order_.begin(), order_.end(), last) = slot;
  }
  slots_[last].first.clear();
  slots_[last].second.clear();
  return 1;
}

void LabelMap::clear(size_t keep_room) noexcept {
  for (size_t i = 0; i < size_; ++i) {
    for (std::string* s : {&slots_[i].first, &slots_[i].second}) {
      if (s->capacity() > keep_room) {
        std::string().swap(*s);
      } else {
        s->clear();
      }
    }
  }
  order_.clear();
  size_ = 0;
}

void LabelMap::trimSpare(size_t max_slots) {
  if (slots_.size() > max_slots && size_ <= max_slots) {
    slots_.resize(max_slots);
    if (order_.capacity() > max_slots) order_.shrink_to_fit();
  }
}

}  // namespace quillmarsh::model
