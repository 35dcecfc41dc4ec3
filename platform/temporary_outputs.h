// Output files being written live under a hidden temporary name beside
// their final name and appear under the final name only when complete. A
// process-wide list of the temporary names lets a hard exit (a second
// Ctrl-C) remove them without leaving cut files behind.
#pragma once

#include <functional>
#include <string>

namespace kelvaro {

// The name for the n-th attempt at publishing an output: 0 is the planned
// name, 1, 2, ... the next free names of the caller's naming rule.
using TOutputNameRule = std::function<std::string(int attempt)>;

// Creates a new, empty file beside `finalName` under a hidden name that no
// other file has (".<name>.<random>.part", created exclusively) and lists
// it for RemoveTemporaryOutputsNow. The file stays locked (flock) while it
// is listed, so that no other run takes it for a stale one. The first
// temporary of the process in a folder removes that folder's stale ones
// first (RemoveStaleTemporaryOutputs). Returns the name, or empty text with
// `errorCode` set to a negative errno value.
std::string CreateTemporaryOutput(const std::string &finalName, int &errorCode);

// Moves a complete temporary file to the first name of `rule` under which
// nothing exists, never replacing an existing file, and unlists it. Returns
// the name written, or empty text with `errorCode` set (the temporary file
// is then left for DiscardTemporaryOutput).
std::string PublishTemporaryOutput(const std::string &temporaryName, const TOutputNameRule &rule,
                                   int &errorCode);

// Moves a complete temporary file to `name`, replacing the older file under
// that name in one step (a reader sees the old file or the new one, never
// a cut one), and unlists it. Returns `name`, or empty text with
// `errorCode` set (the temporary file is then left for
// DiscardTemporaryOutput).
std::string PublishTemporaryOutputReplacing(const std::string &temporaryName, const std::string &name,
                                            int &errorCode);

// Deletes and unlists a temporary file; empty names are ignored. False when
// the file is still there (a folder that became read-only): it is unlisted
// all the same, and left where it is.
bool DiscardTemporaryOutput(const std::string &temporaryName);

// Removes the temporaries of this naming in `folder` that no live process
// holds and that were last written more than `minimumAgeSeconds` ago: what
// a killed run left behind. Returns how many it removed.
int RemoveStaleTemporaryOutputs(const std::string &folder, int minimumAgeSeconds = 5);

// Unlinks every listed temporary file. Async-signal-safe: only reads the
// preallocated list and calls unlink.
void RemoveTemporaryOutputsNow() noexcept;

}  // namespace kelvaro
