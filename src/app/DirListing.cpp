#include "app/DirListing.h"

#include <algorithm>
#include <optional>

#include "app/DirEnumeration.h"
#include "app/Format.h"
#include "app/HtmlText.h"
#include "app/Pages.h"
#include "app/Paths.h"
#include "app/StaticFile.h"
#include "app/UrlText.h"

namespace dorvale {
namespace {

// $1 the link (percent-encoded, then escaped), $2 the shown name (escaped).
constexpr std::string_view parentItemFormat =
    "<li class=\"i-back entypo\"><a href=\"$1\">..</a></li>";
constexpr std::string_view dirItemFormat =
    "<li class=\"i-folder entypo\"><a href=\"$1\">$2</a></li>";
constexpr std::string_view fileItemFormat =
    "<li class=\"i-file entypo\"><a href=\"$1\">$2</a></li>";
// $1 the items, a line feed between two.
constexpr std::string_view listFormat = "<ul>\n  $1\n</ul>\n";

enum class PathNames { File, DirectoryOrNothing };

std::string relativePathOf(std::string_view path, std::string_view root, PathNames names) {
  if (root == "/") {
    return std::string(path);
  }
  std::string_view rest = path.substr(std::min(root.size(), path.size()));
  std::string url;
  url.reserve(rest.size() + 2);
  if (!rest.starts_with('/')) {
    url.push_back('/');
  }
  url.append(rest);
  if (!url.ends_with('/') && names == PathNames::DirectoryOrNothing) {
    url.push_back('/');
  }
  return url;
}

// A link as it stands in an href: percent-encoded, so that it asks for the very bytes of the
// name, then escaped (which finds nothing left to escape, but keeps the markup safe whatever
// the encoding lets through).
std::string linkMarkup(std::string_view urlPath) {
  return escapeHtml(percentEncodePath(urlPath));
}

std::string nameMarkup(std::string_view name) {
  std::string markup;
  markup.reserve(name.size());
  appendEscapedHtml(markup, toValidUtf8(name));
  return markup;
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

  while (std::optional<DirEnumeration::Entry> entry = enumeration->next()) {
    if (entry->name == "." || entry->name == "..") {
      continue;
    }
    entryPath.resize(prefixLength);
    entryPath.append(entry->name);
    if (entry->name == "index.html" || entry->name == "index.htm") {
      listing.indexPath = std::move(entryPath);
      return listing;
    }
    EntryKind kind = enumeration->kindOf(*entry);
    PathNames names = kind == EntryKind::Other ? PathNames::File : PathNames::DirectoryOrNothing;
    std::string link = linkMarkup(relativePathOf(entryPath, root, names));
    if (!listing.items.empty()) {
      listing.items.push_back('\n');
    }
    appendFormat(listing.items, kind == EntryKind::Directory ? dirItemFormat : fileItemFormat,
                 {link, nameMarkup(extractFilename(entryPath))});
  }
  return listing;
}

}  // namespace

std::string relativePath(std::string_view path, std::string_view root) {
  return relativePathOf(path, root,
                        fileExists(path) ? PathNames::File : PathNames::DirectoryOrNothing);
}

std::string relativeParent(std::string_view path, std::string_view root) {
  std::string parent = relativePath(parentDir(path), root);
  return parent.empty() ? std::string("/") : parent;
}

Reply sendDirContents(const Settings& settings, std::string_view path) {
  return sendDirContents(settings, path, openPath(path).fd);
}

Reply sendDirContents(const Settings& settings, std::string_view path, OwnedFd directory) {
  const std::string_view root = settings.directory;
  std::string items;
  items.reserve(16384);
  bool atTop = path == root ||
               (path.size() == root.size() + 1 && path.starts_with(root) && path.ends_with('/'));
  // `path` names a directory, and so does its parent: their URL paths need no stat.
  if (!atTop) {
    std::string parent = relativePathOf(parentDir(path), root, PathNames::DirectoryOrNothing);
    appendFormat(items, parentItemFormat, {linkMarkup(parent.empty() ? "/" : parent)});
  }
  std::string title =
      "Index of " + nameMarkup(relativePathOf(path, root, PathNames::DirectoryOrNothing));

  Listing listing =
      listEntries(path, root, std::move(items), DirEnumeration::open(std::move(directory)));
  if (listing.indexPath) {
    return sendStaticFile(settings, *listing.indexPath);
  }
  std::string body = fillFormat(listFormat, {listing.items});
  return Reply{200, h_page(settings, body, title), newHttpHeaders(), std::nullopt};
}

}  // namespace dorvale
