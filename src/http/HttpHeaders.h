#pragma once

// The header table of a request: the values of the few names the server reads, stored under
// the name lower-cased (ASCII letters only) and found in any letter case, each with an ordered
// list of values; every other name only counted.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/BlockPool.h"

namespace dorvale {

// A name's values. A connection's table makes the list when a request names a header the server
// reads (Connection: close, the most of them) and drops it with the table: from the pool, not the
// heap.
using HeaderValues = std::vector<std::string, PoolAllocator<std::string>>;

struct HeaderPair {
  std::string_view name;
  std::string_view value;
};

// A handle on a shared table: copies of a HttpHeaders refer to the same table, so a change
// made through one copy is seen through every other.
//
// The names stored are searched in order: the reader stores three at most (Connection,
// Content-Length, Expect). Lookups never allocate.
class HttpHeaders {
 public:
  HttpHeaders();

  // The list stored under `name`, emptied (and created when missing) for the caller to fill,
  // so that a table reused from request to request keeps the lists' storage. The reference
  // stays valid until the table is next changed.
  HeaderValues& reset(std::string_view name);

  // Counts `name` among the distinct names without storing it: for the names of a request
  // whose values nothing reads, which a peer can send by the thousand. Such a name is not
  // found and costs eight bytes or so. Two names whose 64-bit hashes agree count once; `name`
  // must not be one stored with its values.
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

 private:
  struct Table;

  std::shared_ptr<Table> m_table;
};

// Whether some value of `values` equals `value`, ASCII letter case ignored.
bool contains(const HeaderValues& values, std::string_view value);

}  // namespace dorvale
