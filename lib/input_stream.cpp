#include "input_stream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lib_svmlight_format.h"
#include "vesk_platform.h"

namespace {

// Bytes taken from the source, and handed out decoded, per read.
constexpr std::size_t chunk_size = std::size_t{256} << 10;
constexpr std::size_t first_line_capacity = 4096;
constexpr std::size_t signature_length = 8;

struct signature {
  const char* name;
  std::string_view magic;
  const char* hint;  // for plain data that begin with it
};
using namespace std::string_view_literals;
// The first bytes of every file of these formats.
constexpr std::array<signature, 7> signatures = {{
    {"gzip", "\x1f\x8b"sv, "the file holds gzip data; give it a name ending in .gz"},
    {"xz", "\xfd\x37\x7a\x58\x5a\x00"sv, "the file holds xz data; give it a name ending in .xz"},
    {"bzip2", "BZh"sv, "the file holds bzip2 data; give it a name ending in .bz2"},
    {"zstd", "\x28\xb5\x2f\xfd"sv, "the file holds zstd data, a format not read here; decompress it first"},
    {"zip", "PK\x03\x04"sv, "the file is a zip archive, a format not read here; extract it first"},
    {"lz4", "\x04\x22\x4d\x18"sv, "the file holds lz4 data, a format not read here; decompress it first"},
    {"compress", "\x1f\x9d"sv, "the file holds compress (.Z) data, a format not read here; decompress it first"},
}};

std::string_view magic_of(input_format format) {
  switch (format) {
    case input_format::gzip: return signatures[0].magic;
    case input_format::xz: return signatures[1].magic;
    case input_format::bzip2: return signatures[2].magic;
    case input_format::plain: break;
  }
  return {};
}

// The decoders allocate through the build's allocator, like every other buffer of the library.
voidpf zlib_alloc(voidpf /*opaque*/, uInt items, uInt size) { return vesk_platform::calloc(items, size); }
void zlib_free(voidpf /*opaque*/, voidpf block) { vesk_platform::free(block); }
void* lzma_alloc(void* /*opaque*/, std::size_t count, std::size_t size) { return vesk_platform::calloc(count, size); }
void lzma_free(void* /*opaque*/, void* block) { vesk_platform::free(block); }
void* bzip2_alloc(void* /*opaque*/, int count, int size) {
  return vesk_platform::calloc(static_cast<std::size_t>(count), static_cast<std::size_t>(size));
}
void bzip2_free(void* /*opaque*/, void* block) { vesk_platform::free(block); }
const lzma_allocator lzma_platform_allocator = {lzma_alloc, lzma_free, nullptr};

// What one call of a decoder did.
struct decode_result {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;  // the compressed stream's end mark has been passed
  input_stream::fault fault = input_stream::fault::none;
};

// A decoded block of an input that cannot be read twice, kept for the next pass.
struct kept_block {
  char* bytes;
  std::size_t length;
};

}  // namespace

struct input_stream_state {
  int fd;          // of the file, or standard input's
  int read_errno;  // of the failed read
  bool owns_fd;    // false for standard input
  bool regular;    // seekable: restart reads it again from `start`
  bool keep;
  off_t start;
  input_format format;

  z_stream gz;
  lzma_stream xz;
  bz_stream bz;
  bool decoder_ready;
  bool stream_ended;  // the last compressed stream passed its end mark; more input must begin a new one
  bool source_ended;  // the file has no more bytes

  char raw[chunk_size];  // compressed bytes raw[raw_pos .. raw_len) not yet decoded
  std::size_t raw_len;
  std::size_t raw_pos;
  char decoded[chunk_size];
  const char* window;  // the bytes being cut into lines: window[window_pos .. window_len)
  std::size_t window_len;
  std::size_t window_pos;

  unsigned char head[signature_length];  // the first bytes of the file
  std::size_t head_len;
  bool head_read_apart;  // opened past the first bytes: head was read from them once, at the opening
  bool signature_checked;

  kept_block* kept;  // kept_count blocks, room for kept_capacity
  std::size_t kept_count;
  std::size_t kept_capacity;
  bool replaying;
  std::size_t replay_next;
};

