/*
 * Keeps the nonzero components of a cut in one of three layouts chosen from their number (position
 * and value pairs, a bitmap with packed values, or a full array) and runs products and weighted
 * sums directly on them. A plane is built in steps: count_stored counts, lay_out_plane points a
 * plane into a block of plane_block_words words, fill_plane writes the components, and
 * finish_plane adds the ranks of a bitmap. The ranks must be there before add_planes_to_W, which
 * uses them to enter a bitmap in the middle; plane_products reads from the start and does not need
 * them. Both visit a plane's components in ascending position.
 */
#include "plane_store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sparse_kernels.h"

namespace {

constexpr std::uint32_t word_bits = 64;
constexpr std::uint32_t words_per_block = plane_block / word_bits;

// The sum is widened first, because length + 63 could wrap in 32 bits for a length near the top of
// the range.
constexpr std::size_t words_of(std::uint32_t length) { return (std::size_t{length} + word_bits - 1) / word_bits; }
constexpr std::size_t blocks_of(std::uint32_t length) { return (std::size_t{length} + plane_block - 1) / plane_block; }

std::size_t entries_bytes(std::uint32_t count) { return std::size_t{count} * (sizeof(double) + sizeof(std::uint32_t)); }
// Packed values, one bit per position and one 32-bit rank per block. The part that does not depend
// on count is what a bitmap must win back against the 4 bytes per component that entries spend on
// positions.
std::size_t bitmap_bytes(std::uint32_t count, std::uint32_t length) {
  return std::size_t{count} * sizeof(double) + words_of(length) * sizeof(std::uint64_t) +
         blocks_of(length) * sizeof(std::uint32_t);
}

std::size_t bytes_of(plane_form form, std::uint32_t count, std::uint32_t length) {
  switch (form) {
    case plane_form::bitmap: return bitmap_bytes(count, length);
    case plane_form::dense: return std::size_t{length} * sizeof(double);
    case plane_form::entries: break;
  }
  return entries_bytes(count);
}

// m must not be 0, for which the builtin has no defined result; add_word_terms stops before that.
std::uint32_t lowest_bit(std::uint64_t m) { return static_cast<std::uint32_t>(__builtin_ctzll(m)); }

// The set bits of every byte value as offsets 0..7 packed into a word, and their count: a bitmap
// word is turned into its positions eight at a time, with no loop over single bits.
struct byte_bits {
  std::uint64_t offsets;
  std::uint32_t count;
};
// Built at compile time. Byte 0x0A has bits 1 and 3 set, so its entry is offsets 0x0301 and count
// 2: the lowest offset sits in the lowest byte.
constexpr std::array<byte_bits, 256> byte_table = [] {
  std::array<byte_bits, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      if ((b >> bit & 1U) == 0) continue;
      table[b].offsets |= std::uint64_t{bit} << (8 * table[b].count);
      ++table[b].count;
    }
  }
  return table;
}();

// The positions of the set bits of m within its word, ascending, into `out` (room for 64 + 8);
// returns their count.
inline std::uint32_t decode_word(std::uint64_t m, std::uint8_t* out) {
  std::uint32_t n = 0;
  for (std::uint32_t byte = 0; byte < 8; ++byte) {
    const byte_bits& e = byte_table[(m >> (8 * byte)) & 0xffU];
    // Adds 8 * byte to all eight packed offsets at once. No lane carries into the next, as the
    // largest result is 7 + 56 = 63.
    const std::uint64_t offsets = e.offsets + 0x0808080808080808ULL * byte;
    // All eight bytes are stored but n moves on only by the count, so the next store overwrites
    // the surplus; this avoids a branch on the count, and is why `out` needs room beyond the
    // positions returned. Lane order in memory relies on a little-endian machine.
    std::memcpy(out + n, &offsets, sizeof offsets);
    n += e.count;
  }
  return n;
}

// Components of a bitmap plane before position p (p < length): the block's count, then the words
// of the block before p's word, then the bits of p's word below p.
std::uint32_t rank_at(const cut_plane& plane, std::uint32_t p) {
  const std::uint32_t block = p / plane_block;
  std::uint32_t rank = plane.ranks[block];
  for (std::uint32_t w = block * words_per_block; w < p / word_bits; ++w)
    rank += static_cast<std::uint32_t>(__builtin_popcountll(plane.bits[w]));
  // At a word boundary no bits of p's word lie below p, so the word need not be read.
  if (p % word_bits != 0)
    rank += static_cast<std::uint32_t>(__builtin_popcountll(plane.bits[p / word_bits] & ((std::uint64_t{1} << (p % word_bits)) - 1)));
  return rank;
}

// ---- Products -------------------------------------------------------------------------------------

