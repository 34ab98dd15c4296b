# A plain R transcription of the likelihoods, operation for operation in the
# same floating-point order, used to check the native code to the last bit.
# It works on the members that the test module returns.

ld_renormalise <- function(x) {
  if (isTRUE(x[1] > 1e64) || isTRUE(x[1] < 1e-64)) c(1, x[2] + log(x[1])) else x
}
ld_from <- function(x) {
  if (isTRUE(x > 1e64) || isTRUE(x < 1e-64)) c(1, log(x)) else c(x, 0)
}
ld_multiply <- function(x, y) ld_renormalise(c(x[1] * y, x[2]))
ld_sum <- function(terms) {
  if (length(terms) == 0) return(c(1, -Inf))
  top <- terms[[1]][2]
  for (t in terms[-1]) if (isTRUE(t[2] > top)) top <- t[2]
  if (isTRUE(top == -Inf)) return(c(1, -Inf))
  total <- 0
  for (t in terms) total <- total + exp(t[2] - top) * t[1]
  if (isTRUE(total > 1e64) || isTRUE(total < 1e-64)) c(1, top + log(total)) else c(total, top)
}
ld_group_term <- function(terms, n) {
  term <- ld_sum(terms)
  if (n > 0) ld_renormalise(c(term[1] / n, term[2])) else term
}

reference_source_ij <- function(m, b, g, i, migration, mutation, recombination) {
  L <- m$nloc
  N <- m$group_isolates[g]
  d <- migration[g, g]
  match_f <- mismatch_f <- numeric(L)
  profile <- m$group_st_alleles[[g]][i, ]
  for (l in seq_len(L)) {
    a <- profile[l] + 1
    f <- m$allele_freq[[g]][[l]][a]
    loo <- if (N == 1) 0 else (N * f - 1) / (N - 1)
    pool <- ((loo * d) + (b[[g]][[l]][a] - d * f)) * mutation[g, 2]
    match_f[l] <- mutation[g, 2] * recombination[g, 2] + recombination[g, 1] * pool
    mismatch_f[l] <- pool * recombination[g, 1]
    if (isTRUE(abs(match_f[l]) < 1e-7)) match_f[l] <- 0
    if (isTRUE(abs(mismatch_f[l]) < 1e-7)) mismatch_f[l] <- 0
  }
  unique <- m$st_allele_unique[[g]][i, ]
  groups <- list()
  for (s in seq_len(m$ng)) {
    terms <- list()
    for (j in seq_len(m$group_st_count[s])) {
      c <- m$st_isolates[[s]][j]
      if (s == g && j == i) c <- c - min(1, c)
      t <- ld_from(migration[g, s])
      same <- m$group_st_alleles[[s]][j, ] == profile
      for (l in seq_len(L)) {
        factor <- if (unique[l]) mutation[g, 1] else if (same[l]) match_f[l] else mismatch_f[l]
        t <- ld_multiply(t, factor)
      }
      terms[[j]] <- ld_multiply(t, c)
    }
    groups[[s]] <- ld_group_term(terms, m$group_isolates[s])
  }
  list(value = ld_sum(groups), match_factor = match_f, mismatch_factor = mismatch_f)
}

reference_source_total <- function(m, b, migration, mutation, recombination) {
  total <- 0
  for (g in seq_len(m$ng)) for (i in seq_len(m$group_st_count[g])) {
    r <- reference_source_ij(m, b, g, i, migration, mutation, recombination)$value
    total <- total + (r[2] + log(r[1])) * m$st_isolates[[g]][i]
  }
  0 + total
}

reference_human <- function(m, b, h, g, migration, mutation, recombination) {
  L <- m$nloc
  alleles <- m$human_alleles[h, ]
  match_f <- mismatch_f <- numeric(L)
  for (l in seq_len(L)) {
    p <- b[[g]][[l]][alleles[l] + 1]
    mismatch_f[l] <- p * (mutation[g, 2] * recombination[g, 1])
    match_f[l] <- recombination[g, 2] * mutation[g, 2] + (mutation[g, 2] * recombination[g, 1]) * p
    if (isTRUE(match_f[l] < 0)) match_f[l] <- 0
    if (isTRUE(mismatch_f[l] < 0)) mismatch_f[l] <- 0
  }
  novel <- m$human_novel[h, ]
  groups <- list()
  for (s in seq_len(m$ng)) {
    terms <- list()
    for (j in seq_len(m$group_st_count[s])) {
      t <- ld_from(migration[g, s])
      same <- m$group_st_alleles[[s]][j, ] == alleles
      for (l in seq_len(L)) {
        factor <- if (novel[l]) mutation[g, 1] else if (same[l]) match_f[l] else mismatch_f[l]
        t <- ld_multiply(t, factor)
      }
      terms[[j]] <- ld_multiply(t, m$st_isolates[[s]][j])
    }
    groups[[s]] <- ld_group_term(terms, m$group_isolates[s])
  }
  r <- ld_sum(groups)
  r[2] + log(r[1])
}

# Random row-stochastic parameters for ng groups.
random_parameters <- function(ng, mutation_scale = 1) {
  rows <- function(k) {
    x <- matrix(stats::rgamma(ng * k, 1), ng, k)
    x / rowSums(x)
  }
  mutation <- rows(2)
  mutation[, 1] <- mutation[, 1] * mutation_scale
  mutation[, 2] <- 1 - mutation[, 1]
  list(migration = rows(ng), mutation = mutation, recombination = rows(2))
}

# Tables that exercise the special paths: a type whose only isolate is the
# one scored, alleles carried once, alleles shared across groups, humans with
# novel alleles, an empty group and a group of one isolate.
likelihood_tables <- list(
  worked = worked_table,
  special = isolate_table(
    c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 1), c(2, 1, 2, 3, 1), c(3, 2, 2, 1, 1),
    c(2, 1, 2, 3, 2), c(4, 4, 2, 1, 2), c(4, 4, 2, 1, 2), c(5, 1, 3, 3, 2),
    c(6, 2, 1, 1, 4), c(9, 1, 1, 1, 0), c(8, 5, 5, 5, 0), c(7, 4, 3, 1, 0)
  ),
  many_loci = isolate_table(
    cbind(1:12, matrix(c(1, 2, 1, 1, 2, 2, 1, 2, 1, 1, 2, 1), 12, 60), c(rep(1:3, 3), 0, 0, 0))
  )
)

