// quenx's result files as one set: never written over the data, put in
// place together, and carrying what tells a reader that they belong together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/results_file.h"

// The SHA-256 digest of bytes given piece by piece.
class Sha256 {
public:
    void add(std::string_view bytes);
    // The digest of what was added, as 64 lower-case hexadecimal digits.
    std::string hex() const;

private:
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

// A file too large to hold in memory (PREFIX.permutations.tsv), written
// piece by piece without a name in the folder of its path (or, on a file
// system without unnamed files, as a named temporary beside it, removed when
// the object goes) and counted and digested as it goes, so that it can join
// a set of outputs (write_output_files, write_part_files) and their manifest.
class StagedFile {
public:
    explicit StagedFile(std::string path);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // "" while every step has succeeded, else the "Error: <path>: ..." line.
    const std::string& error() const { return error_; }
    // Adds bytes; after a failure does nothing.
    void append(std::string_view bytes);
    // Writes what is buffered and syncs it (through sync, when given); "" or
    // the error line. Again after success does nothing.
    std::string finish(int (*sync)(int fd) = nullptr);
    std::uint64_t bytes() const { return bytes_; }
    std::string sha256() const { return digest_.hex(); }
    const std::string& path() const { return path_; }
    // For the set's writer: the descriptor, and the named temporary ("" for
    // an unnamed file).
    int descriptor() const { return fd_; }
    const std::string& temporary() const { return temporary_; }

private:
    bool flush();
    // A write past the size limit fails with EFBIG and is reported, instead
    // of ending the process.
    FileSizeSignalIgnored file_size_signal_;
    std::string path_;
    std::string temporary_;
    std::string buffer_;
    std::string error_;
    Sha256 digest_;
    std::uint64_t bytes_ = 0;
    bool finished_ = false;
    int fd_ = -1;
};

struct OutputFiles {
    std::string text, tsv, json;
    std::optional<std::string> html = std::nullopt;  // the report page, PREFIX.html, if asked for
    // One row per trait, PREFIX.model.tsv: written by runs on a table.
    std::optional<std::string> model_tsv = std::nullopt;
    // Every fit, PREFIX.permutations.tsv (--keep-permutations): finished by
    // the writer, which adds it to the JSON's manifest.
    StagedFile* permutations = nullptr;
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

// The JSON with an entry for a file of the set added to its manifest, after
// the others: {"bytes", "sha256"} under "files"/key.
std::string manifest_with(const std::string& json, const std::string& key, std::uint64_t bytes,
                          const std::string& sha256);

// quenx replaces only its own files. "" when every PREFIX + extension either
// does not exist or is a file quenx wrote: PREFIX.json a report with a
// manifest, any other listed in it with its size and checksum,
// PREFIX.part.json a part (its "format"), PREFIX.permutations.tsv and
// PREFIX.part.estimates starting with their own headers. Otherwise the one "Error: --out: " line naming the
// first that is not.
std::string replaces_foreign_file(const std::string& prefix,
                                  const std::vector<std::string>& extensions);

// The extensions of the files a run writes: PREFIX.part.json (and
// .part.estimates, for the raw test's estimates) for a chunk, else
// PREFIX.txt, .tsv, .json and .html (report), .model.tsv (table); and
// .permutations.tsv (keep).
std::vector<std::string> output_extensions(bool chunk, bool report, bool table, bool keep,
                                           bool estimates = false);

// Writes text to standard output and flushes it: "" or the one "Error:
// standard output: ..." line with the system's reason (a full disk, a closed pipe).
std::string write_to_stdout(const std::string& text);

// The calls that tests put failing or signalling ones in place of; a null
// pointer means the system's own.
using RenameCall = int (*)(int from_folder, const char* from, int to_folder, const char* to);
using SyncCall = int (*)(int fd);
struct OutputCalls {
    WriteCall write = nullptr;
    RenameCall rename = nullptr;  // the renames into place (not those that undo them)
    SyncCall sync = nullptr;      // the syncs of the files written, staged ones too
    // false takes the way of a file system without unnamed files.
    bool unnamed_file = true;
    // Called once every file is written and synced and before any is put in
    // place (standard output's summary): "" to go on, or the error line, which
    // leaves every file as it was.
    std::function<std::string()> before_commit = nullptr;
};

// Writes PREFIX.txt, PREFIX.tsv, PREFIX.model.tsv (when files.model_tsv holds
// one), PREFIX.html (when files.html holds a page), PREFIX.permutations.tsv
// (when files.permutations is given; its entry is added to the JSON's
// manifest) and PREFIX.json as a set. Each is written whole and synced as a file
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

// A chunk's files as one set in the same way: PREFIX.permutations.tsv and
// PREFIX.part.estimates (when given, finished already) and PREFIX.part.json,
// renamed last.
std::string write_part_files(const std::string& prefix, const std::string& part_json,
                             StagedFile* permutations, const OutputCalls& calls = {},
                             StagedFile* estimates = nullptr);
