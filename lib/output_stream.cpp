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

// Feeds the bytes to the encoder and writes what it gives, until it has taken them all (and, when
// finishing, until it has ended the stream).
bool output_stream::encode(const unsigned char* bytes, std::size_t count, bool finish) {
  output_encoder& e = encoder_[0];
  for (;;) {
    std::size_t room = 0;
    bool ended = false;
    bool taken = false;
    switch (format_) {
      case input_format::gzip: {
        e.gzip.next_in = const_cast<unsigned char*>(bytes);
        e.gzip.avail_in = static_cast<uInt>(count);
        e.gzip.next_out = e.out;
        e.gzip.avail_out = encoded_chunk;
        const int r = deflate(&e.gzip, finish ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) return fail(msg_encoder_failed, 0);
        room = e.gzip.avail_out;
        ended = r == Z_STREAM_END;
        taken = e.gzip.avail_in == 0;
        bytes = e.gzip.next_in;
        count = e.gzip.avail_in;
        break;
      }
      case input_format::xz: {
        e.xz.next_in = bytes;
        e.xz.avail_in = count;
        e.xz.next_out = e.out;
        e.xz.avail_out = encoded_chunk;
        const lzma_ret r = lzma_code(&e.xz, finish ? LZMA_FINISH : LZMA_RUN);
        if (r != LZMA_OK && r != LZMA_STREAM_END) return fail(r == LZMA_MEM_ERROR ? msg_encoder_memory : msg_encoder_failed, 0);
        room = e.xz.avail_out;
        ended = r == LZMA_STREAM_END;
        taken = e.xz.avail_in == 0;
        bytes = e.xz.next_in;
        count = e.xz.avail_in;
        break;
      }
      case input_format::bzip2: {
        e.bzip2.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
        e.bzip2.avail_in = static_cast<unsigned>(count);
        e.bzip2.next_out = reinterpret_cast<char*>(e.out);
        e.bzip2.avail_out = encoded_chunk;
        const int r = BZ2_bzCompress(&e.bzip2, finish ? BZ_FINISH : BZ_RUN);
        if (r != BZ_RUN_OK && r != BZ_FINISH_OK && r != BZ_STREAM_END) return fail(msg_encoder_failed, 0);
        room = e.bzip2.avail_out;
        ended = r == BZ_STREAM_END;
        taken = e.bzip2.avail_in == 0;
        bytes = reinterpret_cast<const unsigned char*>(e.bzip2.next_in);
        count = e.bzip2.avail_in;
        break;
      }
      case input_format::plain: return put(bytes, count);
    }
    if (!put(e.out, encoded_chunk - room)) return false;
    // Without finishing, an encoder that has taken everything and left room in its output holds
    // nothing more to give now.
    if (finish ? ended : taken && room > 0) return true;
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
