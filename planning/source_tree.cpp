/*
 * Turns the named paths into a list of sources and a list of problem lines. CollectRunSources
 * takes each path that is not a folder as a source and hands each folder to one shared
 * TTreeReader. The reader goes depth first in name order, recursing into subfolders and giving
 * each source its relative folder. Because the reader is shared, its record of folders already
 * read covers every named folder, so a folder named twice or reached through a link is read once.
 */
#include "planning/source_tree.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

class TTreeReader {
 public:
  TTreeReader(const TSourceFilter &wanted, const std::string &excludedFolder, TSourceCollection &collection)
      : wanted_(wanted), collection_(collection) {
    std::error_code error;
    // An excluded folder that cannot be resolved leaves excluded_ empty, so nothing is excluded.
    if (!excludedFolder.empty()) excluded_ = fs::canonical(excludedFolder, error).string();
  }

  void ReadFolder(const fs::path &folder, const std::string &relative) {
    std::error_code error;
    const std::string canonical = fs::canonical(folder, error).string();
    if (error) {
      Problem(folder, error.message());
      return;
    }
    // Both sides are canonical paths, so the excluded folder is skipped however it is reached.
    if (!excluded_.empty() && canonical == excluded_) return;
    // open_ is the chain of folders now being read. Meeting one of them again means a link loops
    // back, and following it would recurse without end.
    if (std::find(open_.begin(), open_.end(), canonical) != open_.end()) {
      Problem(folder, "leads back into a folder being read");
      return;
    }
    if (!read_.insert(canonical).second) return;  // reached through another link

    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(folder, error);
    if (error) {
      Problem(folder, error.message());
      return;
    }
    // Every entry is read before any is handled, so a listing error reports the folder and adds
    // none of its sources.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      entries.push_back(*it);
    }
    if (error) {
      Problem(folder, error.message());
      return;
    }
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry &a, const fs::directory_entry &b) {
      return a.path().filename() < b.path().filename();
    });

    open_.push_back(canonical);
    for (const fs::directory_entry &entry : entries) {
      const std::string name = entry.path().filename().string();
      // Hidden names are skipped, files and folders alike.
      if (name.empty() || name[0] == '.') continue;
      std::error_code statusError;
      const fs::file_status status = fs::status(entry.path(), statusError);  // follows links
      if (statusError) {
        // A dangling link is no source and no problem worth a line.
        if (!fs::is_symlink(entry.symlink_status(statusError))) Problem(entry.path(), statusError.message());
        continue;
      }
      if (fs::is_directory(status)) {
        ReadFolder(entry.path(), relative.empty() ? name : relative + "/" + name);
      } else if (fs::is_regular_file(status) && wanted_(entry.path().string())) {
        collection_.Sources.push_back({entry.path().string(), relative});
      }
    }
    open_.pop_back();
  }

 private:
  void Problem(const fs::path &path, const std::string &reason) {
    collection_.Problems.push_back(path.string() + ": " + reason);
  }

  const TSourceFilter &wanted_;
  TSourceCollection &collection_;
  std::string excluded_;
  std::vector<std::string> open_;  // the folders being read, outermost first
  std::set<std::string> read_;
};

}  // namespace

TSourceCollection CollectRunSources(const std::vector<std::string> &named, const TSourceFilter &wanted,
                                    const std::string &excludedFolder) {
  TSourceCollection collection;
  TTreeReader reader(wanted, excludedFolder, collection);
  for (const std::string &path : named) {
    std::error_code error;
    if (!path.empty() && fs::is_directory(path, error)) {
      const size_t sources = collection.Sources.size(), problems = collection.Problems.size();
      reader.ReadFolder(path, {});
      // A folder that added neither a source nor a problem gets this line. A folder named a second
      // time is not read again, so it gets the line as well.
      if (collection.Sources.size() == sources && collection.Problems.size() == problems)
        collection.Problems.push_back(path + ": holds no media files");
    } else {
      // Empty paths, and anything not a folder, including a path whose check failed, become
      // sources with no relative folder.
      collection.Sources.push_back({path, {}});
    }
  }
  return collection;
}

}  // namespace kelvaro