namespace {

using fault = input_stream::fault;

// ---- Decoders -----------------------------------------------------------------------------------

fault start_decoder(input_stream_state& s) {
  switch (s.format) {
    case input_format::gzip:
      s.gz = z_stream{};
      s.gz.zalloc = zlib_alloc;
      s.gz.zfree = zlib_free;
      // 16 + the largest window: gzip members only, neither zlib nor raw deflate data.
      if (inflateInit2(&s.gz, 16 + MAX_WBITS) != Z_OK) return fault::no_memory;
      break;
    case input_format::xz:
      s.xz = LZMA_STREAM_INIT;
      s.xz.allocator = &lzma_platform_allocator;
      // Concatenated streams (and their padding) are one input, as xz itself reads them.
      if (lzma_stream_decoder(&s.xz, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return fault::no_memory;
      break;
    case input_format::bzip2:
      s.bz = bz_stream{};
      s.bz.bzalloc = bzip2_alloc;
      s.bz.bzfree = bzip2_free;
      if (BZ2_bzDecompressInit(&s.bz, 0, 0) != BZ_OK) return fault::no_memory;
      break;
    case input_format::plain: return fault::none;
  }
  s.decoder_ready = true;
  return fault::none;
}

void end_decoder(input_stream_state& s) {
  if (!s.decoder_ready) return;
  switch (s.format) {
    case input_format::gzip: inflateEnd(&s.gz); break;
    case input_format::xz: lzma_end(&s.xz); break;
    case input_format::bzip2: BZ2_bzDecompressEnd(&s.bz); break;
    case input_format::plain: break;
  }
  s.decoder_ready = false;
}

// Another gzip member or bzip2 stream after the end of one: the tools that write these formats
// append them so, and read them back as one input.
fault start_next_stream(input_stream_state& s) {
  s.stream_ended = false;
  if (s.format == input_format::gzip) return inflateReset(&s.gz) == Z_OK ? fault::none : fault::corrupt;
  end_decoder(s);
  return start_decoder(s);
}

decode_result decode_gzip(z_stream& z, std::span<char> in, std::span<char> out) {
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_NO_FLUSH);
  decode_result r{in.size() - z.avail_in, out.size() - z.avail_out, rc == Z_STREAM_END, fault::none};
  if (rc == Z_MEM_ERROR) r.fault = fault::no_memory;
  else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) r.fault = fault::corrupt;
  return r;  // Z_BUF_ERROR: no progress possible, which the caller tells from the counts
}

decode_result decode_xz(lzma_stream& x, std::span<char> in, std::span<char> out, bool last_input) {
  x.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  x.avail_in = in.size();
  x.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  x.avail_out = out.size();
  const lzma_ret rc = lzma_code(&x, last_input ? LZMA_FINISH : LZMA_RUN);
  decode_result r{in.size() - x.avail_in, out.size() - x.avail_out, rc == LZMA_STREAM_END, fault::none};
  if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR) r.fault = fault::no_memory;
  else if (rc == LZMA_BUF_ERROR) r.fault = fault::truncated;
  else if (rc != LZMA_OK && rc != LZMA_STREAM_END) r.fault = fault::corrupt;
  return r;
}

decode_result decode_bzip2(bz_stream& b, std::span<char> in, std::span<char> out) {
  // bzip2 counts in unsigned int; a chunk is far below that.
  b.next_in = in.data();
  b.avail_in = static_cast<unsigned>(in.size());
  b.next_out = out.data();
  b.avail_out = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzDecompress(&b);
  decode_result r{in.size() - b.avail_in, out.size() - b.avail_out, rc == BZ_STREAM_END, fault::none};
  if (rc == BZ_MEM_ERROR) r.fault = fault::no_memory;
  else if (rc != BZ_OK && rc != BZ_STREAM_END) r.fault = fault::corrupt;
  return r;
}

decode_result decode(input_stream_state& s, std::span<char> in, std::span<char> out) {
  switch (s.format) {
    case input_format::gzip: return decode_gzip(s.gz, in, out);
    case input_format::xz: return decode_xz(s.xz, in, out, s.source_ended);
    case input_format::bzip2: return decode_bzip2(s.bz, in, out);
    case input_format::plain: break;
  }
  return {};
}

// ---- Reading the source -------------------------------------------------------------------------

