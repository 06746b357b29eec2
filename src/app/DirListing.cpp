#include "app/DirListing.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/DirEnumeration.h"
#include "app/Format.h"
#include "app/HtmlText.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "app/StaticFile.h"
#include "app/UrlText.h"
#include "core/Errors.h"
#include "core/FileOps.h"
#include "http/Response.h"

namespace dorvale {
namespace {

// $1 the link (percent-encoded, then escaped), $2 the shown name (escaped). Percent-encoding
// leaves none of the characters that markup escapes (UrlText.cpp holds that at compile time),
// so an encoded link is its own escaped form.
constexpr CompiledFormat parentItemFormat{"<li class=\"i-back entypo\"><a href=\"$1\">..</a></li>"};
constexpr CompiledFormat dirItemFormat{"<li class=\"i-folder entypo\"><a href=\"$1\">$2</a></li>"};
constexpr CompiledFormat fileItemFormat{"<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>"};

void appendRelativePath(std::string& url, std::string_view path, std::string_view root,
                        PathNames names) {
  if (root == "/") {
    url.append(path);
    return;
  }
  std::string_view rest = path.substr(std::min(root.size(), path.size()));
  std::size_t start = url.size();
  if (!rest.starts_with('/')) {
    url.push_back('/');
  }
  url.append(rest);
  if (url.size() > start && url.back() != '/' && names == PathNames::DirectoryOrNothing) {
    url.push_back('/');
  }
}

// A name as it is shown: made valid UTF-8 (in `valid`, kept from call to call), then escaped.
void appendNameMarkup(std::string& html, std::string_view name, std::string& valid) {
  appendValidEscapedHtml(html, name, valid);
}

std::string nameMarkup(std::string_view name) {
  std::string html;
  std::string valid;
  appendNameMarkup(html, name, valid);
  return html;
}

// The enumeration of an opened directory. One that the system would not open is not shown
// as empty: that would tell the user it holds nothing, when its entries are only hidden from
// the server (a refusal the handler answers with 403) or could not be read (500).
DirEnumeration enumerationOf(OpenedPath directory, std::string_view path) {
  if (!directory.fd.valid()) {
    raise(newOSError(directory.openError != 0 ? directory.openError : ENOENT, path));
  }
  if (directory.kind != PathKind::Directory) {
    raise(newOSError(ENOTDIR, path));  // replaced by a file since the handler's test
  }
  return DirEnumeration::open(std::move(directory.fd));
}

// A listing of this many bytes at most is made whole and answered in one block, as any page;
// a larger one is counted first, then made again piece by piece as the client reads it, so
// that a client that does not read holds a piece of it, not the whole page.
constexpr std::size_t heldWholeLimit = 256 * 1024;

// The listing page of an enumerated directory, made entry by entry: the page's head, the list
// with the parent link and an item per entry, the page's tail. An index file among the entries
// ends it, without the rest of the list.
class ListingPage final : public BodySource {
 public:
  ListingPage(PageAround page, std::string parentItem, std::string_view path, std::string_view root,
              DirEnumeration enumeration)
      : m_page(std::move(page)),
        m_parentItem(std::move(parentItem)),
        m_enumeration(std::move(enumeration)),
        m_slashAfterDirectories(root != "/") {
    // Every entry path is this prefix and the entry's name: joinPath of the directory and a
    // name, without normalising the directory again for each entry.
    m_entryPath = joinPath(path, ".");
    if (!m_entryPath.ends_with('/')) {
      m_entryPath.push_back('/');
    }
    m_prefixLength = m_entryPath.size();
    // Each link is the directory's URL path and the entry's name, and percent-encoding goes
    // byte by byte: the directory's part is encoded once for all entries. Below a served "/",
    // the URL path is the path as it stands, without a slash after a directory's name.
    m_linkPrefix =
        percentEncodePath(relativePath(m_entryPath, root, PathNames::DirectoryOrNothing));
  }

  void fill(std::string& piece, std::size_t want) override {
    const std::size_t start = piece.size();
    while (piece.size() - start < want && m_part != Part::Ended) {
      switch (m_part) {
        case Part::Head:
          // The list is "<ul>\n  $1\n</ul>\n", $1 the items with a line feed between two.
          piece += m_page.before;
          piece += "<ul>\n  ";
          piece += m_parentItem;
          m_part = Part::Entries;
          break;
        case Part::Entries:
          if (!appendNextItem(piece)) {
            m_part = m_indexPath ? Part::Ended : Part::Tail;
          }
          break;
        case Part::Tail:
          piece += "\n</ul>\n";
          piece += m_page.after;
          m_part = Part::Ended;
          break;
        case Part::Ended:
          break;
      }
    }
  }

  bool ended() const { return m_part == Part::Ended; }

  // The path of the index file that ended the entries, if one did.
  const std::optional<std::string>& indexPath() const { return m_indexPath; }

  // Starts the page over, for the entries as the directory holds them now.
  void rewind() {
    m_part = Part::Head;
    m_itemsBefore = false;
    m_indexPath.reset();
    if (m_enumeration) {
      m_enumeration->rewind();
    }
  }

  // Closes the directory, before its index file is read.
  void close() { m_enumeration.reset(); }

 private:
  enum class Part : std::uint8_t { Head, Entries, Tail, Ended };