// Up to four planes of one form whose products are formed side by side.
struct plane_group {
  std::array<const cut_plane*, 4> planes{};
  std::array<double*, 4> sums{};
  std::uint32_t size = 0;
};

// Continues a sum from entry `from`, so it serves both as the whole product (from = 0) and as the
// tail after the shared part of entries_products4.
double entries_product_from(const cut_plane& plane, const double* v, double sum, std::uint32_t from) {
  for (std::uint32_t j = from; j < plane.count; ++j) sum += v[plane.positions[j]] * plane.values[j];
  return sum;
}

// Four chains over the entries the planes share in number, then the rest of each alone.
void entries_products4(const plane_group& g, const double* v) {
  const cut_plane& a = *g.planes[0];
  const cut_plane& b = *g.planes[1];
  const cut_plane& c = *g.planes[2];
  const cut_plane& d = *g.planes[3];
  const std::uint32_t common = std::min({a.count, b.count, c.count, d.count});
  double s0 = *g.sums[0];
  double s1 = *g.sums[1];
  double s2 = *g.sums[2];
  double s3 = *g.sums[3];
  for (std::uint32_t j = 0; j < common; ++j) {
    s0 += v[a.positions[j]] * a.values[j];
    s1 += v[b.positions[j]] * b.values[j];
    s2 += v[c.positions[j]] * c.values[j];
    s3 += v[d.positions[j]] * d.values[j];
  }
  *g.sums[0] = entries_product_from(a, v, s0, common);
  *g.sums[1] = entries_product_from(b, v, s1, common);
  *g.sums[2] = entries_product_from(c, v, s2, common);
  *g.sums[3] = entries_product_from(d, v, s3, common);
}

// The set bits of one word of a bitmap plane, from its next value on.
inline double add_word_terms(double sum, std::uint64_t m, const double* x, const double*& value) {
  for (; m != 0; m &= m - 1) sum += x[lowest_bit(m)] * *value++;
  return sum;
}

double bitmap_product(const cut_plane& plane, const double* v, double sum) {
  const double* value = plane.values;
  for (std::size_t w = 0; w < words_of(plane.length); ++w) sum = add_word_terms(sum, plane.bits[w], v + w * word_bits, value);
  return sum;
}

// Word by word, the four planes' words are turned into positions, the four chains advance side by
// side over as many positions as all four words have, then each over the rest of its own: every
// chain keeps ascending position, and v is read in order.
void bitmap_products4(const plane_group& g, const double* v) {
  std::array<const double*, 4> value{};
  std::array<double, 4> s{};
  for (std::uint32_t q = 0; q < 4; ++q) {
    value[q] = g.planes[q]->values;
    s[q] = *g.sums[q];
  }
  alignas(64) std::uint8_t at[4][word_bits + 8];
  const std::size_t words = words_of(g.planes[0]->length);
  for (std::size_t w = 0; w < words; ++w) {
    const double* x = v + w * word_bits;
    std::array<std::uint32_t, 4> n{};
    for (std::uint32_t q = 0; q < 4; ++q) n[q] = decode_word(g.planes[q]->bits[w], at[q]);
    const std::uint32_t common = std::min({n[0], n[1], n[2], n[3]});
    const double* v0 = value[0];
    const double* v1 = value[1];
    const double* v2 = value[2];
    const double* v3 = value[3];
    for (std::uint32_t j = 0; j < common; ++j) {
      s[0] += x[at[0][j]] * v0[j];
      s[1] += x[at[1][j]] * v1[j];
      s[2] += x[at[2][j]] * v2[j];
      s[3] += x[at[3][j]] * v3[j];
    }
    // The tail is indexed from the word's start, so value[q] may move by n[q] only after it; a
    // plane with no bits in this word stays where it is.
    for (std::uint32_t q = 0; q < 4; ++q) {
      for (std::uint32_t j = common; j < n[q]; ++j) s[q] += x[at[q][j]] * value[q][j];
      value[q] += n[q];
    }
  }
  for (std::uint32_t q = 0; q < 4; ++q) *g.sums[q] = s[q];
}

double dense_product(const cut_plane& plane, const double* v, double sum) {
  for (std::uint32_t i = 0; i < plane.length; ++i) sum += v[i] * plane.values[i];
  return sum;
}

// Four streams, no index at all.
void dense_products4(const plane_group& g, const double* v) {
  const double* a = g.planes[0]->values;
  const double* b = g.planes[1]->values;
  const double* c = g.planes[2]->values;
  const double* d = g.planes[3]->values;
  double s0 = *g.sums[0];
  double s1 = *g.sums[1];
  double s2 = *g.sums[2];
  double s3 = *g.sums[3];
  for (std::uint32_t i = 0; i < g.planes[0]->length; ++i) {
    s0 += v[i] * a[i];
    s1 += v[i] * b[i];
    s2 += v[i] * c[i];
    s3 += v[i] * d[i];
  }
  *g.sums[0] = s0;
  *g.sums[1] = s1;
  *g.sums[2] = s2;
  *g.sums[3] = s3;
}