// Reads what the source holds now: at least one byte, or none at its end. read(2) rather than fread,
// which waits for a whole buffer: a line typed or piped in is handed out as soon as it is whole.
fault read_source(input_stream_state& s, char* into, std::size_t room, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(s.fd, into, room);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      s.source_ended = n == 0;
      break;
    }
    if (errno != EINTR) {
      s.read_errno = errno;
      return fault::read_error;
    }
  }
  if (s.head_read_apart) return fault::none;
  const std::size_t to_head = std::min(got, signature_length - s.head_len);
  std::memcpy(s.head + s.head_len, into, to_head);
  s.head_len += to_head;
  return fault::none;
}

// The first bytes of a compressed file must be its format's signature: a shorter file that begins
// like one has been cut, anything else is not in the format at all. Reads on (into raw) until there
// are enough bytes to tell.
fault check_signature(input_stream_state& s) {
  const std::string_view magic = magic_of(s.format);
  while (s.head_len < magic.size() && !s.source_ended) {
    std::size_t got = 0;
    if (const fault f = read_source(s, s.raw + s.raw_len, chunk_size - s.raw_len, got); f != fault::none) return f;
    s.raw_len += got;
  }
  s.signature_checked = true;
  const std::string_view head(reinterpret_cast<const char*>(s.head), std::min(s.head_len, magic.size()));
  if (head == magic) return fault::none;
  return head.size() < magic.size() && !head.empty() && magic.starts_with(head) ? fault::truncated : fault::not_format;
}

// Decodes the next bytes into s.decoded; `produced` is 0 at the end of the input.
fault fill_decoded(input_stream_state& s, std::size_t& produced) {
  produced = 0;
  if (!s.signature_checked) {
    if (const fault f = check_signature(s); f != fault::none) return f;
  }
  while (produced == 0) {
    if (s.raw_pos == s.raw_len && !s.source_ended) {
      s.raw_pos = 0;
      if (const fault f = read_source(s, s.raw, chunk_size, s.raw_len); f != fault::none) return f;
    }
    const bool input_left = s.raw_pos < s.raw_len;
    if (s.stream_ended) {
      if (!input_left) return fault::none;
      if (const fault f = start_next_stream(s); f != fault::none) return f;
    }
    const decode_result r = decode(s, {s.raw + s.raw_pos, s.raw_len - s.raw_pos}, {s.decoded, chunk_size});
    if (r.fault != fault::none) return r.fault;
    s.raw_pos += r.consumed;
    produced = r.produced;
    s.stream_ended = r.ended;
    // With every byte of the file given, a decoder that moves no more has lost its stream's end.
    if (!r.ended && r.produced == 0 && r.consumed == 0 && !input_left && s.source_ended) return fault::truncated;
  }
  return fault::none;
}

// Appends to the kept copy, in blocks of chunk_size bytes whatever the size of each read.
bool keep_bytes(input_stream_state& s, const char* bytes, std::size_t length) {
  while (length > 0) {
    if (s.kept_count == 0 || s.kept[s.kept_count - 1].length == chunk_size) {
      if (s.kept_count == s.kept_capacity) {
        const std::size_t capacity = std::max<std::size_t>(16, 2 * s.kept_capacity);
        auto* grown = vesk_platform::calloc_array<kept_block>(capacity);
        if (grown == nullptr) return false;
        std::copy_n(s.kept, s.kept_count, grown);
        vesk_platform::free(s.kept);
        s.kept = grown;
        s.kept_capacity = capacity;
      }
      char* block = vesk_platform::calloc_array<char>(chunk_size);
      if (block == nullptr) return false;
      s.kept[s.kept_count++] = {block, 0};
    }
    kept_block& last = s.kept[s.kept_count - 1];
    const std::size_t take = std::min(length, chunk_size - last.length);
    std::memcpy(last.bytes + last.length, bytes, take);
    last.length += take;
    bytes += take;
    length -= take;
  }
  return true;
}

// Points the window at the next bytes of the input (window_len 0 at its end).
fault fill_window(input_stream_state& s) {
  s.window_pos = 0;
  s.window_len = 0;
  if (s.replaying) {
    if (s.replay_next < s.kept_count) {
      s.window = s.kept[s.replay_next].bytes;
      s.window_len = s.kept[s.replay_next++].length;
      return fault::none;
    }
    s.replaying = false;  // all that was kept has been given again: go on with the source
  }
  s.window = s.decoded;
  std::size_t got = 0;
  const fault f = s.format == input_format::plain ? (s.source_ended ? fault::none : read_source(s, s.decoded, chunk_size, got))
                                                  : fill_decoded(s, got);
  if (f != fault::none) return f;
  if (got > 0 && s.keep && !s.regular && !keep_bytes(s, s.decoded, got)) return fault::no_memory;
  s.window_len = got;
  return fault::none;
}

