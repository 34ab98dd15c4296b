// Checked element access on R vectors and matrices.
//
// Every element read or write that the library makes on an R object goes
// through these functions. An index at or past the end raises R's warning
// "subscript out of bounds (index i >= vector size n)" and the storage past
// the end is never touched: a read yields the type's NA instead, a write is
// dropped. For a matrix only the flat index is tested, as R itself does.
#ifndef TARNWICK_CHECKED_H
#define TARNWICK_CHECKED_H

#include <Rcpp.h>

#include <cstddef>
#include <sstream>

namespace checked {

// The warning goes through R's own warning(), evaluated under unwind
// protection, so that options(warn = 2) turns it into an error that unwinds
// the C++ frames (and their resources) instead of jumping over them.
inline void warn_out_of_bounds(R_xlen_t index, R_xlen_t size) {
  std::ostringstream text;
  text << "subscript out of bounds (index " << index << " >= vector size "
       << size << ")";
  Rcpp::Shield<SEXP> message(Rf_mkString(text.str().c_str()));
  Rcpp::Shield<SEXP> no(Rf_ScalarLogical(FALSE));
  Rcpp::Shield<SEXP> call(Rf_lang3(Rf_install("warning"), message, no));
  SET_TAG(CDDR(call), Rf_install("call."));
  Rcpp::Rcpp_fast_eval(call, R_BaseEnv);
}

// A negative index wraps to a huge unsigned value, so one comparison keeps
// both ends of the storage safe.
inline bool past_end(R_xlen_t index, R_xlen_t size) {
  return static_cast<std::size_t>(index) >= static_cast<std::size_t>(size);
}

template <int RTYPE, template <class> class SP>
inline typename Rcpp::traits::storage_type<RTYPE>::type
get(const Rcpp::Vector<RTYPE, SP>& v, R_xlen_t index) {
  const R_xlen_t size = v.size();
  if (past_end(index, size)) {
    warn_out_of_bounds(index, size);
    return Rcpp::traits::get_na<RTYPE>();
  }
  return v.begin()[index];
}

template <int RTYPE, template <class> class SP>
inline typename Rcpp::traits::storage_type<RTYPE>::type
get(const Rcpp::Matrix<RTYPE, SP>& m, R_xlen_t row, R_xlen_t col) {
  return get(static_cast<const Rcpp::Vector<RTYPE, SP>&>(m),
             row + col * static_cast<R_xlen_t>(m.nrow()));
}

template <int RTYPE, template <class> class SP>
inline void set(Rcpp::Vector<RTYPE, SP>& v, R_xlen_t index,
                typename Rcpp::traits::storage_type<RTYPE>::type value) {
  const R_xlen_t size = v.size();
  if (past_end(index, size)) {
    warn_out_of_bounds(index, size);
    return;
  }
  v.begin()[index] = value;
}

template <int RTYPE, template <class> class SP>
inline void set(Rcpp::Matrix<RTYPE, SP>& m, R_xlen_t row, R_xlen_t col,
                typename Rcpp::traits::storage_type<RTYPE>::type value) {
  set(static_cast<Rcpp::Vector<RTYPE, SP>&>(m),
      row + col * static_cast<R_xlen_t>(m.nrow()), value);
}

// Element of a list; R's NULL stands in past the end.
inline SEXP get(const Rcpp::List& list, R_xlen_t index) {
  const R_xlen_t size = list.size();
  if (past_end(index, size)) {
    warn_out_of_bounds(index, size);
    return R_NilValue;
  }
  return VECTOR_ELT(list, index);
}

// A fresh zero-filled double matrix. R's allocation error (for a size the
// machine cannot hold) unwinds the C++ frames as an exception instead of
// jumping over them.
inline Rcpp::NumericMatrix zero_matrix(int nrow, int ncol) {
  struct Size {
    int nrow, ncol;
  } size = {nrow, ncol};
  SEXP m = Rcpp::unwindProtect(
      [](void* data) -> SEXP {
        const Size* s = static_cast<const Size*>(data);
        SEXP x = Rf_allocMatrix(REALSXP, s->nrow, s->ncol);
        double* p = REAL(x);
        for (R_xlen_t k = 0, n = Rf_xlength(x); k < n; ++k) p[k] = 0.0;
        return x;
      },
      &size);
  return Rcpp::NumericMatrix(m);
}

}  // namespace checked

#endif
