#include "http/HttpHeaders.h"

#include <algorithm>
#include <array>

#include "core/AsciiText.h"
#include "core/BlockPool.h"

namespace dorvale {
namespace {

// clear() keeps storage for a table of ordinary size, and gives back whatever one request grew
// beyond it: no long name buffers, no long lists of values.
constexpr std::size_t keptNameCapacity = 64;
constexpr std::size_t keptValuesCapacity = 16;
// Slots of the set of counted names kept by clear(); more names than half of it grow it.
constexpr std::size_t keptCountedSlots = 64;
// Slots of a new set: every connection makes one for its first request's Host line, and most
// never hold more than a few names.
constexpr std::size_t firstCountedSlots = 16;
// Counted names whose slots are remembered for clear(): more than most requests carry.
constexpr std::size_t remembered = 16;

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
  struct Entry {
    std::string name;  // lower-cased
    HeaderValues values;
  };

  // entries[0, used) are the table; the rest are spare entries kept for their storage.
  std::vector<Entry, PoolAllocator<Entry>> entries;
  std::size_t used = 0;
  // Hashes of the names only counted, open addressing with linear probing, 0 for an empty
  // slot; at most half full. A collision undercounts by one, which matters little: the
  // refusal of too many names is there to bound what a head makes the server hold, and the
  // head's bytes are bounded anyway, whatever its names' hashes.
  std::vector<std::uint64_t, PoolAllocator<std::uint64_t>> counted;
  std::size_t countedUsed = 0;
  // The slots of the first names counted since the last clear(), which empties only those
  // while there are no more: a request of a few names then costs no sweep of the whole set.
  std::array<std::uint32_t, remembered> firstSlots{};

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
        if (countedUsed < firstSlots.size()) {
          firstSlots[countedUsed] = static_cast<std::uint32_t>(slot);
        }
        ++countedUsed;
        return;
      }
    }
  }

  void emptyCounted() {
    if (countedUsed <= firstSlots.size()) {
      for (std::size_t i = 0; i < countedUsed; ++i) {
        counted[firstSlots[i]] = 0;
      }
    } else if (counted.size() > keptCountedSlots) {
      counted = decltype(counted)();
    } else {
      std::fill(counted.begin(), counted.end(), 0);
    }
    countedUsed = 0;
  }

  // Moves every slot, and so the remembered ones with them.
  void grow() {
    decltype(counted) old(std::max(firstCountedSlots, 2 * counted.size()), 0);
    old.swap(counted);
    std::size_t mask = counted.size() - 1;
    std::size_t moved = 0;
    for (std::uint64_t hash : old) {
      if (hash == 0) {
        continue;
      }
      std::size_t slot = hash & mask;
      while (counted[slot] != 0) {
        slot = (slot + 1) & mask;
      }
      counted[slot] = hash;
      if (moved < firstSlots.size()) {
        firstSlots[moved] = static_cast<std::uint32_t>(slot);
      }
      ++moved;
    }
  }

  Entry* find(std::string_view name) {
    for (std::size_t i = 0; i < used; ++i) {
      if (equalsIgnoreCase(entries[i].name, name)) {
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
    return entry;
  }
};

HttpHeaders::HttpHeaders() : m_table(std::allocate_shared<Table>(PoolAllocator<Table>())) {}

HeaderValues& HttpHeaders::reset(std::string_view name) {
  Table::Entry* entry = m_table->find(name);
  HeaderValues& values = (entry != nullptr ? *entry : m_table->insert(name)).values;
  values.clear();
  return values;
}

void HttpHeaders::countName(std::string_view name) {
  m_table->count(countedHash(name));
}

bool HttpHeaders::hasKey(std::string_view name) const {
  return m_table->find(name) != nullptr;
}

const HeaderValues* HttpHeaders::find(std::string_view name) const {
  const Table::Entry* entry = m_table->find(name);
  return entry != nullptr ? &entry->values : nullptr;
}

std::size_t HttpHeaders::size() const {
  return m_table->used + m_table->countedUsed;
}

void HttpHeaders::clear() {
  Table& table = *m_table;
  for (Table::Entry& entry : table.entries) {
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
  table.emptyCounted();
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
