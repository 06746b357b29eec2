#include "http/HttpHeaders.h"

#include <algorithm>
#include <unordered_map>

#include "core/AsciiText.h"
#include "core/Errors.h"

namespace dorvale {
namespace {

// The normalised form of text[i], computed in place so that a lookup needs no copy.
constexpr char normalisedChar(std::string_view text, std::size_t i, HeaderCase mode) {
  if (mode == HeaderCase::Lower) {
    return toLowerAscii(text[i]);
  }
  return i == 0 || text[i - 1] == '-' ? toUpperAscii(text[i]) : toLowerAscii(text[i]);
}

// Whether `stored` (already normalised) is the normalised form of `name`.
bool sameName(std::string_view stored, std::string_view name, HeaderCase mode) {
  if (stored.size() != name.size()) {
    return false;
  }
  if (mode == HeaderCase::Lower) {
    // The common case gets a loop of its own: no position rule, nothing but ASCII folding.
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (stored[i] != toLowerAscii(name[i])) {
        return false;
      }
    }
    return true;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (stored[i] != normalisedChar(name, i, mode)) {
      return false;
    }
  }
  return true;
}

// Hash and equality over normalised names, so the index takes any spelling of a name.
// Normalising is idempotent, so a stored key hashes as its spellings do.
struct NameHash {
  using is_transparent = void;
  HeaderCase mode = HeaderCase::Lower;
  std::size_t operator()(std::string_view name) const noexcept {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < name.size(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(normalisedChar(name, i, mode))) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
  }
};

struct NameEqual {
  using is_transparent = void;
  HeaderCase mode = HeaderCase::Lower;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (normalisedChar(a, i, mode) != normalisedChar(b, i, mode)) {
        return false;
      }
    }
    return true;
  }
};

// Beyond this many names a lookup goes through the index instead of the linear search.
constexpr std::size_t indexThreshold = 24;
// clear() keeps storage for a table of ordinary size, and gives back whatever one request grew
// beyond it: at most this many entries, no long name buffers, no long lists of values.
constexpr std::size_t keptEntries = 32;
constexpr std::size_t keptNameCapacity = 64;
constexpr std::size_t keptValuesCapacity = 16;

}  // namespace

struct HttpHeaders::Table {
  explicit Table(HeaderCase mode) : mode(mode), index(0, NameHash{mode}, NameEqual{mode}) {}

  HeaderCase mode;
  // entries[0, used) are the table; the rest are spare entries kept for their storage.
  std::vector<Entry> entries;
  std::size_t used = 0;
  // Normalised name to position in entries; filled only once used passes indexThreshold.
  std::unordered_map<std::string, std::size_t, NameHash, NameEqual> index;

  Entry* find(std::string_view name) {
    if (!index.empty()) {
      auto found = index.find(name);
      return found == index.end() ? nullptr : &entries[found->second];
    }
    for (std::size_t i = 0; i < used; ++i) {
      if (sameName(entries[i].name, name, mode)) {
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
    if (mode == HeaderCase::Lower) {
      for (std::size_t i = 0; i < name.size(); ++i) {
        stored[i] = toLowerAscii(name[i]);
      }
    } else {
      for (std::size_t i = 0; i < name.size(); ++i) {
        stored[i] = normalisedChar(name, i, mode);
      }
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

HttpHeaders::HttpHeaders(HeaderCase mode) : m_table(std::make_shared<Table>(mode)) {}

HttpHeaders::HttpHeaders(std::span<const HeaderPair> pairs, HeaderCase mode) : HttpHeaders(mode) {
  for (const HeaderPair& pair : pairs) {
    add(pair.name, pair.value);
  }
}

HttpHeaders::HttpHeaders(std::initializer_list<HeaderPair> pairs, HeaderCase mode)
    : HttpHeaders(std::span<const HeaderPair>(pairs.begin(), pairs.size()), mode) {}

bool HttpHeaders::isTitleCase() const {
  return m_table->mode == HeaderCase::Title;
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

bool HttpHeaders::hasKey(std::string_view name) const {
  return m_table->find(name) != nullptr;
}

HeaderValues HttpHeaders::get(std::string_view name) const {
  if (const HeaderValues* values = find(name)) {
    return *values;
  }
  raise(KeyError("key not found: " + std::string(name)));
}

HeaderValues HttpHeaders::getOrDefault(std::string_view name,
                                       const HeaderValues& defaultValues) const {
  const HeaderValues* values = find(name);
  return values != nullptr ? *values : defaultValues;
}

const HeaderValues* HttpHeaders::find(std::string_view name) const {
  const Entry* entry = m_table->find(name);
  return entry != nullptr ? &entry->values : nullptr;
}

std::size_t HttpHeaders::size() const {
  return m_table->used;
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
  if (table.index.empty()) {
    return;  // never built: an ordinary request's table stops here
  }
  // clear() would keep the bucket array that thousands of names asked for.
  table.index = decltype(table.index)(0, NameHash{table.mode}, NameEqual{table.mode});
}

const HttpHeaders::Entry* HttpHeaders::begin() const {
  return m_table->entries.data();
}

const HttpHeaders::Entry* HttpHeaders::end() const {
  return m_table->entries.data() + m_table->used;
}

HttpHeaders newHttpHeaders(HeaderCase mode) {
  return HttpHeaders(mode);
}

HttpHeaders newHttpHeaders(std::span<const HeaderPair> pairs, HeaderCase mode) {
  return HttpHeaders(pairs, mode);
}

HttpHeaders newHttpHeaders(std::initializer_list<HeaderPair> pairs, HeaderCase mode) {
  return HttpHeaders(pairs, mode);
}

const std::string& toString(const HeaderValues& values) {
  if (values.empty()) {
    raise(IndexDefect("index 0 not in 0 .. -1"));
  }
  return values.front();
}

bool contains(const HeaderValues& values, std::string_view value) {
  for (const std::string& candidate : values) {
    if (equalsIgnoreCase(candidate, value)) {
      return true;
    }
  }
  return false;
}

std::string toTitleCase(std::string_view text) {
  std::string result(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    result[i] = normalisedChar(text, i, HeaderCase::Title);
  }
  return result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace dorvale
