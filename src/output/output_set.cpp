#include "output/output_set.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "data/escape.h"
#include "platform/signals_held.h"

namespace {

// ---- SHA-256 (FIPS 180-4), so that `sha256sum` can check a set by hand.

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

std::uint32_t rotate_right(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t* state, const unsigned char* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

// ---- The writing of the set.

// A descriptor closed at the end of its scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        return *this;
    }
    int get() const { return fd_; }
    // Closes now; 0 or the errno value, as a failed close can mean a failed write.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// One file of a set: its extension, and its content in memory or staged.
struct Member {
    std::string extension;
    const std::string* content = nullptr;
    StagedFile* staged = nullptr;
    // Names inside the temporary folder: the new file and the link to the old.
    std::string staged_name() const { return "new" + extension; }
    std::string kept_name() const { return "old" + extension; }
};

// The temporary folder: a fresh name beside the targets, short whatever the
// prefix (".quenx-" and six characters, within any system's name limit), and
// emptied and removed when the scope ends, on every path.
class TemporaryFolder {
public:
    TemporaryFolder(int parent, const std::vector<Member>& members)
        : parent_(parent), members_(members), kept_(members.size()) {}
    // The folder and the old files it kept are freed only when their
    // descriptors close, after the names are gone: freeing takes the file
    // system milliseconds, which would otherwise widen the time in which
    // SIGKILL leaves the folder behind.
    ~TemporaryFolder() {
        if (fd_.get() < 0) return;
        for (const Member& m : members_) {
            ::unlinkat(fd_.get(), m.staged_name().c_str(), 0);
            ::unlinkat(fd_.get(), m.kept_name().c_str(), 0);
        }
        ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // 0 or the errno value. A name that exists is never used: mkdir fails and
    // the next is tried, as mkdtemp does, but relative to the parent's
    // descriptor, so that no path longer than the prefix is ever formed.
    int create() {
        static const char letters[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            std::uint64_t random = 0;
            if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
                timespec now {};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                random = static_cast<std::uint64_t>(now.tv_nsec) ^
                         static_cast<std::uint64_t>(::getpid()) << 32 ^
                         static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL;
            }
            name_ = ".quenx-";
            for (int k = 0; k < 6; ++k, random /= 62) name_ += letters[random % 62];
            if (::mkdirat(parent_, name_.c_str(), 0700) == 0) {
                const int fd = ::openat(parent_, name_.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    fd_ = fd;
                    return 0;
                }
                error = errno;
                ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
                return error;
            }
            error = errno;
        }
        return error;
    }
    int get() const { return fd_.get(); }
    // Keeps the i-th old file, linked here, open until the folder is gone.
    void hold_kept(std::size_t i) {
        kept_[i] = ::openat(fd_.get(), members_[i].kept_name().c_str(),
                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }

private:
    int parent_;
    const std::vector<Member>& members_;
    std::string name_;
    Descriptor fd_;
    std::vector<Descriptor> kept_;
};

// The whole content, then on disk. Returns 0 or the errno value.
int write_durably(int fd, const std::string& content, WriteCall write, SyncCall sync) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return sync(fd) == 0 ? 0 : errno;
}

// Gives the unnamed file fd the name `name` in the folder `folder`.
int link_into(int fd, int folder, const char* name) {
    const std::string through_proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, through_proc.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    // Without /proc, a privileged process can still link the descriptor.
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    return error;
}

std::string read_whole(const std::string& path, bool& ok) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ok = file != nullptr;
    if (!ok) return text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    ok = std::ferror(file) == 0;
    std::fclose(file);
    return text;
}

}  // namespace

void Sha256::add(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    if (filled_ > 0) {
        const std::size_t take = std::min(bytes.size(), 64 - filled_);
        std::memcpy(block_ + filled_, bytes.data(), take);
        filled_ += take;
        i = take;
        if (filled_ < 64) return;
        compress(state_, block_);
        filled_ = 0;
    }
    for (; i + 64 <= bytes.size(); i += 64) {
        compress(state_, reinterpret_cast<const unsigned char*>(bytes.data() + i));
    }
    std::memcpy(block_, bytes.data() + i, bytes.size() - i);
    filled_ = bytes.size() - i;
}

