// The kernels of ftva05: the loops over the rows of the Jacobian J and the columns of the
// generalised inverse G that take the bulk of its time, each instantiated for every variable
// count up to kLargestFixedCount (N = n) and once for any count (N = 0, n at run time).
//
// Storage: J(j,i) at jac[j*n + i] (row j, 0-based) and G(i,k) at g[k*n + i] (column k); J's m
// rows and G's first m columns have the same shape, so one walk serves both. Vectors of the
// variables have n values.
//
// The contract of every kernel is the list of formulas below, computed in the order given:
// every sum adds its terms one by one, in the order of its index (rows j, columns k or
// variables i, from the first), onto the start value stated (0 unless said). The kernels run
// several sums side by side and several rows in the lanes of a vector, but never reorder the
// terms of one sum, so their results are bit for bit those of the plain loops of the
// formulas. tests/engine/reference_minimiser.cpp holds those loops, and the engine's tests
// compare every fit of both (with -ffp-contract=off and without fast math, as the build sets).
//
// The kernels are defined here, in the header, so that each instance of the iteration
// (engine/minimiser.cpp) inlines its own, and the block and row steps that a kernel hands to
// the walk are always inlined into it: for the small fixed counts that keeps the sums in
// registers across the whole walk (a step left out of line would keep them in memory).
#pragma once

#include "engine/packs.h"

namespace fitpkg::kernels {

// The variable counts up to which the instance for any count sums G df and G dx of the rank-one
// upkeep on the stack, within its second pass (2 kSumsOnStack values).
inline constexpr int kSumsOnStack = 64;

using packs::add_lanes;
using packs::Block;
using packs::blocks_then_rows;
using packs::count_of;
using packs::kLanes;
using packs::load_pack;
using packs::Pack;
using packs::Row;
using packs::splat;
using packs::Spread;
using packs::store_pack;

// out(i) = out(i) + sum over k = 0..count-1 of M(i,k) b(k), for i = 0..n-1, where column k of
// M is m[k*n .. k*n + n-1]; the n sums start from out's values.
template <class Real, int N>
void add_products(const Real* __restrict m,
                  const Real* __restrict b,
                  long count,
                  int n_given,
                  Real* __restrict out) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  Vec sums = Vec::load(out, n);
  for (long k = 0; k < count; ++k) sums.add_scaled(Vec::load(m + k * n, n), b[k]);
  sums.store(out);
}

// The lengths of the Marquardt step d and of the descent direction g seen through J:
//   jd(j) = sum over i of J(j,i) d(i),  jg(j) = sum over i of J(j,i) g(i),   for every row j;
//   jd2 = sum over j of jd(j)^2,  jg2 = sum over j of jg(j)^2.
template <class Real, int N>
void step_norms(const Real* __restrict jac,
                const Real* __restrict d,
                const Real* __restrict g,
                long m,
                int n_given,
                Real& jd2,
                Real& jg2) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  using P = Pack<Real>;
  const Vec dr = Vec::load(d, n);
  const Vec gr = Vec::load(g, n);
  const Spread<Real, N> ds(d, n);
  const Spread<Real, N> gs(g, n);
  Real sd = 0;
  Real sg = 0;
  blocks_then_rows<Real, N>(
      m,
      [&](long j) __attribute__((always_inline)) {
        const Block<Real, N> jb = Block<Real, N>::load(jac + j * n, n);
        P jd;
        P jg;
        jb.dot2(ds, gs, jd, jg);
        const P jd_sq = jd * jd;
        const P jg_sq = jg * jg;
        for (int l = 0; l < kLanes<Real>; ++l) {
          sd += jd_sq[l];
          sg += jg_sq[l];
        }
      },
      [&](long j) __attribute__((always_inline)) {
        const Vec jj = Vec::load(jac + j * n, n);
        const Real jd = dot(jj, dr);
        const Real jg = dot(jj, gr);
        sd += jd * jd;
        sg += jg * jg;
      });
  jd2 = sd;
  jg2 = sg;
}

// The residuals predicted for the step s:
//   p(j) = fb(j) + sum over i of J(j,i) s(i),  for every row j;
// returns sum over j of p(j)^2.
template <class Real, int N>
Real predicted_residuals(const Real* __restrict jac,
                         const Real* __restrict fb,
                         const Real* __restrict s,
                         long m,
                         int n_given,
                         Real* __restrict p) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  const Vec sr = Vec::load(s, n);
  const Spread<Real, N> ss(s, n);
  Real sum = 0;
  blocks_then_rows<Real, N>(
      m,
      [&](long j) __attribute__((always_inline)) {
        const Pack<Real> pq = load_pack(fb + j) + Block<Real, N>::load(jac + j * n, n).dot(ss);
        store_pack(p + j, pq);
        add_lanes(sum, pq * pq);
      },
      [&](long j) __attribute__((always_inline)) {
        p[j] = fb[j] + dot(Vec::load(jac + j * n, n), sr);
        sum += p[j] * p[j];
      });
  return sum;
}