  // Appends the item of the next entry, after a line feed unless it is the first item; false
  // after the last entry, or at an index file, whose path it keeps.
  bool appendNextItem(std::string& items) {
    if (!m_enumeration) {
      return false;
    }
    std::optional<DirEnumeration::Entry> entry;
    do {
      entry = m_enumeration->next();
      if (!entry) {
        return false;
      }
    } while (entry->name == "." || entry->name == "..");
    if (entry->name == "index.html" || entry->name == "index.htm") {
      m_entryPath.resize(m_prefixLength);
      m_entryPath.append(entry->name);
      m_indexPath = m_entryPath;
      return false;
    }
    EntryKind kind = m_enumeration->kindOf(*entry);
    bool slash = m_slashAfterDirectories && kind != EntryKind::Other;
    if (m_itemsBefore || !m_parentItem.empty()) {
      items.push_back('\n');
    }
    m_itemsBefore = true;
    // $1 the link, $2 the shown name: the entry path's last component, which is the entry's
    // name (a name holds no "/"). The usual name needs neither encoding nor escaping, as one
    // look at it tells.
    std::string_view name = entry->name;
    bool plainName = isKeptInUrlPath(name);
    (kind == EntryKind::Directory ? dirItemFormat : fileItemFormat)
        .appendWith(items, [&](std::size_t argument, std::string& text) {
          if (argument == 1) {
            text += m_linkPrefix;
            if (plainName) {
              text += name;
            } else {
              appendPercentEncodedPath(text, name);
            }
            if (slash) {
              text.push_back('/');
            }
          } else if (plainName) {
            text += name;
          } else {
            appendNameMarkup(text, name, m_validName);
          }
        });
    return true;
  }

  PageAround m_page;
  std::string m_parentItem;  // the parent link's item, or nothing at the top
  std::optional<DirEnumeration> m_enumeration;
  bool m_slashAfterDirectories;
  std::string m_entryPath;
  std::size_t m_prefixLength = 0;
  std::string m_linkPrefix;
  std::string m_validName;  // kept from entry to entry
  Part m_part = Part::Head;
  bool m_itemsBefore = false;
  std::optional<std::string> m_indexPath;
};

// The index file that ended a listing, opened and read through the file operations, as the
// handler reads any other file: off the loop where the ring takes them.
Future<Reply> answerIndexFile(const Settings& settings, std::string path) {
  const int served = settings.directoryHandle->get();
  const char* below = pathBelow(path, settings.directory).data();
  FileOpen opening(served, below);
  int openResult = co_await opening;
  OpenedPath opened = describeOpenedPath(served, below, openResult);
  if (reportsNoSize(opened)) {
    Future<Reply> answer = sendUnsizedFile(settings, path, std::move(opened.fd));
    co_return co_await std::move(answer);
  }
  if (!readsIntoBuffer(opened, streamedFileSize)) {
    // A refusal, or a large file (sent with sendfile(2)).
    co_return sendStaticFile(settings, path, std::move(opened));
  }
  std::string content(opened.size, '\0');
  FileReadAndClose reading(std::move(opened.fd), std::span<char>(content));
  int count = co_await reading;
  if (count < 0) {
    raise(newOSError(-count, path));
  }
  content.resize(static_cast<std::size_t>(count));  // fewer bytes when the file shrank
  std::string_view type = mimetypeOfFile(settings.mimes, path);
  co_return Reply{200, std::move(content), {}, type, std::nullopt, std::nullopt};
}

}  // namespace

std::string relativePath(std::string_view path, std::string_view root, PathNames names) {
  std::string url;
  url.reserve(path.size() + 2);
  appendRelativePath(url, path, root, names);
  return url;
}

std::string relativeParent(std::string_view path, std::string_view root) {
  std::string parent = relativePath(parentDir(path), root, PathNames::DirectoryOrNothing);
  return parent.empty() ? std::string("/") : parent;
}

Future<Reply> sendDirContents(const Settings& settings, std::string_view path,
                              OpenedPath directory) {
  const std::string_view root = settings.directory;
  bool atTop = path == root ||
               (path.size() == root.size() + 1 && path.starts_with(root) && path.ends_with('/'));
  // `path` names a directory, and so does its parent: their URL paths need no stat.
  std::string parentItem;
  if (!atTop) {
    parentItemFormat.append(parentItem, {percentEncodePath(relativeParent(path, root))});
  }
  std::string title =
      "Index of " + nameMarkup(relativePath(path, root, PathNames::DirectoryOrNothing));

  auto page = std::make_unique<ListingPage>(h_pageAround(settings, title), std::move(parentItem),
                                            path, root, enumerationOf(std::move(directory), path));
  // The page is made a piece at a time, and the loop serves the other connections between two
  // pieces: a listing of many entries takes milliseconds to make, and twice for a large one.
  std::string content;
  content.reserve(16384);
  while (!page->ended() && content.size() <= heldWholeLimit) {
    page->fill(content, std::min(streamPieceSize, heldWholeLimit + 1 - content.size()));
    if (!page->ended()) {
      co_await yieldToReadySockets();
    }
  }
  std::size_t size = content.size();
  const bool heldWhole = page->ended();
  if (!heldWhole) {
    // Too large to hold while a client reads it: counted now, a piece at a time, and made
    // again as it goes out.
    content = std::string();
    std::string counted;
    while (!page->ended()) {
      counted.clear();
      page->fill(counted, streamPieceSize);
      size += counted.size();
      if (!page->ended()) {
        co_await yieldToReadySockets();
      }
    }
  }
  if (page->indexPath()) {
    std::string indexPath = *page->indexPath();
    page->close();
    Future<Reply> index = answerIndexFile(settings, std::move(indexPath));
    co_return co_await std::move(index);
  }
  if (heldWhole) {
    co_return Reply{200, std::move(content), {}, {}, std::nullopt, std::nullopt};
  }
  page->rewind();
  co_return Reply{200, {}, {}, {}, std::nullopt, StreamedBody{std::move(page), size}};
}

}  // namespace dorvale
