// The lane kernels, written once for every instruction set: island_kernels.cpp
// includes this file inside one namespace per set, after defining there the
// vector type `vec` of W doubles, A (ancestors scored at once), the
// attributes KATTR (helpers) and KENTRY (entry points), and the operations
// vset, vload, vstore, vmul, vadd, vmax, the lane masks vlt and vle, vandnot
// (x where the mask is clear, else 0), vbits (one bit per lane of a mask)
// and voutside (bits of the lanes outside the renormalisation band, clear
// for NaN as logdouble's comparisons are). No include guard: included once per
// instruction set.

const int R = lanes / W;  // registers per block

// logdouble::renormalise for the lanes of mask m.
KATTR void renormalise_lanes(vec& s, vec& e, unsigned m) {
  double sv[W], ev[W];
  vstore(sv, s);
  vstore(ev, e);
  for (int k = 0; k < W; ++k) {
    if ((m >> k) & 1u) {
      ev[k] += std::log(sv[k]);
      sv[k] = 1.0;
    }
  }
  s = vload(sv);
  e = vload(ev);
}

// logdouble::multiply, lane by lane.
KATTR void checked_multiply(vec& s, vec& e, vec f) {
  s = vmul(s, f);
  const unsigned m = voutside(s);
  if (m) renormalise_lanes(s, e, m);
}

// The count each lane multiplies ancestor j's product by: the ancestor's
// isolates, less the evaluated isolate in the lane whose own type it is.
struct SelfRange {
  std::size_t lo, hi;  // smallest and largest self ancestor; lo > hi if none
};

KATTR SelfRange self_range(const LaneBlock& b) {
  SelfRange range{static_cast<std::size_t>(-1), 0};
  for (int q = 0; q < lanes; ++q) {
    if (b.self[q] < 0) continue;
    const std::size_t j = static_cast<std::size_t>(b.self[q]);
    if (j < range.lo) range.lo = j;
    if (j > range.hi) range.hi = j;
  }
  return range;
}

KATTR void lane_counts(const LaneBlock& b, const SelfRange& range, std::size_t j, vec* c) {
  const double cj = b.count[j];
  if (j < range.lo || j > range.hi) {
    for (int r = 0; r < R; ++r) c[r] = vset(cj);
    return;
  }
  double cv[lanes];
  for (int q = 0; q < lanes; ++q) {
    cv[q] = b.self[q] == static_cast<std::ptrdiff_t>(j) ? cj - std::min(1.0, cj) : cj;
  }
  for (int r = 0; r < R; ++r) c[r] = vload(cv + r * W);
}

// Ancestor j's product for the registers of mask `which`, with every
// renormalising step, from the weights (each inside the band, where
// logdouble::from leaves it as it is) and times the counts.
KATTR void checked_product(const LaneBlock& b, std::size_t j, const vec* w, const vec* c,
                           unsigned which, vec* s, vec* e) {
  const int* index = b.index + j * b.loci;
  for (int r = 0; r < R; ++r) {
    if (!((which >> r) & 1u)) continue;
    s[r] = w[r];
    e[r] = vset(0.0);
    for (std::size_t l = 0; l < b.loci; ++l) {
      checked_multiply(s[r], e[r], vload(b.table + index[l] + r * W));
    }
    checked_multiply(s[r], e[r], c[r]);
  }
}

// Running state of bounded_sums: each lane's total, the largest plain score
// it has added, and the lanes that added a score from outside the band on
// the assumption that the group's largest exponent is 0.
struct Sums {
  vec total[R];
  vec plain[R];
  std::uint32_t assumed;
};

// A score whose plain product p fell below 1e-64 was renormalised on the
// way (the plain and the logdouble products agree while inside the band, and
// with factors in [0, 1] the plain one never rises). Both forms approximate
// the same real product P: the plain one to a relative (L + 1) x 2^-53 plus
// an absolute 2^-1074 per step, the logdouble one through its exponent, a
// sum of at most L + 1 rounded logs of magnitude at most 745 (L + 1), whose
// error is far below 1e-9 for any table that fits in memory. So what sum()
// adds for it, with largest exponent 0, is at most 1.01 (p + 1e-300) c for
// its count c. When fl(fl(p + 1e-300) x c) <= T x 2^-55 for the lane's
// running total T, that is below half a unit in the last place of T, so
// T + it rounds to T: the score is absorbed exactly as the in-order
// addition absorbs it. A count of 0 gives the score (1, -inf), which adds
// exactly 0, and passes the same test.
const double absorbed_floor = 1e-300;
const double absorbed_ratio = 0x1p-55;