std::string Sha256::hex() const {
    std::uint32_t state[8];
    std::memcpy(state, state_, sizeof state);
    // The rest, the 0x80 byte, zeros, and the length in bits, in one or two blocks.
    unsigned char tail[128] = {};
    std::memcpy(tail, block_, filled_);
    tail[filled_] = 0x80;
    const std::size_t tail_size = filled_ < 56 ? 64 : 128;
    const std::uint64_t bit_length = length_ * 8;
    for (int k = 0; k < 8; ++k) {
        tail[tail_size - 1 - k] = static_cast<unsigned char>(bit_length >> (8 * k));
    }
    for (std::size_t i = 0; i < tail_size; i += 64) compress(state, tail + i);
    char hex[65];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", state[i]);
    return std::string(hex, 64);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0              ? std::string("/")
                                                         : path_.substr(0, slash);
    const auto failed = [this](const char* what, int error) {
        error_ = "Error: " + escape_bytes(path_, Keep::utf8) + ": " + what + ": " +
                 std::strerror(error);
    };
    // The mode is 0666 less the umask, as for any file created plainly.
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    const int error = errno;
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL && error != ENOSYS) {
        failed("cannot create a temporary file beside it", error);
        return;
    }
    temporary_ = path_ + ".XXXXXX";
    fd_ = ::mkstemp(temporary_.data());
    if (fd_ < 0) {
        failed("cannot create a temporary file beside it", errno);
        temporary_.clear();
        return;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) failed("cannot set its permissions", errno);
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool StagedFile::flush() {
    std::size_t written = 0;
    while (written < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "Error: " + escape_bytes(path_, Keep::utf8) +
                     ": cannot write: " + std::strerror(n < 0 ? errno : EIO);
            buffer_.clear();
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
}

void StagedFile::append(std::string_view bytes) {
    if (!error_.empty() || finished_) return;
    digest_.add(bytes);
    bytes_ += bytes.size();
    buffer_ += bytes;
    if (buffer_.size() >= (1u << 20)) flush();
}

std::string StagedFile::finish(int (*sync)(int fd)) {
    if (!error_.empty() || finished_) return error_;
    if (flush() && (sync != nullptr ? sync : ::fsync)(fd_) != 0) {
        error_ = "Error: " + escape_bytes(path_, Keep::utf8) + ": cannot write: " +
                 std::strerror(errno);
    }
    finished_ = error_.empty();
    return error_;
}

std::string output_replaces_data(const std::string& prefix, const std::string& data_file,
                                 bool html, bool model_tsv) {
    struct stat data {};
    // A data file that cannot be found is the reader's to report.
    if (::stat(data_file.c_str(), &data) != 0) return "";
    std::vector<std::string> extensions = {".txt", ".tsv"};
    if (model_tsv) extensions.push_back(".model.tsv");
    if (html) extensions.push_back(".html");
    extensions.push_back(".json");
    for (const std::string& extension : extensions) {
        const std::string path = prefix + extension;
        struct stat output {};
        if (::stat(path.c_str(), &output) == 0 && output.st_dev == data.st_dev &&
            output.st_ino == data.st_ino) {
            return "Error: --out: " + escape_bytes(path, Keep::utf8) + " is the data file " +
                   escape_bytes(data_file, Keep::utf8) + "; choose another prefix";
        }
    }
    return "";
}

std::string json_text(const std::string& text) {
    return is_utf8(text) ? text : escape_bytes(text, Keep::utf8);
}

std::string make_run_id(std::uint32_t seed) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                             static_cast<unsigned long long>(now.tv_nsec);
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random = 0;
    char id[64];
    std::snprintf(id, sizeof id, "%08x-%016llx-%08x-%016llx", seed, nanoseconds,
                  static_cast<unsigned>(::getpid()), random);
    return id;
}

std::string with_manifest(const std::string& json, const std::string& run_id,
                          const std::string& text, const std::string& tsv,
                          const std::optional<std::string>& html,
                          const std::optional<std::string>& model_tsv) {
    // Ordered, so that the report keeps its own order and the manifest comes last.
    nlohmann::ordered_json root = nlohmann::ordered_json::parse(json);
    root["run_id"] = run_id;
    root["files"]["txt"] = {{"bytes", text.size()}, {"sha256", sha256_hex(text)}};
    root["files"]["tsv"] = {{"bytes", tsv.size()}, {"sha256", sha256_hex(tsv)}};
    if (model_tsv) {
        root["files"]["model.tsv"] = {{"bytes", model_tsv->size()},
                                      {"sha256", sha256_hex(*model_tsv)}};
    }
    if (html) root["files"]["html"] = {{"bytes", html->size()}, {"sha256", sha256_hex(*html)}};
    return root.dump(2) + "\n";
}

