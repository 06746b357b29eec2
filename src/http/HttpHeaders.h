#pragma once

// The header table: request headers as the reader stores them, and the headers a handler adds
// to an answer. Every name is stored lower-cased (ASCII letters only) and found in any letter
// case, each with an ordered list of values.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AsciiText.h"

namespace dorvale {

using HeaderValues = std::vector<std::string>;

struct HeaderPair {
  std::string_view name;
  std::string_view value;
};

// A handle on a shared table: copies of a HttpHeaders refer to the same table, so a change
// made through one copy is seen through every other.
//
// The table is a flat vector searched in order, which beats a hash map for the dozen headers
// of a normal request; past a few dozen names an index keeps lookups constant time, so a
// request with thousands of names costs no quadratic work. Lookups never allocate.
class HttpHeaders {
 public:
  struct Entry {
    std::string name;  // lower-cased
    HeaderValues values;
  };

  HttpHeaders();

  // A table filled from `pairs` in their order; a name seen again appends its value.
  explicit HttpHeaders(std::initializer_list<HeaderPair> pairs);

  // Replaces the whole list stored under `name`; an empty list is stored too.
  void set(std::string_view name, HeaderValues values);

  // The list stored under `name`, emptied (and created when missing) for the caller to fill:
  // set without a list of its own, so that a table reused from request to request keeps the
  // lists' storage. The reference stays valid until the table is next changed.
  HeaderValues& reset(std::string_view name);

  // Appends `value` to the list of `name`, which is created when missing.
  void add(std::string_view name, std::string_view value);

  // Counts `name` among the distinct names without storing it: for the names of a request
  // whose values nothing reads, which a peer can send by the thousand. Such a name is not
  // found, not iterated, and costs eight bytes or so. Two names whose 64-bit hashes agree
  // count once; `name` must not be one stored with its values.
  void countName(std::string_view name);

  bool hasKey(std::string_view name) const;

  // The list stored under `name` without a copy, or nullptr. The pointer stays valid until the
  // table is next changed.
  const HeaderValues* find(std::string_view name) const;

  // The number of distinct names, those only counted included.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Removes every name. The table keeps the storage of an ordinary request's headers for the
  // next one, and gives back what more names or longer lists made it grow.
  void clear();

  // Iteration over the entries, in the order in which their names were first stored.
  const Entry* begin() const;
  const Entry* end() const;

 private:
  struct Table;
  Entry& entryFor(std::string_view name);

  std::shared_ptr<Table> m_table;
};

HttpHeaders newHttpHeaders();
HttpHeaders newHttpHeaders(std::initializer_list<HeaderPair> pairs);

// Whether some value of `values` equals `value`, ASCII letter case ignored.
bool contains(const HeaderValues& values, std::string_view value);

}  // namespace dorvale
