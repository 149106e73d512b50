// The on-disk form of the documents the service rewrites (configuration and store):
// JSON with an indent of 4, keys sorted, non-ASCII as is, invalid UTF-8 replaced by
// U+FFFD, no final line break.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qv2 {

// The document in that form. Never throws.
std::string formatDocument(const nlohmann::json& document);

// What becomes of the permission bits of a file that is replaced.
enum class ExistingMode {
    keep,       // carried over as they were
    ownerOnly,  // group and other bits dropped: the file holds hashes and keys
};

// Replaces the file at path by the document in that form. The text goes to a new file
// next to the target (through a symbolic link, next to the file it names), which is then
// renamed over it, so a failed write never leaves a truncated file behind. A new file is
// readable and writable by its owner only (0600); an existing file keeps its owner and
// group, and its permission bits as mode says; narrowing them is reported (below). False,
// and the file untouched, when anything fails; nothing else is logged. Any thread; no lock.
bool writeDocumentFile(const std::string& path, const nlohmann::json& document,
                       ExistingMode mode = ExistingMode::keep);

// Logs, once per file and process, that a write narrowed the file's mode; a write that
// came before the log took warnings is told at the next call that finds it taking them
// (every write calls it; so does the service once its log is set up).
void reportNarrowedFiles();

// Removes what writeDocumentFile left next to the file at path when its process died
// while writing: its own temporaries (same directory, its name pattern, our user) whose
// process no longer runs. Called at start, before this process writes the file.
void removeStaleTemporaries(const std::string& path);

} // namespace qv2
