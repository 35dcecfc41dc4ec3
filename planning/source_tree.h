// The sources of a run found from what the user named: files as they are,
// folders read through their whole tree for media files. Each source keeps
// the folder it lies in below the folder that was named, so that results
// can mirror the tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvaro {

struct TRunSource {
  std::string Path;
  // The source's folder relative to the named folder ("Artist/Album"), with
  // "/" between names; empty for a file named itself or at the tree's top.
  std::string RelativeFolder;
};

struct TSourceCollection {
  std::vector<TRunSource> Sources;
  // What could not be read, one line each ("<folder>: Permission denied",
  // "<link>: leads back into a folder being read"); the rest is collected.
  std::vector<std::string> Problems;
};

// True for a file worth taking from a folder (a media file, not one of this
// run's own results).
using TSourceFilter = std::function<bool(const std::string &path)>;

// In the order named; inside a folder by name, depth first. Hidden entries
// (".name") are passed over, as is `excludedFolder` (the output folder when
// it lies inside a named tree). A link to a folder is followed unless it
// leads back into a folder being read; a folder reached twice is read once.
// Anything named that is not a folder is taken as it is (its open reports
// what is wrong with it).
TSourceCollection CollectRunSources(const std::vector<std::string> &named, const TSourceFilter &wanted,
                                    const std::string &excludedFolder = {});

}  // namespace kelvaro
