#include "http/HttpHeaders.h"

#include <algorithm>
#include <unordered_map>

#include "core/AsciiText.h"
#include "core/BlockPool.h"

namespace dorvale {
namespace {

// Whether `stored` (already lower-cased) is `name` in some letter case.
bool sameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (stored[i] != toLowerAscii(name[i])) {
      return false;
    }
  }
  return true;
}

// Beyond this many names a lookup goes through the index instead of the linear search.
constexpr std::size_t indexThreshold = 24;
// clear() keeps storage for a table of ordinary size, and gives back whatever one request grew
// beyond it: at most this many entries, no long name buffers, no long lists of values.
constexpr std::size_t keptEntries = 32;
constexpr std::size_t keptNameCapacity = 64;
constexpr std::size_t keptValuesCapacity = 16;
// Slots of the set of counted names kept by clear(); more names than half of it grow it.
constexpr std::size_t keptCountedSlots = 64;

// Spreads the case-blind hash over all 64 bits, so that the low bits that pick a slot differ
// for names that differ only near their end. Never 0, which marks an empty slot.
std::uint64_t countedHash(std::string_view name) {
  std::uint64_t hash = CaseBlindHash{}(name);
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return hash == 0 ? 1 : hash;
}

}  // namespace

// Every connection makes a table and drops it at its end: the table, its entries and its set of
// counted names come from the thread's pool, so that a short connection asks the heap for them
// only when it holds more than an ordinary request's.
struct HttpHeaders::Table {
  // entries[0, used) are the table; the rest are spare entries kept for their storage.
  std::vector<Entry, PoolAllocator<Entry>> entries;
  std::size_t used = 0;
  // Lower-cased name to position in entries, found in any spelling; filled only once used
  // passes indexThreshold.
  std::unordered_map<std::string, std::size_t, CaseBlindHash, CaseBlindEqual> index;
  // Hashes of the names only counted, open addressing with linear probing, 0 for an empty
  // slot; at most half full. A collision undercounts by one, which matters little: the
  // refusal of too many names is there to bound what a head makes the server hold, and the
  // head's bytes are bounded anyway, whatever its names' hashes.
  std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> counted;
  std::size_t countedUsed = 0;

  void count(std::uint64_t hash) {
    if (2 * (countedUsed + 1) > counted.size()) {
      grow();
    }
    std::size_t mask = counted.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      if (counted[slot] == hash) {
        return;
      }
      if (counted[slot] == 0) {
        counted[slot] = hash;
        ++countedUsed;
        return;
      }
    }
  }

  void grow() {
    decltype(counted) old(std::max(keptCountedSlots, 2 * counted.size()), 0);
    old.swap(counted);
    std::size_t mask = counted.size() - 1;
    for (std::uint64_t hash : old) {
      if (hash == 0) {
        continue;
      }
      std::size_t slot = hash & mask;
      while (counted[slot] != 0) {
        slot = (slot + 1) & mask;
      }
      counted[slot] = hash;
    }
  }

  Entry* find(std::string_view name) {
    if (!index.empty()) {
      auto found = index.find(name);
      return found == index.end() ? nullptr : &entries[found->second];
    }
    for (std::size_t i = 0; i < used; ++i) {
      if (sameName(entries[i].name, name)) {
        return &entries[i];
      }
    }
    return nullptr;
  }

  Entry& insert(std::string_view name) {
    if (used == entries.size()) {
      entries.emplace_back();
    }
    Entry& entry = entries[used];
    entry.name.resize(name.size());
    char* stored = entry.name.data();  // one pointer, so the loop need not reload it
    for (std::size_t i = 0; i < name.size(); ++i) {
      stored[i] = toLowerAscii(name[i]);
    }
    entry.values.clear();
    ++used;
    if (!index.empty()) {
      index.emplace(entry.name, used - 1);
    } else if (used > indexThreshold) {
      for (std::size_t i = 0; i < used; ++i) {
        index.emplace(entries[i].name, i);
      }
    }
    return entry;
  }
};

HttpHeaders::HttpHeaders() : m_table(std::allocate_shared<Table>(PoolAllocator<Table>())) {}

HttpHeaders::HttpHeaders(std::initializer_list<HeaderPair> pairs) : HttpHeaders() {
  for (const HeaderPair& pair : pairs) {
    add(pair.name, pair.value);
  }
}

HttpHeaders::Entry& HttpHeaders::entryFor(std::string_view name) {
  if (Entry* entry = m_table->find(name)) {
    return *entry;
  }
  return m_table->insert(name);
}

void HttpHeaders::set(std::string_view name, HeaderValues values) {
  entryFor(name).values = std::move(values);
}

HeaderValues& HttpHeaders::reset(std::string_view name) {
  HeaderValues& values = entryFor(name).values;
  values.clear();
  return values;
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  entryFor(name).values.emplace_back(value);
}

void HttpHeaders::countName(std::string_view name) {
  m_table->count(countedHash(name));
}

bool HttpHeaders::hasKey(std::string_view name) const {
  return m_table->find(name) != nullptr;
}

const HeaderValues* HttpHeaders::find(std::string_view name) const {
  const Entry* entry = m_table->find(name);
  return entry != nullptr ? &entry->values : nullptr;
}

std::size_t HttpHeaders::size() const {
  return m_table->used + m_table->countedUsed;
}

void HttpHeaders::clear() {
  Table& table = *m_table;
  if (table.entries.capacity() > keptEntries) {
    // resize alone keeps the capacity: 10,000 names would leave some 600 KB with the table.
    table.entries.resize(std::min(table.entries.size(), keptEntries));
    table.entries.shrink_to_fit();
  }
  for (Entry& entry : table.entries) {
    if (entry.values.capacity() > keptValuesCapacity) {
      entry.values = HeaderValues();
    } else {
      entry.values.clear();
    }
    if (entry.name.capacity() > keptNameCapacity) {
      // Not `= std::string()`: libstdc++ keeps the target's buffer for a short source.
      std::string().swap(entry.name);
    }
  }
  table.used = 0;
  if (table.countedUsed != 0) {
    if (table.counted.size() > keptCountedSlots) {
      table.counted = decltype(table.counted)();
    } else {
      std::fill(table.counted.begin(), table.counted.end(), 0);
    }
    table.countedUsed = 0;
  }
  if (table.index.empty()) {
    return;  // never built: an ordinary request's table stops here
  }
  // clear() would keep the bucket array that thousands of names asked for.
  table.index = decltype(table.index)();
}

const HttpHeaders::Entry* HttpHeaders::begin() const {
  return m_table->entries.data();
}

const HttpHeaders::Entry* HttpHeaders::end() const {
  return m_table->entries.data() + m_table->used;
}

HttpHeaders newHttpHeaders() {
  return HttpHeaders();
}

HttpHeaders newHttpHeaders(std::initializer_list<HeaderPair> pairs) {
  return HttpHeaders(pairs);
}

bool contains(const HeaderValues& values, std::string_view value) {
  for (const std::string& candidate : values) {
    if (equalsIgnoreCase(candidate, value)) {
      return true;
    }
  }
  return false;
}

}  // namespace dorvale
