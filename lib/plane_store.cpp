#include "plane_store.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint32_t word_bits = 64;
constexpr std::uint32_t words_per_block = plane_block / word_bits;

constexpr std::size_t words_of(std::uint32_t length) { return (std::size_t{length} + word_bits - 1) / word_bits; }
constexpr std::size_t blocks_of(std::uint32_t length) { return (std::size_t{length} + plane_block - 1) / plane_block; }

std::size_t entries_bytes(std::uint32_t count) { return std::size_t{count} * (sizeof(double) + sizeof(std::uint32_t)); }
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

std::uint32_t lowest_bit(std::uint64_t m) { return static_cast<std::uint32_t>(__builtin_ctzll(m)); }

// Components of a bitmap plane before position p (p < length): the block's count, then the words
// of the block before p's word, then the bits of p's word below p.
std::uint32_t rank_at(const cut_plane& plane, std::uint32_t p) {
  const std::uint32_t block = p / plane_block;
  std::uint32_t rank = plane.ranks[block];
  for (std::uint32_t w = block * words_per_block; w < p / word_bits; ++w)
    rank += static_cast<std::uint32_t>(__builtin_popcountll(plane.bits[w]));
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

// Word by word, the four planes take one set bit each for as many bits as all four words have,
// then the rest of each word's bits plane by plane: every chain keeps ascending position, and v is
// read in order.
void bitmap_products4(const plane_group& g, const double* v) {
  std::array<const double*, 4> value{};
  std::array<double, 4> s{};
  for (std::uint32_t q = 0; q < 4; ++q) {
    value[q] = g.planes[q]->values;
    s[q] = *g.sums[q];
  }
  const std::size_t words = words_of(g.planes[0]->length);
  for (std::size_t w = 0; w < words; ++w) {
    const double* x = v + w * word_bits;
    std::uint64_t m0 = g.planes[0]->bits[w];
    std::uint64_t m1 = g.planes[1]->bits[w];
    std::uint64_t m2 = g.planes[2]->bits[w];
    std::uint64_t m3 = g.planes[3]->bits[w];
    const int common = std::min({__builtin_popcountll(m0), __builtin_popcountll(m1), __builtin_popcountll(m2),
                                 __builtin_popcountll(m3)});
    const double* v0 = value[0];
    const double* v1 = value[1];
    const double* v2 = value[2];
    const double* v3 = value[3];
    for (int j = 0; j < common; ++j) {
      s[0] += x[lowest_bit(m0)] * v0[j];
      s[1] += x[lowest_bit(m1)] * v1[j];
      s[2] += x[lowest_bit(m2)] * v2[j];
      s[3] += x[lowest_bit(m3)] * v3[j];
      m0 &= m0 - 1;
      m1 &= m1 - 1;
      m2 &= m2 - 1;
      m3 &= m3 - 1;
    }
    for (std::uint32_t q = 0; q < 4; ++q) value[q] += common;
    s[0] = add_word_terms(s[0], m0, x, value[0]);
    s[1] = add_word_terms(s[1], m1, x, value[1]);
    s[2] = add_word_terms(s[2], m2, x, value[2]);
    s[3] = add_word_terms(s[3], m3, x, value[3]);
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
      const std::uint32_t* begin = plane.positions;
      const std::uint32_t* end = begin + plane.count;
      for (const std::uint32_t* p = std::lower_bound(begin, end, first); p != end && *p < last; ++p)
        W[*p] += alpha * plane.values[p - plane.positions];
      return;
    }
    case plane_form::dense:
      for (std::uint32_t i = first; i < last; ++i) W[i] += alpha * plane.values[i];
      return;
    case plane_form::bitmap: {
      const double* value = plane.values + rank_at(plane, first);
      const std::uint32_t w_last = (last - 1) / word_bits;
      std::uint64_t m = plane.bits[first / word_bits] & (~std::uint64_t{0} << (first % word_bits));
      for (std::uint32_t w = first / word_bits;; m = plane.bits[++w]) {
        if (w == w_last && last % word_bits != 0) m &= (std::uint64_t{1} << (last % word_bits)) - 1;
        for (; m != 0; m &= m - 1) W[w * word_bits + lowest_bit(m)] += alpha * *value++;
        if (w == w_last) return;
      }
    }
  }
}

}  // namespace

plane_form cheapest_plane_form(std::uint32_t count, std::uint32_t length) {
  if (count == length && count > 0) return plane_form::dense;
  return bitmap_bytes(count, length) < entries_bytes(count) ? plane_form::bitmap : plane_form::entries;
}

std::size_t plane_block_words(std::uint32_t count, std::uint32_t length) {
  if (count == 0) return 0;
  return (bytes_of(cheapest_plane_form(count, length), count, length) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
}

std::size_t plane_bytes(const cut_plane& plane) { return plane.count == 0 ? 0 : bytes_of(plane.form, plane.count, plane.length); }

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

std::uint32_t count_stored(const double* cut, std::uint32_t first, std::uint32_t last) {
  std::uint32_t count = 0;
  for (std::uint32_t k = first; k < last; ++k) count += cut[k] != 0.0 ? 1U : 0U;
  return count;
}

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

void finish_plane(cut_plane& plane) {
  if (plane.form != plane_form::bitmap) return;
  std::uint32_t rank = 0;
  for (std::size_t w = 0; w < words_of(plane.length); ++w) {
    if (w % words_per_block == 0) plane.ranks[w / words_per_block] = rank;
    rank += static_cast<std::uint32_t>(__builtin_popcountll(plane.bits[w]));
  }
}

void plane_products(const cut_plane* planes, std::uint32_t first, std::uint32_t last, const double* v, double* sums) {
  std::array<plane_group, 3> pending{};  // by form
  for (std::uint32_t k = first; k < last; ++k) {
    plane_group& g = pending[static_cast<std::size_t>(planes[k].form)];
    g.planes[g.size] = &planes[k];
    g.sums[g.size] = &sums[k];
    if (++g.size == 4) {
      products4(g, v);
      g.size = 0;
    }
  }
  for (const plane_group& g : pending) {
    for (std::uint32_t q = 0; q < g.size; ++q) *g.sums[q] = product_from(*g.planes[q], v, *g.sums[q]);
  }
}

void add_planes_to_W(const cut_plane* planes, const double* alpha, std::uint32_t nCuts, double* W, std::uint32_t first,
                     std::uint32_t last) {
  for (std::uint32_t begin = first; begin < last;) {
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, (std::uint64_t{begin} / plane_block + 1) * plane_block));
    for (std::uint32_t k = 0; k < nCuts; ++k) {
      if (alpha[k] > 0.0 && planes[k].count > 0) add_plane_range(planes[k], alpha[k], W, begin, end);
    }
    begin = end;
  }
}