// First pass of the rank-one upkeep, over the m + n columns k of G in order:
//   v(k) = sum over i of G(i,k) dx(i);
//   vv = sum over k of v(k)^2                                         (returned);
//   gv(i) = gv(i) + sum over k of G(i,k) v(k)                         (gv's start: 0);
//   u(i) = u(i) + sum over k < m of J(k,i) df(k)                      (u's start: lam^2 dx(i)).
template <class Real, int N>
Real upkeep_first_pass(const Real* __restrict g,
                       const Real* __restrict jac,
                       const Real* __restrict dx,
                       const Real* __restrict df,
                       long m,
                       int n_given,
                       Real* __restrict v,
                       Real* __restrict gv,
                       Real* __restrict u) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  const Vec dxr = Vec::load(dx, n);
  const Spread<Real, N> dxs(dx, n);
  Vec gvs = Vec::load(gv, n);
  Vec us = Vec::load(u, n);
  Real vv = 0;
  blocks_then_rows<Real, N>(
      m,
      [&](long k) __attribute__((always_inline)) {
        const Pack<Real> vq = Block<Real, N>::load(g + k * n, n).dot(dxs);
        store_pack(v + k, vq);
        add_lanes(vv, vq * vq);
        gvs.add_rows(g + k * n, vq);
        us.add_rows(jac + k * n, load_pack(df + k));
      },
      [&](long k) __attribute__((always_inline)) {
        const Vec gk = Vec::load(g + k * n, n);
        const Real vk = dot(gk, dxr);
        v[k] = vk;
        vv += vk * vk;
        gvs.add_scaled(gk, vk);
        us.add_scaled(Vec::load(jac + k * n, n), df[k]);
      });
  // The last n columns of G, which have no row of J beside them.
  for (long k = m; k < m + n; ++k) {
    const Vec gk = Vec::load(g + k * n, n);
    const Real vk = dot(gk, dxr);
    v[k] = vk;
    vv += vk * vk;
    gvs.add_scaled(gk, vk);
  }
  gvs.store(gv);
  us.store(u);
  return vv;
}

