# Random isolate tables for the evaluators and whole runs, and the cases
# that several test files run them on (after helper-reference.R, whose
# tables they include). They are drawn without moving the session's random
# number stream.

# Random isolate tables with few or many loci, drawn so that alleles repeat
# (matches), some are carried once (unique) and humans carry unseen ones.
random_table <- function(n_types, loci, groups, humans, alleles = 3, seed = 1) {
  set.seed(seed)
  profiles <- matrix(sample.int(alleles, n_types * loci, replace = TRUE) - 1L, n_types)
  rows <- sample.int(n_types, 3 * n_types, replace = TRUE)
  group <- sample.int(groups, length(rows), replace = TRUE)
  human_types <- sample.int(n_types, humans, replace = TRUE)
  human_profiles <- profiles[human_types, , drop = FALSE]
  human_profiles[sample(length(human_profiles), max(1, humans %/% 3))] <- alleles + 4L
  isolate_table(
    cbind(rows - 1L, profiles[rows, , drop = FALSE], group),
    cbind(n_types + seq_len(humans), human_profiles, 0L)
  )
}

fast_cases <- withr::with_preserve_seed(list(
  few_loci = list(table = random_table(60, 7, 3, 25), threads = 1L),
  few_loci_threads = list(table = random_table(260, 7, 4, 40, seed = 2), threads = 4L),
  many_loci = list(table = random_table(40, 40, 3, 15, alleles = 2, seed = 3), threads = 1L),
  many_loci_threads = list(table = random_table(120, 40, 3, 30, alleles = 2, seed = 4), threads = 3L),
  # Past 1000 loci the evaluator keeps no factors and proves no bounds, and
  # a task scores a block of types against every ancestor group.
  beyond_bounds = list(table = random_table(30, 1001, 2, 5, alleles = 2, seed = 13), threads = 2L),
  special = list(table = likelihood_tables$special, threads = 2L),
  worked = list(table = worked_table, threads = 1L)
))
