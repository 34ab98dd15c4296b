# How a fit keeps the human likelihoods it records.
#
# Human cases with the same allele profile have the same likelihood under
# every source at every draw (the likelihood reads nothing else of a case),
# so a fit keeps one row per distinct profile: `fit$case_profile` gives the
# row of every case, and each chain's `hum_lik` is one numeric array of
# profiles x sources x draws. Every stored number is the one the native run
# computed; expanding a draw with `case_profile` gives back its full matrix.

# The distinct-profile row of every human case of an isolate table, numbered
# in order of first appearance.
human_profiles <- function(table) {
  alleles <- table[table[, ncol(table)] == 0L, -c(1L, ncol(table)), drop = FALSE]
  if (nrow(alleles) == 0L) return(integer(0))
  key <- do.call(paste, c(unname(as.data.frame(alleles)), sep = "\r"))
  match(key, unique(key))
}

# One array of profiles x `sources` x draws from the native run's list of
# cases x sources matrices, keeping the first case of every profile.
store_hum_lik <- function(matrices, case_profile, sources) {
  first <- match(seq_len(max(0L, case_profile)), case_profile)
  shapes <- vapply(matrices, function(m) {
    identical(dim(m), c(length(case_profile), as.integer(sources)))
  }, logical(1))
  if (!all(shapes)) {
    stop("The native run returned likelihoods that are not ",
         length(case_profile), " cases x ", sources, " sources.", call. = FALSE)
  }
  values <- lapply(matrices, function(m) m[first, , drop = FALSE])
  checked_array(as.numeric(unlist(values, use.names = FALSE)),
                c(length(first), sources, length(matrices)))
}

# Two stores of the same profiles and sources as one, the draws of `more`
# after those of `store`.
append_hum_lik <- function(store, more, sources) {
  rows <- dim(store)[1L]
  if (!identical(dim(more)[1:2], c(rows, length(sources))) ||
      !identical(dim(store)[2L], length(sources))) {
    stop("Stored likelihoods of ", paste(dim(store), collapse = " x "),
         " and ", paste(dim(more), collapse = " x "), " cannot be joined ",
         "for ", length(sources), " sources.", call. = FALSE)
  }
  checked_array(c(store, more),
                c(rows, length(sources), stored_draws(store) + stored_draws(more)),
                list(NULL, sources, NULL))
}

# array() recycles values that are too few, which would fill a damaged
# store with copies of other draws; its length is checked first.
checked_array <- function(values, dim, dimnames = NULL) {
  if (length(values) != prod(dim)) {
    stop("Cannot make a ", paste(dim, collapse = " x "), " array of ",
         length(values), " values.", call. = FALSE)
  }
  array(values, dim = dim, dimnames = dimnames)
}

# Draws in a stored array.
stored_draws <- function(store) {
  if (length(dim(store)) == 3L) dim(store)[3L] else 0L
}

# The cases x sources log-likelihood matrix of draw `k`, for the cases whose
# profile rows are `rows`.
draw_lik <- function(store, k, rows) {
  m <- store[rows, , k]
  dim(m) <- c(length(rows), dim(store)[2L])
  dimnames(m) <- list(NULL, dimnames(store)[[2L]])
  m
}