KATTR void add_scores(const LaneBlock& b, std::size_t j, const vec* w, const vec* c,
                      const vec* a, Sums& sums) {
  const vec floor = vset(1e-64);
  vec low_mask[R];
  unsigned low = 0;
  for (int r = 0; r < R; ++r) {
    low_mask[r] = vlt(a[r], floor);
    low |= vbits(low_mask[r]) << (r * W);
  }
  if (!low) {
    for (int r = 0; r < R; ++r) {
      const vec p = vmul(a[r], c[r]);
      sums.total[r] = vadd(sums.total[r], p);
      sums.plain[r] = vmax(sums.plain[r], p);
    }
    return;
  }
  unsigned absorbed = 0;
  for (int r = 0; r < R; ++r) {
    const vec bound = vmul(vadd(a[r], vset(absorbed_floor)), c[r]);
    absorbed |= vbits(vle(bound, vmul(sums.total[r], vset(absorbed_ratio)))) << (r * W);
  }
  const std::uint32_t need = low & ~absorbed & ~b.skip;
  if (!need) {
    for (int r = 0; r < R; ++r) {
      const vec p = vandnot(low_mask[r], vmul(a[r], c[r]));
      sums.total[r] = vadd(sums.total[r], p);
      sums.plain[r] = vmax(sums.plain[r], p);
    }
    return;
  }
  double tv[lanes], pv[lanes], mv[lanes];
  for (int r = 0; r < R; ++r) {
    vstore(tv + r * W, sums.total[r]);
    vstore(pv + r * W, vmul(a[r], c[r]));
    vstore(mv + r * W, sums.plain[r]);
  }
  unsigned exact = 0;  // registers with a lane that needs its logdouble score
  for (int q = 0; q < lanes; ++q) {
    if (!((low >> q) & 1u)) {
      tv[q] += pv[q];
      mv[q] = std::max(mv[q], pv[q]);
    } else if ((need >> q) & 1u) {
      exact |= 1u << (q / W);
    }
  }
  vec s[R], e[R];
  checked_product(b, j, w, c, exact, s, e);
  double sv[lanes], ev[lanes];
  for (int r = 0; r < R; ++r) {
    if (!((exact >> r) & 1u)) continue;
    vstore(sv + r * W, s[r]);
    vstore(ev + r * W, e[r]);
  }
  for (int q = 0; q < lanes; ++q) {
    if ((need >> q) & 1u) tv[q] += exp_shifted(ev[q] - 0.0) * sv[q];
  }
  sums.assumed |= need;
  for (int r = 0; r < R; ++r) {
    sums.total[r] = vload(tv + r * W);
    sums.plain[r] = vload(mv + r * W);
  }
}

// The plain products of K ancestors from j on, K x R independent chains.
template <int K>
KATTR void plain_products(const LaneBlock& b, std::size_t j, const vec* w, vec (*a)[R]) {
  const std::size_t L = b.loci;
  const int* index[K];
  for (int k = 0; k < K; ++k) {
    index[k] = b.index + (j + k) * L;
    for (int r = 0; r < R; ++r) a[k][r] = w[r];
  }
  for (std::size_t l = 0; l < L; ++l) {
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const double* t = b.table + index[k][l];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) a[k][r] = vmul(a[k][r], vload(t + r * W));
    }
  }
}

KENTRY std::uint32_t bounded_sums_lanes(const LaneBlock& b, logdouble* out) {
  const std::size_t n = b.ancestors;
  const SelfRange range = self_range(b);
  vec w[R];
  Sums sums;
  for (int r = 0; r < R; ++r) {
    w[r] = vload(b.weight + r * W);
    sums.total[r] = vset(0.0);
    sums.plain[r] = vset(0.0);
  }
  sums.assumed = 0;
  std::size_t j = 0;
  for (; j + A <= n; j += A) {
    vec a[A][R];
    plain_products<A>(b, j, w, a);
    for (int k = 0; k < A; ++k) {
      vec c[R];
      lane_counts(b, range, j + k, c);
      add_scores(b, j + k, w, c, a[k], sums);
    }
  }
  for (; j < n; ++j) {
    vec a[1][R];
    plain_products<1>(b, j, w, a);
    vec c[R];
    lane_counts(b, range, j, c);
    add_scores(b, j, w, c, a[0], sums);
  }
  double tv[lanes], mv[lanes];
  for (int r = 0; r < R; ++r) {
    vstore(tv + r * W, sums.total[r]);
    vstore(mv + r * W, sums.plain[r]);
  }
  std::uint32_t unproven = 0;
  for (int q = 0; q < lanes; ++q) {
    // A plain score is positive exactly when it has exponent 0, and no
    // score has a larger one, so sum()'s largest exponent is 0.
    if (((sums.assumed >> q) & 1u) && !(mv[q] > 0.0)) {
      unproven |= 1u << q;
      continue;
    }
    const double t = tv[q];
    if (!(t > 0.0)) {
      out[q] = logdouble::zero();
    } else if (t > 1e64 || t < 1e-64) {
      out[q] = logdouble(1.0, 0.0 + std::log(t));
    } else {
      out[q] = logdouble(t, 0.0);
    }
  }
  return unproven;
}

KENTRY void checked_sums_lanes(const LaneBlock& b, std::uint32_t which, double* scale,
                               double* exponent, logdouble* out) {
  const std::size_t n = b.ancestors;
  const SelfRange range = self_range(b);
  unsigned registers = 0;
  for (int q = 0; q < lanes; ++q) {
    if ((which >> q) & 1u) registers |= 1u << (q / W);
  }
  // logdouble::from of each weight.
  vec s0[R], e0[R];
  for (int r = 0; r < R; ++r) {
    double sv[W], ev[W];
    for (int k = 0; k < W; ++k) {
      const logdouble x = logdouble::from(b.weight[r * W + k]);
      sv[k] = x.scale;
      ev[k] = x.exponent;
    }
    s0[r] = vload(sv);
    e0[r] = vload(ev);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const int* index = b.index + j * b.loci;
    vec c[R];
    lane_counts(b, range, j, c);
    for (int r = 0; r < R; ++r) {
      if (!((registers >> r) & 1u)) continue;
      vec s = s0[r], e = e0[r];
      for (std::size_t l = 0; l < b.loci; ++l) {
        checked_multiply(s, e, vload(b.table + index[l] + r * W));
      }
      checked_multiply(s, e, c[r]);
      vstore(scale + j * lanes + r * W, s);
      vstore(exponent + j * lanes + r * W, e);
    }
  }
  for (int q = 0; q < lanes; ++q) {
    if ((which >> q) & 1u) out[q] = strided_sum(scale + q, exponent + q, n, lanes);
  }
}
