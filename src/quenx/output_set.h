// quenx's result files as one set: never written over the data, put in
// place together, and carrying what tells a reader that they belong together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/results_file.h"

struct OutputFiles {
    std::string text, tsv, json;
    std::optional<std::string> html = std::nullopt;  // the report page, PREFIX.html, if asked for
    // One row per trait, PREFIX.model.tsv: written by runs on a table.
    std::optional<std::string> model_tsv = std::nullopt;
};

// "" when writing PREFIX.txt, PREFIX.tsv and PREFIX.json (and PREFIX.html
// with html, PREFIX.model.tsv with model_tsv) cannot touch the data file; otherwise the one "Error: --out: "
// line naming the output that is the data file. The same file is found by
// device and inode, through any symbolic or hard links, not by name.
std::string output_replaces_data(const std::string& prefix, const std::string& data_file,
                                 bool html = false, bool model_tsv = false);

// The text as a JSON string can hold it: as it is when it is valid UTF-8,
// else with every byte outside valid UTF-8 (and every control byte and
// backslash) written as \xHH, as escape_bytes does.
std::string json_text(const std::string& text);

// What identifies one run among all others: its seed, the clock in
// nanoseconds, the process and 64 random bits, in hexadecimal.
std::string make_run_id(std::uint32_t seed);

// The JSON report with "run_id" and "files" added at its end: for "txt" and
// "tsv", "model.tsv" when there is one and "html" when there is a page, the
// "bytes" and "sha256" of the files written beside it.
std::string with_manifest(const std::string& json, const std::string& run_id,
                          const std::string& text, const std::string& tsv,
                          const std::optional<std::string>& html = std::nullopt,
                          const std::optional<std::string>& model_tsv = std::nullopt);

// The SHA-256 digest of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// "" when PREFIX.txt and PREFIX.tsv (and PREFIX.model.tsv and PREFIX.html,
// when the manifest lists them) are the files that PREFIX.json's manifest names, else a line
// saying which is not.
std::string check_output_set(const std::string& prefix);

// The calls that tests put failing or signalling ones in place of; a null
// pointer means the system's own.
using RenameCall = int (*)(int from_folder, const char* from, int to_folder, const char* to);
struct OutputCalls {
    WriteCall write = nullptr;
    RenameCall rename = nullptr;  // the renames into place (not those that undo them)
    // false takes the way of a file system without unnamed files.
    bool unnamed_file = true;
};

// Writes PREFIX.txt, PREFIX.tsv, PREFIX.model.tsv (when files.model_tsv holds
// one), PREFIX.html (when files.html holds a page) and PREFIX.json as a set. Each is written whole and synced as a file
// without a name in the prefix's folder (or, on a file system without those,
// in the temporary folder below); then, with every signal that can be held
// held, they are linked into a fresh folder .quenx-XXXXXX beside the
// targets, the old files are linked there too, and they are renamed into
// place in that order, PREFIX.json last. Only one
// writer at a time renames in a folder (a lock on the folder), so
// concurrent runs with one prefix leave one run's set. If a rename fails,
// those done are undone from the links of the old files. The temporary
// folder is removed on every path. A target that is a folder is refused
// before anything is written. Returns "" or the one "Error: " line naming
// the file.
std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               const OutputCalls& calls = {});
std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               WriteCall write_call);
