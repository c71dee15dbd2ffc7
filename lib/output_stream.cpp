#include "output_stream.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {
constexpr std::size_t encoded_chunk = 1 << 16;
// The encoders take their input counts as 32-bit numbers: longer writes go in pieces of this size.
constexpr std::size_t largest_piece = std::size_t{1} << 30;
// The presets of the command-line tools' defaults.
constexpr int gzip_level = 6;
constexpr std::uint32_t xz_preset = 6;
constexpr int bzip2_block = 9;

constexpr const char* msg_encoder_memory = "not enough memory for the encoder";
constexpr const char* msg_encoder_failed = "the encoder failed";
}  // namespace

// The state of one compressed stream and the buffer its output goes through. Zeroed memory is the
// initial state of all three libraries' records (LZMA_STREAM_INIT is all zeros).
struct output_encoder {
  z_stream gzip;
  lzma_stream xz;
  bz_stream bzip2;
  bool started;
  unsigned char out[encoded_chunk];
};

output_stream::~output_stream() {
  if (file_ != nullptr) std::fclose(file_);
  if (const output_encoder* e = encoder_.get(); e != nullptr && e->started) {
    if (format_ == input_format::gzip) deflateEnd(&encoder_[0].gzip);
    if (format_ == input_format::xz) lzma_end(&encoder_[0].xz);
    if (format_ == input_format::bzip2) BZ2_bzCompressEnd(&encoder_[0].bzip2);
  }
}

bool output_stream::fail(const char* text, int system_error) {
  if (error_ == nullptr) {
    error_ = text;
    errno_ = system_error;
  }
  return false;
}

const char* output_stream::error_text() const {
  if (error_ == nullptr) return "";
  return errno_ != 0 ? std::strerror(errno_) : error_;
}

bool output_stream::open(const char* path) {
  format_ = input_format_of(path);
  file_ = std::fopen(path, "wb");
  if (file_ == nullptr) return fail("cannot open", errno);
  if (format_ == input_format::plain) return true;
  encoder_.reset(vesk_platform::calloc_array<output_encoder>(1));
  if (!encoder_) return fail(msg_encoder_memory, 0);
  output_encoder& e = encoder_[0];
  switch (format_) {
    case input_format::gzip:
      // Window bits 16 + 15: the gzip wrapper that gunzip and the reader expect.
      e.started = deflateInit2(&e.gzip, gzip_level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      break;
    case input_format::xz: e.started = lzma_easy_encoder(&e.xz, xz_preset, LZMA_CHECK_CRC64) == LZMA_OK; break;
    case input_format::bzip2: e.started = BZ2_bzCompressInit(&e.bzip2, bzip2_block, 0, 0) == BZ_OK; break;
    case input_format::plain: break;
  }
  return e.started || fail(msg_encoder_memory, 0);
}

bool output_stream::put(const unsigned char* bytes, std::size_t count) {
  if (count > 0 && std::fwrite(bytes, 1, count, file_) != count) return fail("write error", errno != 0 ? errno : EIO);
  return true;
}

namespace {
// What an encoder's call gave: why it failed (null when it did not) and whether it ended the stream.
struct code_result {
  const char* failure;
  bool ended;
};

// What one call of an encoder did: why it failed (null when it did not), whether it ended the
// stream, and the output room and input it left.
struct encoder_step {
  const char* failure;
  bool ended;
  std::size_t room;
  const unsigned char* rest;
  std::size_t rest_count;
};

// Points the stream (the three libraries name these fields alike) at the input and the empty output
// buffer, runs code() (giving the failure text or null, and whether the stream ended) and reads back
// what it left.
template <typename Stream, typename Code>
encoder_step step(Stream& s, const unsigned char* bytes, std::size_t count, unsigned char* out, Code code) {
  s.next_in = reinterpret_cast<decltype(s.next_in)>(const_cast<unsigned char*>(bytes));
  s.avail_in = static_cast<decltype(s.avail_in)>(count);
  s.next_out = reinterpret_cast<decltype(s.next_out)>(out);
  s.avail_out = encoded_chunk;
  const auto [failure, ended] = code();
  return {failure, ended, s.avail_out, reinterpret_cast<const unsigned char*>(s.next_in), s.avail_in};
}
}  // namespace

// Feeds the bytes to the encoder and writes what it gives, until it has taken them all (and, when
// finishing, until it has ended the stream).
bool output_stream::encode(const unsigned char* bytes, std::size_t count, bool finish) {
  output_encoder& e = encoder_[0];
  const auto gzip = [&] {
    const int r = deflate(&e.gzip, finish ? Z_FINISH : Z_NO_FLUSH);
    return code_result{r == Z_STREAM_ERROR ? msg_encoder_failed : nullptr, r == Z_STREAM_END};
  };
  const auto xz = [&] {
    const lzma_ret r = lzma_code(&e.xz, finish ? LZMA_FINISH : LZMA_RUN);
    const bool ok = r == LZMA_OK || r == LZMA_STREAM_END;
    return code_result{ok ? nullptr : r == LZMA_MEM_ERROR ? msg_encoder_memory : msg_encoder_failed,
                       r == LZMA_STREAM_END};
  };
  const auto bzip2 = [&] {
    const int r = BZ2_bzCompress(&e.bzip2, finish ? BZ_FINISH : BZ_RUN);
    const bool ok = r == BZ_RUN_OK || r == BZ_FINISH_OK || r == BZ_STREAM_END;
    return code_result{ok ? nullptr : msg_encoder_failed, r == BZ_STREAM_END};
  };
  for (;;) {
    encoder_step s{};
    switch (format_) {
      case input_format::gzip: s = step(e.gzip, bytes, count, e.out, gzip); break;
      case input_format::xz: s = step(e.xz, bytes, count, e.out, xz); break;
      case input_format::bzip2: s = step(e.bzip2, bytes, count, e.out, bzip2); break;
      case input_format::plain: return put(bytes, count);
    }
    if (s.failure != nullptr) return fail(s.failure, 0);
    if (!put(e.out, encoded_chunk - s.room)) return false;
    // Without finishing, an encoder that has taken everything and left room in its output holds
    // nothing more to give now.
    if (finish ? s.ended : s.rest_count == 0 && s.room > 0) return true;
    bytes = s.rest;
    count = s.rest_count;
  }
}

bool output_stream::write(const char* bytes, std::size_t count) {
  if (error_ != nullptr || file_ == nullptr) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const std::size_t piece = std::min(count, largest_piece);
    if (!(encoder_ != nullptr ? encode(data, piece, false) : put(data, piece))) return false;
    data += piece;
    count -= piece;
  }
  return true;
}

bool output_stream::close() {
  if (file_ == nullptr) return false;
  bool ok = error_ == nullptr && (encoder_ == nullptr || encode(nullptr, 0, true));
  if (ok && std::fflush(file_) != 0) ok = fail("write error", errno);
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (ok && closed != 0) ok = fail("write error", errno);
  return ok;
}