void release_state(input_stream_state& s) {
  end_decoder(s);
  if (s.owns_fd && s.fd >= 0) ::close(s.fd);
  for (std::size_t i = 0; i < s.kept_count; ++i) vesk_platform::free(s.kept[i].bytes);
  vesk_platform::free(s.kept);
}

bool ends_with(std::string_view text, std::string_view ending) {
  return text.size() > ending.size() && text.substr(text.size() - ending.size()) == ending;
}

}  // namespace

input_format input_format_of(const char* path) {
  const std::string_view name(path);
  if (ends_with(name, ".gz")) return input_format::gzip;
  if (ends_with(name, ".xz")) return input_format::xz;
  if (ends_with(name, ".bz2")) return input_format::bzip2;
  return input_format::plain;
}

bool input_stream::fail(fault f, int system_error) {
  fault_ = f;
  errno_ = system_error;
  return false;
}

bool input_stream::open(const char* path, bool keep) {
  close();
  fault_ = fault::none;
  state_ = vesk_platform::calloc_array<input_stream_state>(1);
  if (state_ == nullptr) return fail(fault::no_memory);
  input_stream_state& s = *state_;
  const bool standard_input = std::string_view(path) == "-";
  s.format = standard_input ? input_format::plain : input_format_of(path);
  format_ = s.format;
  s.keep = keep;
  s.owns_fd = !standard_input;
  s.fd = standard_input ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) {
    const int open_errno = errno;
    close();
    return fail(fault::cannot_open, open_errno);
  }
  struct stat info {};
  s.regular = fstat(s.fd, &info) == 0 && S_ISREG(info.st_mode);
  // Standard input redirected from a file may not start at the file's beginning.
  s.start = s.regular ? ::lseek(s.fd, 0, SEEK_CUR) : 0;
  if (s.regular && s.start < 0) s.regular = false;
  if (const fault f = start_decoder(s); f != fault::none) {
    close();
    return fail(f);
  }
  return true;
}

bool input_stream::open_at(const char* path, long long offset) {
  if (std::string_view(path) == "-" || input_format_of(path) != input_format::plain) return fail(fault::cannot_reread);
  if (!open(path)) return false;
  input_stream_state& s = *state_;
  if (!s.regular) {
    close();
    return fail(fault::cannot_reread);
  }
  const ssize_t head = ::pread(s.fd, s.head, signature_length, 0);
  s.start = static_cast<off_t>(offset);
  if (head < 0 || ::lseek(s.fd, s.start, SEEK_SET) != s.start) {
    const int seek_errno = errno;
    close();
    return fail(fault::read_error, seek_errno);
  }
  s.head_len = static_cast<std::size_t>(head);
  s.head_read_apart = true;
  return true;
}

bool input_stream::append_to_line(const char* bytes, std::size_t count) {
  if (length_ + count + 1 > capacity_) {  // room for the terminating NUL too
    std::size_t capacity = std::max(capacity_, first_line_capacity);
    while (capacity < length_ + count + 1) capacity *= 2;
    char* grown = vesk_platform::calloc_array<char>(capacity);
    if (grown == nullptr) return fail(fault::no_memory);
    if (length_ > 0) std::memcpy(grown, line_, length_);
    vesk_platform::free(line_);
    line_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(line_ + length_, bytes, count);
  length_ += count;
  line_[length_] = '\0';
  return true;
}

input_stream::status input_stream::next_line() {
  length_ = 0;
  if (state_ == nullptr || fault_ != fault::none) return status::failed;
  input_stream_state& s = *state_;
  for (;;) {
    if (s.window_pos == s.window_len) {
      if (const fault f = fill_window(s); f != fault::none) {
        fail(f, s.read_errno);
        return status::failed;
      }
      if (s.window_len == 0) return length_ > 0 ? status::line : status::end;
    }
    const char* from = s.window + s.window_pos;
    const std::size_t available = s.window_len - s.window_pos;
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', available));
    const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - from) + 1 : available;
    if (!append_to_line(from, take)) return status::failed;
    s.window_pos += take;
    if (newline != nullptr) return status::line;
  }
}