std::vector<std::string> output_extensions(bool chunk, bool report, bool table, bool keep,
                                           bool estimates) {
    std::vector<std::string> out;
    if (chunk) {
        out = {".part.json"};
        if (estimates) out.push_back(".part.estimates");
    } else {
        out = {".txt", ".tsv", ".json"};
        if (report) out.push_back(".html");
        if (table) out.push_back(".model.tsv");
    }
    if (keep) out.push_back(".permutations.tsv");
    return out;
}

std::string write_to_stdout(const std::string& text) {
    errno = 0;
    int error = std::fputs(text.c_str(), stdout) == EOF ? errno : 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && !std::ferror(stdout)) return "";
    return std::string("Error: standard output: cannot write: ") +
           std::strerror(error != 0 ? error : EIO);
}

std::string manifest_with(const std::string& json, const std::string& key, std::uint64_t bytes,
                          const std::string& sha256) {
    nlohmann::ordered_json root = nlohmann::ordered_json::parse(json);
    root["files"][key] = {{"bytes", bytes}, {"sha256", sha256}};
    return root.dump(2) + "\n";
}

namespace {

// The size and SHA-256 of a file read piece by piece; false when it cannot be read.
bool file_digest(const std::string& path, std::uint64_t& bytes, std::string& sha256) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    Sha256 digest;
    bytes = 0;
    std::vector<char> buffer(1 << 16);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        digest.add(std::string_view(buffer.data(), n));
        bytes += n;
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    sha256 = digest.hex();
    return ok;
}

// The first `most` bytes of a file (fewer when it is shorter).
std::string first_bytes(const std::string& path, std::size_t most) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string start(most, '\0');
    start.resize(std::fread(start.data(), 1, most, file));
    std::fclose(file);
    return start;
}

// Whether text is a number field, as printf writes one (nan and inf too).
bool is_number_field(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    char* end = nullptr;
    std::strtod(text.c_str() + first, &end);
    return end == text.c_str() + text.size();
}

// Whether a file is quen's results file, as the simplex and the legacy
// coding write PREFIX.txt: R squared and its p-value ("%18.4f%12.3f"), the
// mean ("%18.4f"), then allele a's line ("%6d%12.4f%12.3f") for a = 1..n and
// pair a-b's ("%3d%3d%12.4f%12.3f") for a < b, in that order. Read up to a
// size that 200 alleles' file stays below.
bool is_quen_results_file(const std::string& path) {
    const std::string text = first_bytes(path, 1 << 21);
    if (text.empty() || text.size() == (1u << 21) || text.back() != '\n') return false;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // 2 + n + n (n - 1) / 2 lines.
    long long n = 0;
    while (2 + n + n * (n - 1) / 2 < static_cast<long long>(lines.size())) ++n;
    if (n < 1 || 2 + n + n * (n - 1) / 2 != static_cast<long long>(lines.size())) return false;
    const auto fields = [](const std::string& line, std::initializer_list<std::size_t> widths) {
        std::vector<std::string> out;
        std::size_t at = 0;
        for (const std::size_t width : widths) {
            if (at + width > line.size()) return std::vector<std::string>();
            out.push_back(line.substr(at, width));
            at += width;
        }
        if (at != line.size()) return std::vector<std::string>();
        return out;
    };
    const auto numbers = [](const std::vector<std::string>& f, std::size_t from) {
        if (f.empty()) return false;
        for (std::size_t i = from; i < f.size(); ++i) {
            if (!is_number_field(f[i])) return false;
        }
        return true;
    };
    if (!numbers(fields(lines[0], {18, 12}), 0) || !numbers(fields(lines[1], {18}), 0)) return false;
    std::size_t line = 2;
    for (long long a = 1; a <= n; ++a, ++line) {
        const auto f = fields(lines[line], {6, 12, 12});
        if (!numbers(f, 1) || std::atoll(f[0].c_str()) != a) return false;
    }
    for (long long a = 1; a < n; ++a) {
        for (long long b = a + 1; b <= n; ++b, ++line) {
            const auto f = fields(lines[line], {3, 3, 12, 12});
            if (!numbers(f, 2) || std::atoll(f[0].c_str()) != a || std::atoll(f[1].c_str()) != b) {
                return false;
            }
        }
    }
    return true;
}

