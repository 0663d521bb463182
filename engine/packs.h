// The vector machinery of the minimiser's kernels (engine/minimiser_kernels.h): SSE-wide packs
// of 4 floats or 2 doubles in the compilers' vector extensions, a row of n values, a block of L
// rows with the rows in the lanes, and the walk over the rows that takes whole blocks first.
// Every operation computes each lane's products and sums exactly as the scalar loop over that
// element or row would, adding the terms of a sum in the same order, so results do not depend
// on the packing.
#pragma once

#include <cstring>

namespace fitpkg::packs {

// The variable count: N when it is fixed, else the count given at run time.
template <int N>
constexpr int count_of(int n) {
  return N > 0 ? N : n;
}

// A pack: SSE-wide, 4 floats or 2 doubles, in the compilers' vector extensions (no intrinsics,
// so no assumption about the target beyond what the compiler makes of it).
template <class Real>
struct PackOf;
template <>
struct PackOf<float> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct PackOf<double> {
  typedef double type __attribute__((vector_size(16)));
};
template <class Real>
using Pack = typename PackOf<Real>::type;

// The lanes of a pack, and so the rows of a block.
template <class Real>
constexpr int kLanes = static_cast<int>(16 / sizeof(Real));

// Packs from and to memory of any alignment.
template <class Real>
Pack<Real> load_pack(const Real* a) {
  Pack<Real> q;
  std::memcpy(&q, a, sizeof q);
  return q;
}

template <class Real>
void store_pack(Real* a, Pack<Real> q) {
  std::memcpy(a, &q, sizeof q);
}

// x in every lane.
template <class Real>
Pack<Real> splat(Real x) {
  if constexpr (kLanes<Real> == 4) {
    return Pack<Real>{x, x, x, x};
  } else {
    return Pack<Real>{x, x};
  }
}

// s += q(l) for each lane l in turn.
template <class Real>
void add_lanes(Real& s, Pack<Real> q) {
  for (int l = 0; l < kLanes<Real>; ++l) s += q[l];
}

// The L x L transpose of q[0..L-1] into c[0..L-1].
template <class Real>
void transpose_square(const Pack<Real>* q, Pack<Real>* c) {
  if constexpr (kLanes<Real> == 4) {
    using P = Pack<Real>;
    const P lo01 = __builtin_shufflevector(q[0], q[1], 0, 4, 1, 5);
    const P lo23 = __builtin_shufflevector(q[2], q[3], 0, 4, 1, 5);
    const P hi01 = __builtin_shufflevector(q[0], q[1], 2, 6, 3, 7);
    const P hi23 = __builtin_shufflevector(q[2], q[3], 2, 6, 3, 7);
    c[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    c[2] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    c[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
  } else {
    static_assert(kLanes<Real> == 2);
    c[0] = __builtin_shufflevector(q[0], q[1], 0, 2);
    c[1] = __builtin_shufflevector(q[0], q[1], 1, 3);
  }
}

// Value i of the L rows at a, a + n, .., a + (L-1)n, in the lanes.
template <class Real>
Pack<Real> gather_column(const Real* a, long n, long i) {
  const Real* const e = a + i;
  if constexpr (kLanes<Real> == 4) {
    return Pack<Real>{e[0], e[n], e[2 * n], e[3 * n]};
  } else {
    return Pack<Real>{e[0], e[n]};
  }
}

// A row of n values (a row of J, a column of G, or n running sums). With a fixed count N it is
// held in registers as packs plus the few values left over, so that the n products and sums of
// a row run as vector operations; lane i still computes exactly the product and sum of element
// i. With N = 0 (n at run time) a row is a view of its array, and the operations work on
// memory.
template <class Real, int N>
struct Row {
  static constexpr int L = kLanes<Real>;
  static constexpr int kPacks = N / L;
  static constexpr int kRest = N % L;
  Pack<Real> pack[kPacks > 0 ? kPacks : 1];
  Real rest[kRest > 0 ? kRest : 1];

  static Row load(const Real* a, int /*n*/) {
    Row r;
    for (int q = 0; q < kPacks; ++q) r.pack[q] = load_pack(a + q * L);
    for (int i = 0; i < kRest; ++i) r.rest[i] = a[kPacks * L + i];
    return r;
  }
  void store(Real* a) const {
    for (int q = 0; q < kPacks; ++q) store_pack(a + q * L, pack[q]);
    for (int i = 0; i < kRest; ++i) a[kPacks * L + i] = rest[i];
  }
  // y(i) = y(i) + a(i) s for every i.
  void add_scaled(const Row& a, Real s) {
    for (int q = 0; q < kPacks; ++q) pack[q] = pack[q] + a.pack[q] * s;
    for (int i = 0; i < kRest; ++i) rest[i] = rest[i] + a.rest[i] * s;
  }
  // y(i) = y(i) + a_l(i) s(l) for the L rows a_l at a + l n, l = 0..L-1 in turn.
  void add_rows(const Real* a, Pack<Real> s) {
    for (int l = 0; l < L; ++l) add_scaled(load(a + l * N, N), s[l]);
  }
  // Each of the L rows a_l first corrected, a_l(i) = a_l(i) + t(i) z(l), then added as in
  // add_rows.
  void correct_and_add_rows(Real* a, const Row& t, Pack<Real> z, Pack<Real> s) {
    for (int l = 0; l < L; ++l) {
      Row r = load(a + l * N, N);
      r.add_scaled(t, z[l]);
      r.store(a + l * N);
      add_scaled(r, s[l]);
    }
  }
  // The sum of a(i) b(i), terms added in the order i = 1..n onto 0.
  friend Real dot(const Row& a, const Row& b) {
    Real s = 0;
    for (int q = 0; q < kPacks; ++q) add_lanes(s, a.pack[q] * b.pack[q]);
    for (int i = 0; i < kRest; ++i) s += a.rest[i] * b.rest[i];
    return s;
  }
};

// y(i) = y(i) + x(i) s for i = 0..n-1, a pack at a time, then the values left over one by one.
// (Rows are read again soon after they are corrected: a last pack overlapping the one before
// it would stall those loads.)
template <class Real>
void add_scaled_in_memory(Real* __restrict y, const Real* __restrict x, Real s, int n) {
  constexpr int L = kLanes<Real>;
  const Pack<Real> sq = splat(s);
  int i = 0;
  for (; i + L <= n; i += L) store_pack(y + i, load_pack(y + i) + load_pack(x + i) * sq);
  for (; i < n; ++i) y[i] = y[i] + x[i] * s;
}

template <class Real>
struct Row<Real, 0> {
  Real* v = nullptr;
  int n = 0;

  static Row load(const Real* a, int n) { return Row{const_cast<Real*>(a), n}; }
  void store(Real*) const {}
  void add_scaled(const Row& a, Real s) { add_scaled_in_memory(v, a.v, s, n); }
  // The L rows' terms added to each value in turn, so that a value is read and written once
  // per block rather than once per row. (The sums are read again by the next block at once, so
  // the values left over are added one by one: an overlapping last pack would stall the loads.)
  void add_rows(const Real* a, Pack<Real> s) {
    constexpr int L = kLanes<Real>;
    Pack<Real> sl[L];
    for (int l = 0; l < L; ++l) sl[l] = splat(s[l]);
    auto sum = [&](int i) {
      Pack<Real> y = load_pack(v + i);
      for (int l = 0; l < L; ++l) y = y + load_pack(a + static_cast<long>(l) * n + i) * sl[l];
      return y;
    };
    int i = 0;
    for (; i + L <= n; i += L) store_pack(v + i, sum(i));
    for (; i < n; ++i) {
      Real y = v[i];
      for (int l = 0; l < L; ++l) y = y + a[static_cast<long>(l) * n + i] * s[l];
      v[i] = y;
    }
  }
  // The same in one sweep: each pack of the L rows corrected, written back and added.
  void correct_and_add_rows(Real* a, const Row& t, Pack<Real> z, Pack<Real> s) {
    constexpr int L = kLanes<Real>;
    Pack<Real> zl[L];
    Pack<Real> sl[L];
    for (int l = 0; l < L; ++l) {
      zl[l] = splat(z[l]);
      sl[l] = splat(s[l]);
    }
    int i = 0;
    for (; i + L <= n; i += L) {
      const Pack<Real> tq = load_pack(t.v + i);
      Pack<Real> y = load_pack(v + i);
      for (int l = 0; l < L; ++l) {
        Real* const row = a + static_cast<long>(l) * n + i;
        const Pack<Real> r = load_pack(row) + tq * zl[l];
        store_pack(row, r);
        y = y + r * sl[l];
      }
      store_pack(v + i, y);
    }
    for (; i < n; ++i) {
      Real y = v[i];
      for (int l = 0; l < L; ++l) {
        Real& e = a[static_cast<long>(l) * n + i];
        e = e + t.v[i] * z[l];
        y = y + e * s[l];
      }
      v[i] = y;
    }
  }
  friend Real dot(const Row& a, const Row& b) {
    Real s = 0;
    for (int i = 0; i < a.n; ++i) s += a.v[i] * b.v[i];
    return s;
  }
};

// The n values of a vector as a block's operations read them: with a fixed count each repeated
// in the lanes of a pack, with any count the vector itself.
template <class Real, int N>
struct Spread {
  Pack<Real> b[N];
  explicit Spread(const Real* a, int /*n*/) {
    for (int i = 0; i < N; ++i) b[i] = splat(a[i]);
  }
};

template <class Real>
struct Spread<Real, 0> {
  const Real* b;
  int n;
  Spread(const Real* a, int n_) : b(a), n(n_) {}
};

// A block of L consecutive rows of J (or columns of G), L n contiguous values, L the lanes of a
// pack: the dot products of the L rows with one vector run as vertical vector operations, lane
// l holding row l and adding its terms in the order i = 1..n as the row form does, so the
// results are the same.
//
// With a fixed count (N >= L) the block is held in registers, transposed: lane l of c[i] is
// value i of row l; load and store move it from and to memory.
template <class Real, int N>
struct Block {
  using P = Pack<Real>;
  static constexpr int L = kLanes<Real>;
  P c[N];

  // The L rows at a, a + N, .., a + (L-1)N.
  static Block load(const Real* a, int /*n*/) {
    Block r;
    for (int i0 = 0; i0 + L <= N; i0 += L) transpose(a + i0, r.c + i0);
    constexpr int kLeft = N % L;
    if constexpr (kLeft == 1) {
      r.c[N - 1] = gather_column(a, N, N - 1);
    } else if constexpr (kLeft > 1) {
      // The last L values of each row, of which the last kLeft are still wanted.
      P t[L];
      transpose(a + N - L, t);
      for (int j = 0; j < kLeft; ++j) r.c[N - kLeft + j] = t[L - kLeft + j];
    }
    return r;
  }

  // The L rows back to a, a + N, .., a + (L-1)N.
  void store(Real* a) const {
    for (int i0 = 0; i0 + L <= N; i0 += L) untranspose(c + i0, a + i0);
    constexpr int kLeft = N % L;
    if constexpr (kLeft == 1) {
      for (int l = 0; l < L; ++l) a[(l + 1) * N - 1] = c[N - 1][l];
    } else if constexpr (kLeft > 1) {
      // The last L values of each row again; the first L - kLeft of them are rewritten with
      // the values the whole blocks stored.
      untranspose(c + N - L, a + N - L);
    }
  }

  // Values i0..i0+L-1 of the L rows into c[0..L-1], and back.
  static void transpose(const Real* a, P* t) {
    P r[L];
    for (int l = 0; l < L; ++l) r[l] = load_pack(a + l * N);
    transpose_square<Real>(r, t);
  }
  static void untranspose(const P* t, Real* a) {
    P r[L];
    transpose_square<Real>(t, r);
    for (int l = 0; l < L; ++l) store_pack(a + l * N, r[l]);
  }

  // The L dot products with b, each added in the order i = 1..n onto 0.
  P dot(const Spread<Real, N>& b) const {
    P s = splat(Real(0));
    for (int i = 0; i < N; ++i) s += c[i] * b.b[i];
    return s;
  }

  // The L dot products with b and those with e.
  void dot2(const Spread<Real, N>& b, const Spread<Real, N>& e, P& sb, P& se) const {
    sb = dot(b);
    se = dot(e);
  }

  // Row l gets t v(l): value i becomes c(i) + t(i) v(l).
  void add_scaled(const Spread<Real, N>& t, P v) {
    for (int i = 0; i < N; ++i) c[i] = c[i] + t.b[i] * v;
  }

  // add_scaled(t, v), then the L dot products of the corrected rows with b.
  P add_scaled_then_dot(const Spread<Real, N>& t, P v, const Spread<Real, N>& b) {
    add_scaled(t, v);
    return dot(b);
  }
};

// With any count the block is a view of its L rows in memory: the dot products multiply L
// values of each row by the vector's in a pack, turn the L x L products so that each row's lie
// in its lane, and add them in order; add_scaled corrects the rows in place, row by row.
template <class Real>
struct Block<Real, 0> {
  using P = Pack<Real>;
  static constexpr int L = kLanes<Real>;
  Real* a;
  int n;

  static Block load(const Real* rows, int n) { return Block{const_cast<Real*>(rows), n}; }
  void store(Real*) const {}

  // Whole packs of values first: the products of L values of each row with b's, turned so
  // that lane l holds row l's, added in order; then the values left over, column by column.
  P dot(const Spread<Real, 0>& b) const {
    P s = splat(Real(0));
    int i = 0;
    for (; i + L <= n; i += L) {
      const P bq = load_pack(b.b + i);
      P r[L];
      for (int l = 0; l < L; ++l) r[l] = load_pack(a + static_cast<long>(l) * n + i) * bq;
      P q[L];
      transpose_square<Real>(r, q);
      for (int l = 0; l < L; ++l) s += q[l];
    }
    for (; i < n; ++i) s += gather_column(a, n, i) * splat(b.b[i]);
    return s;
  }

  // The L dot products with b and those with e, the rows read once: L values of each row turned
  // so that lane l holds row l's, then multiplied by b's and by e's.
  void dot2(const Spread<Real, 0>& b, const Spread<Real, 0>& e, P& sb, P& se) const {
    sb = splat(Real(0));
    se = splat(Real(0));
    int i = 0;
    for (; i + L <= n; i += L) {
      P r[L];
      for (int l = 0; l < L; ++l) r[l] = load_pack(a + static_cast<long>(l) * n + i);
      P q[L];
      transpose_square<Real>(r, q);
      for (int l = 0; l < L; ++l) {
        sb += q[l] * splat(b.b[i + l]);
        se += q[l] * splat(e.b[i + l]);
      }
    }
    for (; i < n; ++i) {
      const P col = gather_column(a, n, i);
      sb += col * splat(b.b[i]);
      se += col * splat(e.b[i]);
    }
  }

  void add_scaled(const Spread<Real, 0>& t, P v) {
    for (int l = 0; l < L; ++l) add_scaled_in_memory(a + static_cast<long>(l) * n, t.b, v[l], n);
  }

  // The two in one sweep over the rows: each pack of L values of a row is corrected, written
  // back, and its products with b go to the row's lane; then the values left over, column by
  // column. With `sums`, the corrected rows are also added to it as
  // Row::add_rows(rows, sums_scale) adds them.
  P add_scaled_then_dot(const Spread<Real, 0>& t,
                        P v,
                        const Spread<Real, 0>& b,
                        Row<Real, 0>* sums = nullptr,
                        P sums_scale = P{}) {
    if (sums != nullptr) return add_scaled_then_dot_adding(t, v, b, *sums, sums_scale);
    P vl[L];
    for (int l = 0; l < L; ++l) vl[l] = splat(v[l]);
    P s = splat(Real(0));
    int i = 0;
    for (; i + L <= n; i += L) {
      const P tq = load_pack(t.b + i);
      const P bq = load_pack(b.b + i);
      P r[L];
      for (int l = 0; l < L; ++l) {
        Real* const row = a + static_cast<long>(l) * n + i;
        const P corrected = load_pack(row) + tq * vl[l];
        store_pack(row, corrected);
        r[l] = corrected * bq;
      }
      P q[L];
      transpose_square<Real>(r, q);
      for (int l = 0; l < L; ++l) s += q[l];
    }
    for (; i < n; ++i) {
      for (int l = 0; l < L; ++l) {
        Real& e = a[static_cast<long>(l) * n + i];
        e = e + t.b[i] * v[l];
      }
      s += gather_column(a, n, i) * splat(b.b[i]);
    }
    return s;
  }

 private:
  P add_scaled_then_dot_adding(
      const Spread<Real, 0>& t, P v, const Spread<Real, 0>& b, Row<Real, 0>& sums, P s_add) {
    P vl[L];
    P sl[L];
    for (int l = 0; l < L; ++l) {
      vl[l] = splat(v[l]);
      sl[l] = splat(s_add[l]);
    }
    P s = splat(Real(0));
    int i = 0;
    for (; i + L <= n; i += L) {
      const P tq = load_pack(t.b + i);
      const P bq = load_pack(b.b + i);
      P y = load_pack(sums.v + i);
      P r[L];
      for (int l = 0; l < L; ++l) {
        Real* const row = a + static_cast<long>(l) * n + i;
        const P corrected = load_pack(row) + tq * vl[l];
        store_pack(row, corrected);
        y = y + corrected * sl[l];
        r[l] = corrected * bq;
      }
      store_pack(sums.v + i, y);
      P q[L];
      transpose_square<Real>(r, q);
      for (int l = 0; l < L; ++l) s += q[l];
    }
    for (; i < n; ++i) {
      Real y = sums.v[i];
      for (int l = 0; l < L; ++l) {
        Real& e = a[static_cast<long>(l) * n + i];
        e = e + t.b[i] * v[l];
        y = y + e * s_add[l];
      }
      sums.v[i] = y;
      s += gather_column(a, n, i) * splat(b.b[i]);
    }
    return s;
  }
};

// Rows in blocks: any count, and fixed counts of at least a pack's lanes (below that a row is
// a pack or less, and the row form is as fast).
template <class Real, int N>
constexpr bool kBlocks = N == 0 || N >= kLanes<Real>;

// The walk over `rows` rows: whole blocks of L rows first, block(k) for the rows k..k+L-1,
// then row(k) for each row left over, in row order. Every kernel that runs over the rows of J
// takes this walk.
template <class Real, int N, class BlockFn, class RowFn>
[[gnu::always_inline]] inline void blocks_then_rows(long rows, BlockFn&& block, RowFn&& row) {
  long k = 0;
  if constexpr (kBlocks<Real, N>) {
    constexpr int L = kLanes<Real>;
    for (; k + L <= rows; k += L) block(k);
  }
  for (; k < rows; ++k) row(k);
}

}  // namespace fitpkg::packs
