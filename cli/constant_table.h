#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>

// Lookup tables built by the compiler: a command pays nothing to construct them at start or to destroy them
// at exit. Keys are kept sorted; a duplicate key does not compile.

template <typename Value, std::size_t Size>
class ConstantMap {
 public:
  using Entry = std::pair<std::string_view, Value>;

  consteval explicit ConstantMap(std::array<Entry, Size> entries) : entries_(entries) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < Size; ++i)
      if (entries_[i - 1].first == entries_[i].first) throw std::logic_error("duplicate key");
  }

  constexpr const Entry* begin() const { return entries_.data(); }
  constexpr const Entry* end() const { return entries_.data() + Size; }
  constexpr std::size_t size() const { return Size; }

  constexpr const Entry* find(std::string_view key) const {
    const auto* found = std::lower_bound(begin(), end(), key,
                                         [](const Entry& entry, std::string_view wanted) { return entry.first < wanted; });
    return found != end() && found->first == key ? found : end();
  }
  constexpr std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  constexpr const Value& at(std::string_view key) const {
    const auto* found = find(key);
    if (found == end()) throw std::out_of_range("no such key");
    return found->second;
  }

 private:
  std::array<Entry, Size> entries_;
};

template <std::size_t Size>
class ConstantSet {
 public:
  consteval explicit ConstantSet(std::array<std::string_view, Size> keys) : keys_(keys) {
    std::sort(keys_.begin(), keys_.end());
    for (std::size_t i = 1; i < Size; ++i)
      if (keys_[i - 1] == keys_[i]) throw std::logic_error("duplicate key");
  }

  constexpr const std::string_view* begin() const { return keys_.data(); }
  constexpr const std::string_view* end() const { return keys_.data() + Size; }
  constexpr std::size_t size() const { return Size; }
  constexpr std::size_t count(std::string_view key) const {
    return std::binary_search(begin(), end(), key) ? 1 : 0;
  }

 private:
  std::array<std::string_view, Size> keys_;
};

template <typename Value, std::size_t Size>
consteval auto constantMap(const std::pair<std::string_view, Value> (&entries)[Size]) {
  return ConstantMap<Value, Size>(std::to_array(entries));
}

template <std::size_t Size>
consteval auto constantSet(const std::string_view (&keys)[Size]) {
  return ConstantSet<Size>(std::to_array(keys));
}