// A JSON report of quenx: an object that ends with its run id and manifest.
bool is_report_json(const nlohmann::json& j) {
    return j.is_object() && j.contains("run_id") && j["run_id"].is_string() &&
           j.contains("files") && j["files"].is_object();
}

// Whether the file at path, which exists, is one that quenx wrote.
bool written_by_quenx(const std::string& path, const std::string& extension,
                      const nlohmann::json& report) {
    if (extension == ".json") return is_report_json(report);
    // A part names its format among its first fields, as quenx writes it
    // (parts can be large: only their start is read).
    if (extension == ".part.json") {
        const std::string start = first_bytes(path, 1 << 20);
        return start.rfind("{\n", 0) == 0 &&
               start.find("\n \"format\": \"quenx part\",\n") != std::string::npos;
    }
    // Files that the manifest does not list (a chunk's fits, a page or a
    // table's model from a run before the last, a set whose JSON is gone)
    // are told by their own first bytes where quenx gives them any.
    const std::string start = first_bytes(path, 512);
    if (extension == ".permutations.tsv" &&
        (start.rfind("permutation\tr_squared\t", 0) == 0 ||
         start.rfind("trait\tpermutation\tr_squared\t", 0) == 0)) {
        return true;
    }
    if (extension == ".part.estimates" && start.rfind("quenx estimates\n", 0) == 0) return true;
    if (extension == ".model.tsv" && start.rfind("trait\tcrosses_used\tcrosses_dropped\t", 0) == 0) {
        return true;
    }
    if (extension == ".tsv" && (start.rfind("parameter\tkind\testimate\t", 0) == 0 ||
                                start.rfind("trait\tterm\tkind\tallele_1\t", 0) == 0)) {
        return true;
    }
    // The exact method's text starts with its own comment; the simplex's and
    // the legacy coding's is quen's results file, told by its fixed layout.
    if (extension == ".txt" && (start.rfind("# quenx ", 0) == 0 || is_quen_results_file(path))) {
        return true;
    }
    if (extension == ".html" && start.rfind("<!DOCTYPE html>\n", 0) == 0 &&
        start.find("\n<title>quenx: ") != std::string::npos) {
        return true;
    }
    const std::string key = extension.substr(1);
    if (!is_report_json(report) || !report["files"].contains(key)) return false;
    const nlohmann::json& entry = report["files"][key];
    std::uint64_t bytes = 0;
    std::string sha256;
    return entry.is_object() && file_digest(path, bytes, sha256) &&
           entry.value("sha256", "") == sha256 &&
           entry.value("bytes", std::uint64_t{0}) == bytes;
}

}  // namespace

std::string replaces_foreign_file(const std::string& prefix,
                                  const std::vector<std::string>& extensions) {
    bool read = false;
    const std::string json = read_whole(prefix + ".json", read);
    const nlohmann::json report =
        read ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
    for (const std::string& extension : extensions) {
        const std::string path = prefix + extension;
        struct stat target {};
        // Nothing there, or a folder, which the writer refuses in its turn.
        if (::stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode)) continue;
        if (written_by_quenx(path, extension, report)) continue;
        return "Error: --out: " + escape_bytes(path, Keep::utf8) +
               " exists and is not a file that quenx wrote (quenx replaces only its own "
               "outputs); choose another prefix or move the file";
    }
    return "";
}

std::string check_output_set(const std::string& prefix) {
    const std::string shown = escape_bytes(prefix, Keep::utf8);
    bool ok = false;
    const std::string json = read_whole(prefix + ".json", ok);
    if (!ok) return shown + ".json cannot be read";
    const nlohmann::json manifest = nlohmann::json::parse(json, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("files") ||
        !manifest.contains("run_id")) {
        return shown + ".json holds no manifest";
    }
    const std::string run =
        manifest["run_id"].is_string() ? manifest["run_id"].get<std::string>() : "";
    std::vector<const char*> listed = {"txt", "tsv"};
    // The model table and the page are part of the set only when the run wrote them.
    if (manifest["files"].is_object() && manifest["files"].contains("model.tsv")) {
        listed.push_back("model.tsv");
    }
    if (manifest["files"].is_object() && manifest["files"].contains("html")) {
        listed.push_back("html");
    }
    if (manifest["files"].is_object() && manifest["files"].contains("permutations.tsv")) {
        listed.push_back("permutations.tsv");
    }
    for (const char* extension : listed) {
        // Read piece by piece: every fit's file can be gigabytes.
        std::uint64_t bytes = 0;
        std::string sha256;
        ok = file_digest(prefix + "." + extension, bytes, sha256);
        const auto& entry = manifest["files"].value(extension, nlohmann::json());
        if (!ok || !entry.is_object() || entry.value("sha256", "") != sha256 ||
            entry.value("bytes", std::uint64_t{0}) != bytes) {
            return shown + "." + extension + " is not the file of run " + run + " in " + shown +
                   ".json";
        }
    }
    return "";
}

