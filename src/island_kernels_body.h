// The lane kernels, written once for every instruction set:
// island_kernels.cpp includes this file inside one namespace per set, after
// defining there the vector type `vec` of W doubles, A (ancestors scored at
// once), the attributes KATTR (helpers) and KENTRY (entry points), and the
// operations vset, vload, vstore, vmul, vadd, vmax, the lane masks vlt, vle
// and voutside (outside the renormalisation band, clear for NaN as
// logdouble's comparisons are), vandnot (x where the mask is clear, else 0),
// vblend (y where the mask is set, else x), vbits (one bit per lane of a
// mask) and vmatch (the lanes whose int at p equals a). It ends in the set's
// kernel_table. No include guard: included once per instruction set.

const int R = lanes / W;  // registers per block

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

// Ancestor j's products with logdouble's steps, times the counts, from the
// scales s0 (inside the band or renormalised already). Renormalising sets
// the scale to 1 and adds log(scale) to the exponent; the exponent feeds
// nothing but later additions, so here the scales it would take the log of
// are recorded step by step in b.events and b.marks (the count's
// multiplication being step L), and lane_exponents adds their logs
// afterwards, in the same order, for the lanes that need them.
KATTR void checked_products(const LaneBlock& b, std::size_t j, const vec* s0, const vec* c,
                            vec* s) {
  const int* index = b.index + j * b.loci;
  const vec one = vset(1.0);
  for (int r = 0; r < R; ++r) s[r] = s0[r];
  for (std::size_t l = 0; l <= b.loci; ++l) {
    const double* t = l < b.loci ? b.table + index[l] : nullptr;
    std::uint32_t bits = 0;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const vec x = vmul(s[r], t ? vload(t + r * W) : c[r]);
      const vec m = voutside(x);
      vstore(b.events + l * lanes + r * W, x);
      bits |= vbits(m) << (r * W);
      s[r] = vblend(x, one, m);
    }
    b.marks[l] = bits;
  }
}

// Adds the recorded logs to the exponents e of the lanes of mask `which`.
KATTR void lane_exponents(const LaneBlock& b, std::uint32_t which, double* e) {
  for (std::size_t l = 0; l <= b.loci; ++l) {
    std::uint32_t m = b.marks[l] & which;
    while (m) {
      const int q = __builtin_ctz(m);
      e[q] += std::log(b.events[l * lanes + q]);
      m &= m - 1;
    }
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

// A score whose plain product p fell below band_low was renormalised on the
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
  const vec floor = vset(band_low);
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
  for (int q = 0; q < lanes; ++q) {
    if (!((low >> q) & 1u)) {
      tv[q] += pv[q];
      mv[q] = std::max(mv[q], pv[q]);
    }
  }
  // Each weight is inside the band, where logdouble::from keeps it as it
  // is, with exponent 0.
  vec s[R];
  checked_products(b, j, w, c, s);
  double sv[lanes], ev[lanes];
  for (int r = 0; r < R; ++r) vstore(sv + r * W, s[r]);
  for (int q = 0; q < lanes; ++q) ev[q] = 0.0;
  lane_exponents(b, need, ev);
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
    out[q] = plain_total(tv[q]);
  }
  return unproven;
}

KENTRY void checked_sums_lanes(const LaneBlock& b, std::uint32_t which, double* scale,
                               double* exponent, logdouble* out) {
  const std::size_t n = b.ancestors;
  const SelfRange range = self_range(b);
  // logdouble::from of each weight.
  vec s0[R];
  double e0[lanes];
  for (int r = 0; r < R; ++r) {
    double sv[W];
    for (int k = 0; k < W; ++k) {
      const logdouble x = logdouble::from(b.weight[r * W + k]);
      sv[k] = x.scale;
      e0[r * W + k] = x.exponent;
    }
    s0[r] = vload(sv);
  }
  for (std::size_t j = 0; j < n; ++j) {
    vec c[R], s[R];
    lane_counts(b, range, j, c);
    checked_products(b, j, s0, c, s);
    double* e = exponent + j * lanes;
    for (int r = 0; r < R; ++r) vstore(scale + j * lanes + r * W, s[r]);
    for (int q = 0; q < lanes; ++q) e[q] = e0[q];
    lane_exponents(b, which, e);
  }
  for (int q = 0; q < lanes; ++q) {
    if ((which >> q) & 1u) out[q] = strided_sum(scale + q, exponent + q, n, lanes);
  }
}

