source_pieces <- function(table, migration, mutation, recombination) {
  quietly(probe()$probe_source(table, migration, mutation, recombination))
}

test_that("the source likelihood reproduces the worked example", {
  out <- source_pieces(worked_sources, worked_migration, worked_mutation, worked_recombination)
  first <- out$types[[1]]
  expect_equal(first$match_factor, c(0.86625, 0.77625), tolerance = 1e-12)
  expect_equal(first$mismatch_factor, c(0.19125, 0.10125), tolerance = 1e-12)
  expect_equal(first$value, c(0.2164471875, 0), tolerance = 1e-12)
  logs <- vapply(out$types, function(t) t$value[2] + log(t$value[1]), 0)
  expect_equal(logs, c(-1.5304086989, -2.8106177457, -2.4739714575, -2.4907219258,
                       -3.5145900690), tolerance = 1e-10)
  expect_equal(out$total, -16.8414405217, tolerance = 1e-10)
})

test_that("the human likelihood reproduces the worked example", {
  out <- quietly(probe()$probe_human(worked_table, worked_migration, worked_mutation,
                                     worked_recombination))
  expect_equal(out$lik, rbind(c(-0.8705744838, -2.1282957079),
                              c(-3.2834143460, -2.3025850930)), tolerance = 1e-10)
  first <- out$factors[[1]]
  expect_equal(first$match_factor, c(0.86625, 0.80625), tolerance = 1e-12)
  expect_equal(first$mismatch_factor, c(0.19125, 0.13125), tolerance = 1e-12)
})

test_that("native likelihoods equal an R transcription to the last bit", {
  p <- probe()
  set.seed(11)
  for (name in names(likelihood_tables)) {
    table <- likelihood_tables[[name]]
    m <- quietly(p$probe_island(table, TRUE))
    for (scale in c(1, 1e-9)) {
      par <- random_parameters(m$ng, mutation_scale = scale)
      b <- quietly(p$probe_calc_b(table, par$migration))
      out <- source_pieces(table, par$migration, par$mutation, par$recombination)
      for (t in out$types) {
        ref <- reference_source_ij(m, b, t$g + 1, t$i + 1, par$migration, par$mutation,
                                   par$recombination)
        expect_identical(t$value, ref$value, label = paste(name, t$g, t$i))
        expect_identical(t$match_factor, ref$match_factor)
      }
      expect_identical(out$total, reference_source_total(m, b, par$migration, par$mutation,
                                                         par$recombination))
      humans <- quietly(p$probe_human(table, par$migration, par$mutation, par$recombination))
      for (h in seq_len(nrow(m$human_alleles))) for (g in seq_len(m$ng)) {
        expect_identical(humans$lik[h, g],
                         reference_human(m, b, h, g, par$migration, par$mutation,
                                         par$recombination))
      }
    }
  }
})

test_that("special paths of the source likelihood behave as described", {
  table <- likelihood_tables$special
  par <- list(migration = rbind(c(0.5, 0.2, 0.1, 0.2), c(0.1, 0.6, 0.1, 0.2),
                                c(0.25, 0.25, 0.25, 0.25), c(0.1, 0.1, 0.1, 0.7)),
              mutation = cbind(rep(0.05, 4), 0.95), recombination = cbind(rep(0.3, 4), 0.7))
  out <- source_pieces(table, par$migration, par$mutation, par$recombination)
  values <- vapply(out$types, function(t) t$value[2] + log(t$value[1]), 0)
  # The empty group 3 and the single-isolate group 4 leave every value finite.
  expect_true(all(is.finite(values)))
  expect_true(is.finite(out$total))
  # Group 4's one isolate has leave-one-out frequency 0, so its own-group
  # share drops out of the pool.
  g4 <- out$types[[length(out$types)]]
  b <- quietly(probe()$probe_calc_b(table, par$migration))
  pool <- ((0 * 0.7) + (b[[4]][[1]][3] - 0.7 * 1)) * 0.95
  expect_identical(g4$mismatch_factor[1], if (abs(pool * 0.3) < 1e-7) 0 else pool * 0.3)
  # Allele 3 at locus 3 of group 1 is also carried by group 2: not unique,
  # and the leave-one-out pool is the other groups' share only.
  g1_st2 <- out$types[[2]]
  m <- quietly(probe()$probe_island(table, TRUE))
  expect_false(m$st_allele_unique[[1]][2, 3])
  n <- m$group_isolates[1]
  loo <- (n * m$allele_freq[[1]][[3]][4] - 1) / (n - 1)
  expect_equal(loo, 0, tolerance = 1e-15)
  # Allele 3 at locus 2 of ST 5 is carried once: the mutation probability
  # multiplies every ancestor's product at that locus.
  expect_true(m$st_allele_unique[[2]][3, 2])
  # The exact-zero cut: tiny mutation makes the pool below 1e-7.
  tiny <- par
  tiny$mutation <- cbind(rep(0.5, 4), 1e-9)
  out <- source_pieces(table, tiny$migration, tiny$mutation, tiny$recombination)
  expect_true(all(vapply(out$types, function(t) all(t$mismatch_factor == 0), TRUE)))
  # No group: the total is 0.
  expect_identical(source_pieces(isolate_table(c(1, 1, 0)), matrix(0, 0, 0), matrix(0, 0, 2),
                                 matrix(0, 0, 2))$total, 0)
})

test_that("humans with novel alleles get the mutation probability", {
  p <- probe()
  table <- rbind(worked_sources, isolate_table(c(9, 7, 8, 0)))
  mutation <- rbind(c(0.1, 0.9), c(0.2, 0.8))
  out <- quietly(p$probe_human(table, worked_migration, mutation, worked_recombination))
  expect_equal(out$lik[1, ], 2 * log(c(0.1, 0.2)), tolerance = 1e-14)
  mutation[1, ] <- c(0, 1)
  out <- quietly(p$probe_human(table, worked_migration, mutation, worked_recombination))
  expect_identical(out$lik[1, 1], -Inf)
  # A bad human index fails as a row access
  err <- condition_of(quietly(p$probe_likHi6_at(table, 5L, 0L, worked_migration, mutation,
                                                 worked_recombination)))
  expect_s3_class(err, "Rcpp::index_out_of_bounds")
  expect_identical(conditionMessage(err), "Row index is out of bounds: [index=5; row extent=1].")
  err <- condition_of(quietly(p$probe_source_ij_at(table, 1L, 3L, worked_migration, mutation,
                                                    worked_recombination)))
  expect_identical(conditionMessage(err), "Row index is out of bounds: [index=3; row extent=3].")
})