double product_from(const cut_plane& plane, const double* v, double sum) {
  switch (plane.form) {
    case plane_form::bitmap: return bitmap_product(plane, v, sum);
    case plane_form::dense: return dense_product(plane, v, sum);
    case plane_form::entries: break;
  }
  return entries_product_from(plane, v, sum, 0);
}

void products4(const plane_group& g, const double* v) {
  switch (g.planes[0]->form) {
    case plane_form::bitmap: bitmap_products4(g, v); return;
    case plane_form::dense: dense_products4(g, v); return;
    case plane_form::entries: entries_products4(g, v); return;
  }
}

// ---- Assembly -------------------------------------------------------------------------------------

// W[p] += alpha*value for the plane's components at first <= p < last (last <= length).
void add_plane_range(const cut_plane& plane, double alpha, double* W, std::uint32_t first, std::uint32_t last) {
  switch (plane.form) {
    case plane_form::entries: {
      // The weights of a sparse plane lie anywhere: they are read ahead of use.
      const std::uint32_t* positions = plane.positions;
      const std::uint32_t count = plane.count;
      // The binary search relies on ascending positions, the order in which fill_plane stores
      // them.
      auto j = static_cast<std::uint32_t>(std::lower_bound(positions, positions + count, first) - positions);
      for (; j < count && positions[j] < last; ++j) {
        if (j + prefetch_distance < count) __builtin_prefetch(W + positions[j + prefetch_distance], 1);
        W[positions[j]] += alpha * plane.values[j];
      }
      return;
    }
    case plane_form::dense:
      for (std::uint32_t i = first; i < last; ++i) W[i] += alpha * plane.values[i];
      return;
    case plane_form::bitmap: {
      // Values are packed, so the first one of the range is found by counting the components
      // before it.
      const double* value = plane.values + rank_at(plane, first);
      const std::uint32_t w_last = (last - 1) / word_bits;
      alignas(64) std::uint8_t at[word_bits + 8];
      for (std::uint32_t w = first / word_bits; w <= w_last; ++w) {
        std::uint64_t m = plane.bits[w];
        // The end words are masked to the range. For first = 70 and last = 130, word 1 loses its
        // bits below 6 and word 2 keeps bits 0 and 1. With last = 128 the final word is word 1 and
        // stays whole; a mask made from 128 % 64 = 0 would erase it.
        if (w == first / word_bits) m &= ~std::uint64_t{0} << (first % word_bits);
        if (w == w_last && last % word_bits != 0) m &= (std::uint64_t{1} << (last % word_bits)) - 1;
        const std::uint32_t n = decode_word(m, at);
        double* target = W + std::size_t{w} * word_bits;
        for (std::uint32_t j = 0; j < n; ++j) target[at[j]] += alpha * value[j];
        value += n;
      }
      return;
    }
  }
}

}  // namespace

// Dense is chosen only for a full plane, and a tie goes to entries. For length 6400 and 200
// components, positions cost 800 bytes and the bitmap's 100 words cost 800 before its ranks, so
// entries are kept.
plane_form cheapest_plane_form(std::uint32_t count, std::uint32_t length) {
  if (count == length && count > 0) return plane_form::dense;
  return bitmap_bytes(count, length) < entries_bytes(count) ? plane_form::bitmap : plane_form::entries;
}