namespace {

// Gives a staged file the name `name` in the folder `folder`: the unnamed
// file through its descriptor, the named temporary by a second link.
int link_staged(const StagedFile& staged, int folder, const char* name) {
    if (staged.temporary().empty()) return link_into(staged.descriptor(), folder, name);
    return ::linkat(AT_FDCWD, staged.temporary().c_str(), folder, name, 0) == 0 ? 0 : errno;
}

// Renames every staged member of the folder `temporary` onto its target in
// `parent`. The old files are kept through links in the temporary folder,
// so that a failed rename can put back those already replaced. Returns the
// 0 when all are in place, else the failed rename's error, with `failed`
// the member it failed on.
int rename_into_place(int parent, TemporaryFolder& temporary, const std::vector<Member>& members,
                      const std::vector<std::string>& targets, RenameCall rename,
                      std::size_t& failed) {
    const std::size_t count = members.size();
    enum class Old { none, kept, unknown };
    std::vector<Old> old(count, Old::none);
    for (std::size_t i = 0; i < count; ++i) {
        if (::linkat(parent, targets[i].c_str(), temporary.get(), members[i].kept_name().c_str(),
                     0) == 0) {
            old[i] = Old::kept;
            temporary.hold_kept(i);
        } else {
            old[i] = errno == ENOENT ? Old::none : Old::unknown;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (rename(temporary.get(), members[i].staged_name().c_str(), parent, targets[i].c_str()) ==
            0) {
            continue;
        }
        const int error = errno;
        for (std::size_t done = i; done-- > 0;) {
            if (old[done] == Old::kept) {
                ::renameat(temporary.get(), members[done].kept_name().c_str(), parent,
                           targets[done].c_str());
            } else if (old[done] == Old::none) {
                ::unlinkat(parent, targets[done].c_str(), 0);
            }
        }
        failed = i;
        return error;
    }
    return 0;
}

// The set's members in the order of their renames, the last the one that
// names the others.
std::string write_set(const std::string& prefix, const std::vector<Member>& members,
                      const OutputCalls& calls) {
    const WriteCall write = calls.write != nullptr ? calls.write : ::write;
    const RenameCall rename = calls.rename != nullptr ? calls.rename : ::renameat;
    const SyncCall sync = calls.sync != nullptr ? calls.sync : ::fsync;
    const FileSizeSignalIgnored file_size_signal;

    const std::size_t slash = prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0              ? std::string("/")
                                                         : prefix.substr(0, slash);
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const std::size_t count = members.size();
    std::vector<std::string> targets;
    for (const Member& m : members) targets.push_back(base + m.extension);
    const auto failure = [&](std::size_t i, const char* what, int error) {
        return "Error: " + escape_bytes(prefix + members[i].extension, Keep::utf8) + ": " + what +
               ": " + std::strerror(error);
    };
    const char* const CANNOT_CREATE = "cannot create a temporary file beside it";

    // Every name below is relative to the folder's descriptor: the paths
    // formed are never longer than the prefix.
    Descriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return failure(0, CANNOT_CREATE, errno);

    // A target that cannot be replaced is found before anything is written.
    for (std::size_t i = 0; i < count; ++i) {
        struct stat target {};
        if (::fstatat(parent.get(), targets[i].c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(target.st_mode)) {
            return failure(i, "cannot replace it", EISDIR);
        }
    }
    // A staged file is written already: what is left of it goes to disk.
    for (const Member& m : members) {
        if (m.staged != nullptr) {
            if (const std::string error = m.staged->finish(sync); !error.empty()) return error;
        }
    }

    // Declared in this order so that the temporary folder is gone before the
    // signals are let through, and both before the lock on the folder ends.
    std::optional<SignalsHeld> held;
    TemporaryFolder temporary(parent.get(), members);
    std::vector<Descriptor> written(count);
    // The members written here, not staged.
    std::vector<std::size_t> in_memory;
    for (std::size_t i = 0; i < count; ++i) {
        if (members[i].staged == nullptr) in_memory.push_back(i);
    }
    bool unnamed = calls.unnamed_file;
    for (const std::size_t i : in_memory) {
        if (!unnamed) break;
        // The mode is 0666 less the umask, as for any file created plainly.
        written[i] = ::openat(parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (written[i].get() >= 0) continue;
        const int error = errno;
        // File systems (and kernels) without unnamed files say so in these ways.
        const bool unsupported =
            error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
        if (i == in_memory.front() && unsupported) {
            unnamed = false;
        } else {
            return failure(i, CANNOT_CREATE, error);
        }
    }
    if (!unnamed) {
        // Named files exist from here on: every signal that can be held waits.
        held.emplace();
        if (const int error = temporary.create()) return failure(0, CANNOT_CREATE, error);
        for (const std::size_t i : in_memory) {
            written[i] = ::openat(temporary.get(), members[i].staged_name().c_str(),
                                  O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (written[i].get() < 0) return failure(i, CANNOT_CREATE, errno);
        }
    }
    for (const std::size_t i : in_memory) {
        if (const int error = write_durably(written[i].get(), *members[i].content, write, sync)) {
            return failure(i, "cannot write", error);
        }
    }
    // Every file is on disk and none in place: what must come before (the
    // summary on standard output) can still fail and leave the old set.
    if (calls.before_commit) {
        if (const std::string error = calls.before_commit(); !error.empty()) return error;
    }
    if (!held) {
        // Until here nothing had a name: a process ended by any signal left nothing.
        held.emplace();
        if (const int error = temporary.create()) return failure(0, CANNOT_CREATE, error);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string staged_name = members[i].staged_name();
        const char* name = staged_name.c_str();
        int error = 0;
        if (members[i].staged != nullptr) {
            error = link_staged(*members[i].staged, temporary.get(), name);
        } else if (unnamed) {
            error = link_into(written[i].get(), temporary.get(), name);
        }
        if (error != 0) return failure(i, CANNOT_CREATE, error);
    }
    for (const std::size_t i : in_memory) {
        if (const int error = written[i].close()) return failure(i, "cannot write", error);
    }

    // One writer at a time renames in this folder, so that two runs with one
    // prefix cannot interleave their renames. A file system without locks
    // (some network ones) goes on without.
    while (::flock(parent.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    std::size_t failed = 0;
    if (const int error =
            rename_into_place(parent.get(), temporary, members, targets, rename, failed)) {
        return failure(failed, "cannot replace it", error);
    }
    return "";
}

}  // namespace

std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               const OutputCalls& calls) {
    std::string json = files.json;
    if (files.permutations != nullptr) {
        // Its size and digest are known once the last rows are written.
        if (const std::string error = files.permutations->finish(calls.sync); !error.empty()) {
            return error;
        }
        json = manifest_with(json, "permutations.tsv", files.permutations->bytes(),
                             files.permutations->sha256());
    }
    std::vector<Member> members = {{".txt", &files.text}, {".tsv", &files.tsv}};
    if (files.model_tsv) members.push_back({".model.tsv", &*files.model_tsv});
    if (files.html) members.push_back({".html", &*files.html});
    if (files.permutations != nullptr) {
        members.push_back({".permutations.tsv", nullptr, files.permutations});
    }
    members.push_back({".json", &json});
    return write_set(prefix, members, calls);
}

std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               WriteCall write_call) {
    OutputCalls calls;
    calls.write = write_call;
    return write_output_files(prefix, files, calls);
}

std::string write_part_files(const std::string& prefix, const std::string& part_json,
                             StagedFile* permutations, const OutputCalls& calls,
                             StagedFile* estimates) {
    std::vector<Member> members;
    if (permutations != nullptr) {
        members.push_back({".permutations.tsv", nullptr, permutations});
    }
    if (estimates != nullptr) members.push_back({".part.estimates", nullptr, estimates});
    members.push_back({".part.json", &part_json});
    return write_set(prefix, members, calls);
}