KENTRY void plain_trees_lanes(const double* weight, const double* f0, const double* f1, int L,
                              double* tree) {
  const int T = tree_lanes / W;
  for (int t = 0; t < T; ++t) vstore(tree + t * W, vload(weight + t * W));
  for (int l = 0; l < L; ++l) {
    const std::size_t width = std::size_t(1) << l;
    vec match[T], mismatch[T];
    for (int t = 0; t < T; ++t) {
      match[t] = vload(f1 + l * tree_lanes + t * W);
      mismatch[t] = vload(f0 + l * tree_lanes + t * W);
    }
    for (std::size_t k = 0; k < width; ++k) {
      double* parent = tree + k * tree_lanes;
      double* child = tree + (width + k) * tree_lanes;
      for (int t = 0; t < T; ++t) {
        const vec x = vload(parent + t * W);
        vstore(child + t * W, vmul(x, match[t]));
        vstore(parent + t * W, vmul(x, mismatch[t]));
      }
    }
  }
}

// Totals over n ancestors for P sets of prefix trees that share their match
// codes: lane q of set p adds tree[codes[v] x tree_lanes + q] x count[v],
// ancestors in order, as easy_tree_sums does one lane at a time.
template <int P>
KATTR void shared_code_sums_of(const double* const* trees, const std::uint8_t* const* codes,
                               const double* count, std::size_t n, double* totals) {
  const int T = tree_lanes / W;
  vec t[P][T];
  for (int p = 0; p < P; ++p) {
    for (int k = 0; k < T; ++k) t[p][k] = vset(0.0);
  }
  for (std::size_t v = 0; v < n; ++v) {
    const vec c = vset(count[v]);
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      const double* leaf = trees[p] + static_cast<std::size_t>(codes[p][v]) * tree_lanes;
#pragma GCC unroll 8
      for (int k = 0; k < T; ++k) t[p][k] = vadd(t[p][k], vmul(vload(leaf + k * W), c));
    }
  }
  for (int p = 0; p < P; ++p) {
    for (int k = 0; k < T; ++k) vstore(totals + p * tree_lanes + k * W, t[p][k]);
  }
}

KENTRY void shared_code_sums_lanes(const double* const* trees, const std::uint8_t* const* codes,
                                   int sets, const double* count, std::size_t n,
                                   double* totals) {
  if (sets == 2) {
    shared_code_sums_of<2>(trees, codes, count, n, totals);
  } else {
    shared_code_sums_of<1>(trees, codes, count, n, totals);
  }
}

// Plain products over the loci for sixteen ancestors of one evaluated type,
// as kernels::sixteen_products describes them.
KENTRY void sixteen_products_lanes(double w, const int* profile, const double* F0,
                                   const double* F1, std::size_t L, const int* other,
                                   std::size_t stride, double* p) {
  const int V = 16 / W;
  vec acc[V];
  for (int k = 0; k < V; ++k) acc[k] = vset(w);
  for (std::size_t l = 0; l < L; ++l) {
    const vec f0 = vset(F0[l]);
    const vec f1 = vset(F1[l]);
    const int* row = other + l * stride;
#pragma GCC unroll 16
    for (int k = 0; k < V; ++k) acc[k] = vmul(acc[k], vblend(f0, f1, vmatch(row + k * W, profile[l])));
  }
  for (int k = 0; k < V; ++k) vstore(p + k * W, acc[k]);
}

const KernelTable kernel_table = {bounded_sums_lanes, checked_sums_lanes, plain_trees_lanes,
                                  shared_code_sums_lanes, sixteen_products_lanes};