// Rounds up to whole 64-bit words: 3 components kept as entries take 36 bytes, hence 5 words.
std::size_t plane_block_words(std::uint32_t count, std::uint32_t length) {
  if (count == 0) return 0;
  return (bytes_of(cheapest_plane_form(count, length), count, length) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
}

// Each form's bytes grow with the count, and the dense form (count == length) takes the fewest, so the
// largest plane stores all positions but one.
std::size_t largest_plane_bytes(std::uint32_t length) {
  if (length == 0) return 0;
  // Both candidates are needed. At length 64 a full plane takes 512 bytes, while 63 components
  // take 504 for values, 8 for bits and 4 for one rank, which rounds up to 520.
  return sizeof(std::uint64_t) * std::max(plane_block_words(length, length), plane_block_words(length - 1, length));
}

std::size_t plane_bytes(const cut_plane& plane) { return plane.count == 0 ? 0 : bytes_of(plane.form, plane.count, plane.length); }

// Only sets pointers into `block`, which must hold plane_block_words(count, length) words and
// outlive the plane; no contents are written. The 8-byte parts come before the 4-byte ones, so
// each is aligned without padding. An empty plane gets no pointers and needs no block.
cut_plane lay_out_plane(std::uint64_t* block, std::uint32_t count, std::uint32_t length) {
  cut_plane plane;
  plane.length = length;
  if (count == 0) return plane;
  plane.form = cheapest_plane_form(count, length);
  plane.count = count;
  plane.values = reinterpret_cast<double*>(block);
  std::uint64_t* after_values = block + count;
  if (plane.form == plane_form::entries) plane.positions = reinterpret_cast<std::uint32_t*>(after_values);
  if (plane.form == plane_form::bitmap) {
    plane.bits = after_values;
    plane.ranks = reinterpret_cast<std::uint32_t*>(after_values + words_of(length));
  }
  return plane;
}

// The test must match the one in fill_plane, or values would run past the space laid out. Negative
// zero is dropped; a NaN compares unequal to zero and is stored.
std::uint32_t count_stored(const double* cut, std::uint32_t first, std::uint32_t last) {
  std::uint32_t count = 0;
  for (std::uint32_t k = first; k < last; ++k) count += cut[k] != 0.0 ? 1U : 0U;
  return count;
}

// `start` is the number of stored components before `first`, so a cut can be filled in slices: if
// [0, 128) holds 5 and [128, 200) holds 3, their starts are 0 and 5. In the bitmap form `first`
// must be a multiple of 64 and `last` a multiple of 64 or the length, because whole words are
// scanned and overwritten.
void fill_plane(cut_plane& plane, const double* cut, std::uint32_t first, std::uint32_t last, std::uint32_t start) {
  std::uint32_t next = start;
  switch (plane.form) {
    case plane_form::entries:
      for (std::uint32_t k = first; k < last; ++k) {
        if (cut[k] == 0.0) continue;
        plane.positions[next] = k;
        plane.values[next++] = cut[k];
      }
      return;
    case plane_form::dense: std::copy(cut + first, cut + last, plane.values + first); return;
    case plane_form::bitmap:
      for (std::uint32_t w = first / word_bits; std::size_t{w} * word_bits < last; ++w) {
        std::uint64_t m = 0;
        // Computed in 64 bits, since (w + 1) * 64 can pass the 32-bit range in the last word of a
        // very long cut.
        const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, (std::uint64_t{w} + 1) * word_bits));
        for (std::uint32_t k = w * word_bits; k < end; ++k) {
          if (cut[k] == 0.0) continue;
          m |= std::uint64_t{1} << (k % word_bits);
          plane.values[next++] = cut[k];
        }
        plane.bits[w] = m;
      }
      return;
  }
}

// Run once after all slices are filled, as each rank sums the bits of every earlier block. The
// rank is stored before the block's own first word is counted, so ranks[0] is 0.
void finish_plane(cut_plane& plane) {
  if (plane.form != plane_form::bitmap) return;
  std::uint32_t rank = 0;
  for (std::size_t w = 0; w < words_of(plane.length); ++w) {
    if (w % words_per_block == 0) plane.ranks[w / words_per_block] = rank;
    rank += static_cast<std::uint32_t>(__builtin_popcountll(plane.bits[w]));
  }
}

// Adds onto sums[k], which the caller must have set, and indexes it by plane number, not from
// `first`.
void plane_products(const cut_plane* planes, std::uint32_t first, std::uint32_t last, const double* v, double* sums) {
  std::array<plane_group, 3> pending{};  // by form
  for (std::uint32_t k = first; k < last; ++k) {
    // The form's numeric value is the index here, so it must stay below 3.
    plane_group& g = pending[static_cast<std::size_t>(planes[k].form)];
    g.planes[g.size] = &planes[k];
    g.sums[g.size] = &sums[k];
    if (++g.size == 4) {
      products4(g, v);
      g.size = 0;
    }
  }
  // Groups that never reached four are finished one plane at a time. With five planes of entries
  // and two dense ones, four go side by side and three come here.
  for (const plane_group& g : pending) {
    for (std::uint32_t q = 0; q < g.size; ++q) *g.sums[q] = product_from(*g.planes[q], v, *g.sums[q]);
  }
}

// Adds to W without clearing it. Each weight receives its terms in plane order however the whole
// range is split between calls.
void add_planes_to_W(const cut_plane* planes, const double* alpha, std::uint32_t nCuts, double* W, std::uint32_t first,
                     std::uint32_t last) {
  // An empty range must stop here, as add_plane_range cannot take one.
  if (first >= last) return;
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    if (alpha[k] > 0.0 && planes[k].count > 0) add_plane_range(planes[k], alpha[k], W, first, last);
  }
}