bool input_stream::rest_is_intact() {
  if (state_ == nullptr || fault_ != fault::none) return fault_ == fault::none;
  if (format_ == input_format::plain) return true;
  input_stream_state& s = *state_;
  do {
    if (const fault f = fill_window(s); f != fault::none) return fail(f, s.read_errno);
  } while (s.window_len > 0);
  return true;
}

bool input_stream::can_restart() const { return state_ != nullptr && (state_->regular || state_->keep); }

bool input_stream::restart() {
  if (!can_restart()) return fail(fault::cannot_reread);
  input_stream_state& s = *state_;
  fault_ = fault::none;
  s.window_pos = s.window_len = 0;
  if (!s.regular) {
    s.replaying = true;
    s.replay_next = 0;
    return true;
  }
  if (::lseek(s.fd, s.start, SEEK_SET) != s.start) return fail(fault::read_error, errno);
  s.raw_pos = s.raw_len = 0;
  s.source_ended = s.stream_ended = false;
  if (!s.head_read_apart) s.head_len = 0;
  s.signature_checked = false;
  end_decoder(s);
  if (const fault f = start_decoder(s); f != fault::none) return fail(f);
  return true;
}

const char* input_stream::error_text() const {
  switch (fault_) {
    case fault::none: return "no error";
    case fault::cannot_open:
    case fault::read_error: return std::strerror(errno_);
    case fault::no_memory: return "not enough memory";
    case fault::cannot_reread: return "the input cannot be read a second time";
    case fault::not_format: break;
    case fault::corrupt: break;
    case fault::truncated: break;
  }
  static constexpr std::array<std::array<const char*, 3>, 3> texts = {{
      {"not gzip data", "corrupt gzip data", "truncated gzip data (the file ends before the data do)"},
      {"not xz data", "corrupt xz data", "truncated xz data (the file ends before the data do)"},
      {"not bzip2 data", "corrupt bzip2 data", "truncated bzip2 data (the file ends before the data do)"},
  }};
  const std::size_t row = format_ == input_format::gzip ? 0 : format_ == input_format::xz ? 1 : 2;
  const std::size_t column = fault_ == fault::not_format ? 0 : fault_ == fault::corrupt ? 1 : 2;
  return texts[row][column];
}

namespace {
// The known signature that plain data begin with, or null.
const signature* plain_data_signature(const input_stream_state* state) {
  if (state == nullptr || state->format != input_format::plain) return nullptr;
  const std::string_view head(reinterpret_cast<const char*>(state->head), state->head_len);
  for (const signature& known : signatures)
    if (head.starts_with(known.magic)) return &known;
  return nullptr;
}
}  // namespace

const char* input_stream::compressed_signature() const {
  const signature* found = plain_data_signature(state_);
  return found != nullptr ? found->name : nullptr;
}

const char* input_stream::compressed_hint() const {
  const signature* found = plain_data_signature(state_);
  return found != nullptr ? found->hint : nullptr;
}

void input_stream::close() {
  if (state_ != nullptr) release_state(*state_);
  vesk_platform::free(state_);
  vesk_platform::free(line_);
  state_ = nullptr;
  line_ = nullptr;
  capacity_ = length_ = 0;
}

bool feature_buffers::fit(std::size_t length) {
  const std::size_t needed = svmlight_format_feature_capacity(length);
  if (needed <= capacity_) return true;
  // Doubling keeps the number of reallocations small on files whose lines grow.
  const std::size_t capacity = std::max(needed, 2 * capacity_);
  release();
  feat_idx_ = vesk_platform::calloc_array<std::int32_t>(capacity);
  feat_val_ = vesk_platform::calloc_array<double>(capacity);
  if (feat_idx_ == nullptr || feat_val_ == nullptr) {
    release();
    return false;
  }
  capacity_ = capacity;
  return true;
}

void feature_buffers::release() {
  vesk_platform::free(feat_idx_);
  vesk_platform::free(feat_val_);
  feat_idx_ = nullptr;
  feat_val_ = nullptr;
  capacity_ = 0;
}