// Second pass, over the columns k of G in order; t is -(G v)/vv, vz holds v on entry:
//   G(i,k) = G(i,k) + t(i) v(k)                          (G corrected for J's old secant);
//   gu(k) = sum over i of G(i,k) u(i)                    (with the corrected column);
//   k < m:  jx(k) = sum over i of J(k,i) dx(i),
//           z(k) = df(k) - gu(k),
//           J(k,i) = J(k,i) + dx(i) ((df(k) - jx(k)) / ss),
//           sp = sp + df(k) z(k),
//           gdf(i) = gdf(i) + G(i,k) df(k)               (when gdf is given);
//   k >= m: z(k) = lam dx(k-m) - gu(k),
//           sp = sp + (lam dx(k-m)) z(k),
//           gdx(i) = gdx(i) + G(i,k) dx(k-m)             (when gdx is given);
//   zz = zz + z(k)^2,
// with z(k) written over v(k) once v(k) is used. sp, zz, gdf and gdx start from their values on
// entry (0). gdf and gdx are both given or both null (the caller then forms them afterwards
// with add_products); with a fixed count they are always given.
template <class Real, int N>
void upkeep_second_pass(Real* __restrict g,
                        Real* __restrict jac,
                        const Real* __restrict t,
                        const Real* __restrict u,
                        const Real* __restrict dx,
                        const Real* __restrict df,
                        Real lam,
                        Real ss,
                        long m,
                        int n_given,
                        Real* __restrict vz,
                        Real& sp,
                        Real& zz,
                        Real* __restrict gdf,
                        Real* __restrict gdx) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  using P = Pack<Real>;
  const Vec tr = Vec::load(t, n);
  const Vec ur = Vec::load(u, n);
  const Vec dxr = Vec::load(dx, n);
  const Spread<Real, N> ts(t, n);
  const Spread<Real, N> uss(u, n);
  const Spread<Real, N> dxs(dx, n);
  const bool sums = N > 0 || gdf != nullptr;
  Vec gdfs;
  Vec gdxs;
  if (sums) {
    gdfs = Vec::load(gdf, n);
    gdxs = Vec::load(gdx, n);
  }
  Real spk = sp;
  Real zzk = zz;
  blocks_then_rows<Real, N>(
      m,
      [&](long k) __attribute__((always_inline)) {
        const P vq = load_pack(vz + k);
        Block<Real, N> gb = Block<Real, N>::load(g + k * n, n);
        const P dfq = load_pack(df + k);
        // With any count G df is summed in the sweep that corrects the rows; a fixed count sums
        // it from the corrected rows below.
        P gu;
        if constexpr (N == 0) {
          gu = gb.add_scaled_then_dot(ts, vq, uss, sums ? &gdfs : nullptr, dfq);
        } else {
          gu = gb.add_scaled_then_dot(ts, vq, uss);
        }
        Block<Real, N> jb = Block<Real, N>::load(jac + k * n, n);
        const P jx = jb.dot(dxs);
        const P a = (dfq - jx) / splat(ss);
        const P zq = dfq - gu;
        store_pack(vz + k, zq);
        const P spt = dfq * zq;
        const P zzt = zq * zq;
        for (int l = 0; l < kLanes<Real>; ++l) {
          spk += spt[l];
          zzk += zzt[l];
        }
        gb.store(g + k * n);
        jb.add_scaled(dxs, a);
        jb.store(jac + k * n);
        if (N > 0 && sums) gdfs.add_rows(g + k * n, dfq);
      },
      [&](long k) __attribute__((always_inline)) {
        Vec gk = Vec::load(g + k * n, n);
        gk.add_scaled(tr, vz[k]);
        gk.store(g + k * n);
        Vec jk = Vec::load(jac + k * n, n);
        const Real gu = dot(gk, ur);
        const Real jx = dot(jk, dxr);
        const Real dfk = df[k];
        const Real a = (dfk - jx) / ss;
        const Real zk = dfk - gu;
        vz[k] = zk;
        jk.add_scaled(dxr, a);
        jk.store(jac + k * n);
        spk += dfk * zk;
        zzk += zk * zk;
        if (sums) gdfs.add_scaled(gk, dfk);
      });
  for (long k = m; k < m + n; ++k) {
    Vec gk = Vec::load(g + k * n, n);
    gk.add_scaled(tr, vz[k]);
    gk.store(g + k * n);
    const Real gu = dot(gk, ur);
    const Real dxl = dx[k - m];
    const Real zk = lam * dxl - gu;
    vz[k] = zk;
    spk += lam * dxl * zk;
    zzk += zk * zk;
    if (sums) gdxs.add_scaled(gk, dxl);
  }
  sp = spk;
  zz = zzk;
  if (sums) {
    gdfs.store(gdf);
    gdxs.store(gdx);
  }
}

// Third pass, over the columns k of G in order; t is (dx - G df - lam G dx)/sp:
//   G(i,k) = G(i,k) + t(i) z(k);
//   k < m: jfb(i) = jfb(i) + J(k,i) fb(k),  gfb(i) = gfb(i) + G(i,k) fb(k)   (corrected G);
// so that J^T fb and G fb of the next step come out of the same pass (jfb, gfb start at 0).
template <class Real, int N>
void upkeep_third_pass(Real* __restrict g,
                       const Real* __restrict jac,
                       const Real* __restrict t,
                       const Real* __restrict z,
                       const Real* __restrict fb,
                       long m,
                       int n_given,
                       Real* __restrict jfb,
                       Real* __restrict gfb) {
  const int n = count_of<N>(n_given);
  using Vec = Row<Real, N>;
  const Vec tr = Vec::load(t, n);
  Vec js = Vec::load(jfb, n);
  Vec gs = Vec::load(gfb, n);
  blocks_then_rows<Real, N>(
      m,
      [&](long k) __attribute__((always_inline)) {
        const Pack<Real> fbq = load_pack(fb + k);
        js.add_rows(jac + k * n, fbq);
        gs.correct_and_add_rows(g + k * n, tr, load_pack(z + k), fbq);
      },
      [&](long k) __attribute__((always_inline)) {
        Vec gk = Vec::load(g + k * n, n);
        gk.add_scaled(tr, z[k]);
        gk.store(g + k * n);
        const Real fbk = fb[k];
        js.add_scaled(Vec::load(jac + k * n, n), fbk);
        gs.add_scaled(gk, fbk);
      });
  for (long k = m; k < m + n; ++k) {
    Vec gk = Vec::load(g + k * n, n);
    gk.add_scaled(tr, z[k]);
    gk.store(g + k * n);
  }
  js.store(jfb);
  gs.store(gfb);
}

}  // namespace fitpkg::kernels
