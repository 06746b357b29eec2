#include "app/DirListing.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/DirEnumeration.h"
#include "app/Format.h"
#include "app/HtmlText.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "app/StaticFile.h"
#include "app/UrlText.h"
#include "core/Errors.h"

namespace dorvale {
namespace {

// $1 the link (percent-encoded, then escaped), $2 the shown name (escaped).
constexpr CompiledFormat parentItemFormat{"<li class=\"i-back entypo\"><a href=\"$1\">..</a></li>"};
constexpr CompiledFormat dirItemFormat{"<li class=\"i-folder entypo\"><a href=\"$1\">$2</a></li>"};
constexpr CompiledFormat fileItemFormat{"<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>"};
// $1 the items, a line feed between two.
constexpr std::string_view listFormat = "<ul>\n  $1\n</ul>\n";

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

// A link as it stands in an href: percent-encoded, so that it asks for the very bytes of the
// name. The encoding leaves none of the characters that markup escapes (UrlText.cpp holds
// that at compile time), so the encoded link is its own escaped form.
std::string linkMarkup(std::string_view urlPath) {
  std::string link;
  link.reserve(urlPath.size());
  appendPercentEncodedPath(link, urlPath);
  return link;
}

// A name as it is shown: made valid UTF-8 (in `valid`, kept from call to call), then escaped.
void appendNameMarkup(std::string& html, std::string_view name, std::string& valid) {
  valid.clear();
  appendValidUtf8(valid, name);
  appendEscapedHtml(html, valid);
}

std::string nameMarkup(std::string_view name) {
  std::string html;
  std::string valid;
  appendNameMarkup(html, name, valid);
  return html;
}

// Whether a directory that could not be opened with `code` is shown without entries: its
// entries may not be read, or it is gone. Any other refusal is a failure to read it.
bool listsWithoutEntries(int code) {
  return code == EACCES || code == EPERM || code == ENOENT || code == ENOTDIR;
}

// The enumeration of an opened directory; nothing where it is shown without entries.
std::optional<DirEnumeration> enumerationOf(OpenedPath directory, std::string_view path) {
  if (!directory.fd.valid()) {
    int code = directory.openError != 0 ? directory.openError : ENOENT;
    if (listsWithoutEntries(code)) {
      return std::nullopt;
    }
    // Out of descriptors, the stat that follows the refused open still says "directory":
    // an empty listing would claim that the directory holds nothing, hiding its index file.
    raise(newOSError(code, path));
  }
  if (directory.kind != PathKind::Directory) {
    return std::nullopt;  // replaced by a file since the handler's test
  }
  return DirEnumeration::open(std::move(directory.fd));
}

struct Listing {
  std::string items;                     // markup of the entries' items
  std::optional<std::string> indexPath;  // set when an index file ended the enumeration
};

// Lists the entries of `path` after `items`. The enumeration is closed on return, before the
// caller reads an index file, and when an error leaves.
Listing listEntries(std::string_view path, std::string_view root, std::string items,
                    std::optional<DirEnumeration> enumeration) {
  Listing listing{std::move(items), std::nullopt};
  if (!enumeration) {
    return listing;
  }
  // Every entry path is this prefix and the entry's name: joinPath of the directory and a
  // name, without normalising the directory again for each entry.
  std::string entryPath = joinPath(path, ".");
  if (!entryPath.ends_with('/')) {
    entryPath.push_back('/');
  }
  const std::size_t prefixLength = entryPath.size();
  // Each link is the directory's URL path and the entry's name, and percent-encoding goes
  // byte by byte: the directory's part is encoded once for all entries. Below a served "/",
  // the URL path is the path as it stands, without a slash after a directory's name.
  const std::string linkPrefix =
      linkMarkup(relativePath(entryPath, root, PathNames::DirectoryOrNothing));
  const bool slashAfterDirectories = root != "/";
  std::string validName;

  while (std::optional<DirEnumeration::Entry> entry = enumeration->next()) {
    if (entry->name == "." || entry->name == "..") {
      continue;
    }
    if (entry->name == "index.html" || entry->name == "index.htm") {
      entryPath.resize(prefixLength);
      entryPath.append(entry->name);
      listing.indexPath = std::move(entryPath);
      return listing;
    }
    EntryKind kind = enumeration->kindOf(*entry);
    bool slash = slashAfterDirectories && kind != EntryKind::Other;
    if (!listing.items.empty()) {
      listing.items.push_back('\n');
    }
    // $1 the link, $2 the shown name: the entry path's last component, which is the entry's
    // name (a name holds no "/").
    (kind == EntryKind::Directory ? dirItemFormat : fileItemFormat)
        .appendWith(listing.items, [&](std::size_t argument, std::string& text) {
          if (argument == 1) {
            text += linkPrefix;
            appendPercentEncodedPath(text, entry->name);
            if (slash) {
              text.push_back('/');
            }
          } else {
            appendNameMarkup(text, entry->name, validName);
          }
        });
  }
  return listing;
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

Reply sendDirContents(const Settings& settings, std::string_view path) {
  return sendDirContents(settings, path, openPath(std::string(path)));
}

Reply sendDirContents(const Settings& settings, std::string_view path, OpenedPath directory) {
  const std::string_view root = settings.directory;
  std::string items;
  items.reserve(16384);
  bool atTop = path == root ||
               (path.size() == root.size() + 1 && path.starts_with(root) && path.ends_with('/'));
  // `path` names a directory, and so does its parent: their URL paths need no stat.
  if (!atTop) {
    parentItemFormat.append(items, {linkMarkup(relativeParent(path, root))});
  }
  std::string title =
      "Index of " + nameMarkup(relativePath(path, root, PathNames::DirectoryOrNothing));

  Listing listing =
      listEntries(path, root, std::move(items), enumerationOf(std::move(directory), path));
  if (listing.indexPath) {
    return sendStaticFile(settings, *listing.indexPath);
  }
  std::string body = fillFormat(listFormat, {listing.items});
  return Reply{200, h_page(settings, body, title), {}, {}, std::nullopt};
}

}  // namespace dorvale
