parameter_sets <- function(ng, n, tiny = FALSE) {
  set.seed(ng + n)
  lapply(seq_len(n), function(k) {
    p <- random_parameters(ng)
    if (tiny) {
      p$migration[1, ] <- c(1 - (ng - 1) * 1e-70, rep(1e-70, ng - 1))
      p$mutation[, 1] <- 1e-12
      p$mutation[, 2] <- 1 - 1e-12
    }
    # Change one group's rows between sets, as proposals do.
    p
  })
}

test_that("the fast evaluator equals the straightforward one bit for bit", {
  p <- probe()
  for (name in names(fast_cases)) {
    case <- fast_cases[[name]]
    ng <- max(case$table[, ncol(case$table)])
    for (tiny in c(FALSE, TRUE)) {
      sets <- parameter_sets(ng, 3, tiny)
      # A repeat of an earlier state comes from the evaluator's cache.
      sets <- c(sets, sets[1], sets[2])
      out <- quietly(p$probe_fast(case$table, sets, case$threads))
      for (k in seq_along(out)) {
        expect_identical(out[[k]]$fast, out[[k]]$reference, label = paste(name, tiny, k))
        expect_identical(out[[k]]$fast_humans, out[[k]]$reference_humans,
                         label = paste(name, tiny, k, "humans"))
      }
    }
  }
})

test_that("exact zeros, bound-breaking factors and single rows changes stay exact", {
  p <- probe()
  table <- fast_cases$few_loci$table
  sets <- parameter_sets(3, 2)
  # The 1e-7 cut: a tiny mutation complement zeroes every pool factor.
  cut <- sets[[1]]
  cut$mutation[, 2] <- 1e-9
  cut$mutation[, 1] <- 1 - 1e-9
  # A NaN and a weight outside [0, 1] force the renormalising path.
  odd <- sets[[2]]
  odd$migration[2, ] <- c(2, -0.5, -0.5)
  odd$recombination[3, ] <- c(NaN, 1)
  # Only the second group's mutation row differs from the previous set.
  step <- sets[[1]]
  step$mutation[2, ] <- rev(step$mutation[2, ])
  out <- quietly(p$probe_fast(table, list(sets[[1]], cut, odd, sets[[1]], step), 2L))
  for (k in seq_along(out)) {
    expect_identical(out[[k]]$fast, out[[k]]$reference)
    expect_identical(out[[k]]$fast_humans, out[[k]]$reference_humans)
  }
})

# Allele ids as MLST schemes number them, sparse and in the thousands: the
# rows of the allele pool are then long enough to be split over threads.
sparse_alleles <- function(table) {
  loci <- 2:(ncol(table) - 1L)
  table[, loci] <- table[, loci] * 1009L + 3L
  table
}

test_that("whole runs are the same with either evaluator", {
  cases <- list(
    list(table = sparse_alleles(fast_cases$few_loci$table), threads = 3L, shared = FALSE),
    # Large enough for the worker threads: with 4 threads a group's blocks
    # are split by ancestor group, with 2 they are scored whole.
    list(table = random_table(300, 7, 3, 40, seed = 6), threads = 4L, shared = FALSE),
    list(table = random_table(300, 7, 3, 40, seed = 6), threads = 2L, shared = TRUE),
    list(table = random_table(150, 40, 3, 30, alleles = 2, seed = 5), threads = 3L,
         shared = FALSE),
    # A rate shared by all groups: a proposal changes every group, each
    # scored in split blocks on the workers.
    list(table = random_table(150, 7, 3, 20, seed = 13), threads = 6L, shared = TRUE),
    list(table = fast_cases$few_loci$table, threads = 1L, shared = FALSE),
    list(table = fast_cases$few_loci$table, threads = 2L, shared = TRUE),
    list(table = fast_cases$many_loci$table, threads = 1L, shared = TRUE),
    list(table = likelihood_tables$special, threads = 1L, shared = FALSE)
  )
  for (case in cases) {
    ng <- max(case$table[, ncol(case$table)])
    design <- if (case$shared) matrix(1, ng, 1) else diag(1, ng)
    run <- function(evaluator) {
      set.seed(21)
      call_chain(case$table, samples = 3L, burnin = 30L, thin = 4L, threads = case$threads,
                 ng = ng, evaluator = evaluator, mutation_design = design)
    }
    fast <- run("fast")
    expect_identical(run("straightforward"), fast)
    expect_identical(run("fast-no-early-rejection"), fast)
    expect_gt(sum(fast$accept[, 1]), 0)
  }
})

test_that("the evaluator is chosen by name", {
  for (bad in list("slow", NA_character_, 1, c("fast", "fast"), NULL)) {
    expect_error(call_chain(worked_table, 1, 0, 2, ng = 2L, evaluator = bad),
                 "evaluator must be \"fast\", \"straightforward\" or \"fast-no-early-rejection\"")
  }
})

test_that("proposals proved rejected stop early and change nothing", {
  p <- probe()
  cases <- list(
    list(table = random_table(150, 7, 3, 20, seed = 5), threads = 1L, shared = FALSE),
    list(table = random_table(150, 7, 3, 20, seed = 6), threads = 3L, shared = TRUE),
    list(table = random_table(60, 40, 3, 10, alleles = 2, seed = 7), threads = 1L, shared = TRUE),
    # Large enough that the workers score the groups and the test is tried
    # while they do.
    list(table = random_table(700, 7, 3, 20, seed = 11), threads = 4L, shared = FALSE),
    list(table = random_table(250, 40, 3, 10, alleles = 2, seed = 12), threads = 3L, shared = FALSE),
    # Every group changed, each scored in split blocks on the workers.
    list(table = random_table(150, 7, 3, 20, seed = 13), threads = 6L, shared = TRUE)
  )
  for (case in cases) {
    ng <- max(case$table[, ncol(case$table)])
    design <- if (case$shared) matrix(1, ng, 1) else diag(1, ng)
    run <- function(evaluator) {
      set.seed(8)
      quietly(p$probe_chain(case$table, design, 4L, 60L, 3L, case$threads, evaluator))
    }
    early <- run("fast")
    exhaustive <- run("fast-no-early-rejection")
    expect_gt(early$abandoned, 0)
    expect_identical(exhaustive$abandoned, 0)
    expect_identical(early[c("hum_lik", "evolution", "accept")],
                     exhaustive[c("hum_lik", "evolution", "accept")])
    # The random-number stream goes on from the same point.
    expect_identical({ run("fast"); runif(1) }, { run("fast-no-early-rejection"); runif(1) })
  }
})

test_that("an ordered run stops once told enough leading tasks are done", {
  p <- probe()
  for (threads in c(1L, 4L)) {
    rounds <- p$probe_ordered_pool(threads, 60L, 3L, 500L, 3L)
    for (r in rounds) {
      # Progress hears of growing prefixes, each of tasks that all ran once.
      expect_true(all(diff(r$told) > 0))
      expect_true(all(r$complete_when_told))
      expect_true(all(r$ran %in% 0:1))
      expect_false(r$whole)
      expect_gte(max(r$told), 3L)
      # Tasks not begun when it stopped never run.
      expect_lt(sum(r$ran), 60L)
    }
    if (threads == 1L) expect_identical(rounds[[1]]$ran, rep(1:0, c(3L, 57L)))
    # A run that is never stopped runs every task once.
    whole <- p$probe_ordered_pool(threads, 40L, 1000L, 0L, 2L)
    for (r in whole) {
      expect_true(r$whole)
      expect_identical(r$ran, rep(1L, 40L))
    }
  }
})

test_that("workers late for a round never run a task of the next one", {
  p <- probe()
  # Many short rounds back to back, some stopped early, with more threads
  # than processors: a worker that wakes late must find nothing to claim.
  for (threads in c(3L, 16L)) {
    for (stop_at in c(2L, 1000L)) {
      rounds <- p$probe_ordered_pool(threads, 24L, stop_at, 0L, 400L)
      ran <- vapply(rounds, function(r) r$ran, integer(24))
      expect_true(all(ran %in% 0:1))
      expect_true(all(vapply(rounds, function(r) all(r$complete_when_told), TRUE)))
      if (stop_at > 24L) expect_true(all(ran == 1L))
    }
  }
  # A pool stopped right after a round lets every worker go (a worker that
  # mistook the stop for a round would keep this loop from ending).
  for (k in 1:150) {
    r <- p$probe_ordered_pool(16L, 8L, 1000L, 0L, 1L)[[1]]
    expect_identical(r$ran, rep(1L, 8L))
  }
})

test_that("a pool shared by several callers runs each one's rounds as its own", {
  p <- probe()
  # More threads than processors too, so that callers and workers are
  # preempted in the middle of rounds.
  for (case in list(c(threads = 2L, lanes = 3L), c(threads = 6L, lanes = 4L),
                    c(threads = 20L, lanes = 3L))) {
    lanes <- p$probe_shared_pool(case[["threads"]], case[["lanes"]], 30L, 5L, 40L)
    for (lane in lanes) {
      expect_identical(lane$clashes, 0L)
      ran <- lane$ran
      expect_true(all(ran %in% 0:1))
      # Plain rounds run every task once; ordered ones run their leading
      # tasks up to the stop, and all of them only when whole.
      plain <- seq(1L, 40L, by = 2L)
      expect_true(all(ran[, plain] == 1L))
      expect_true(all(lane$whole[plain] == 1L))
      expect_true(all(ran[1:5, -plain] == 1L))
      whole <- lane$whole == 1L
      expect_true(all(ran[, whole] == 1L))
    }
  }
})

# Tables of the kernels: binary loci as in the example data, loci with
# several alleles, so many alleles that the factor table gives way to
# scoring ancestor by ancestor, and few loci with groups large enough for
# the prefix trees, also under more groups than a tree block has lanes.
# Group sizes are no multiple of the lanes.
kernel_tables <- list(
  binary = random_table(70, 40, 3, 20, alleles = 2, seed = 5),
  several_alleles = random_table(45, 12, 4, 15, alleles = 6, seed = 6),
  many_alleles = random_table(300, 9, 3, 20, alleles = 5000, seed = 7),
  seven_loci = random_table(150, 7, 3, 20, alleles = 4, seed = 8),
  three_loci = random_table(40, 3, 3, 10, alleles = 3, seed = 9),
  ten_groups = random_table(500, 7, 10, 25, alleles = 3, seed = 10)
)

# Parameters that send products out of the renormalisation band: mutation
# probabilities near 1 send some or all of them below it, large factors
# above it; a zero recombination probability or the 1e-7 cut gives exact
# zeros, and tiny migration weights start products outside the band.
kernel_parameters <- function(ng) {
  set.seed(40 + ng)
  base <- random_parameters(ng)
  with <- function(mutation = base$mutation, recombination = base$recombination,
                   migration = base$migration) {
    list(migration = migration, mutation = mutation, recombination = recombination)
  }
  both <- function(a, b) cbind(rep(a, ng), rep(b, ng))
  tiny <- base$migration
  tiny[1, ] <- c(1 - (ng - 1) * 1e-70, rep(1e-70, ng - 1))
  one_extreme <- base$mutation
  one_extreme[2, ] <- c(0.97, 0.03)
  list(
    typical = base,
    some_below = with(mutation = both(0.9, 0.1)),
    swapped = with(mutation = both(0.95, 0.05)),
    one_group_extreme = with(mutation = one_extreme),
    all_below = with(mutation = both(0.999, 0.001)),
    zero_mismatch = with(recombination = both(0, 1)),
    cut = with(mutation = both(1 - 1e-9, 1e-9)),
    above = with(mutation = both(0.05, 1e8), recombination = both(0.5, 0.5)),
    tiny_weights = with(migration = tiny)
  )
}

test_that("every instruction set of the kernels equals the straightforward evaluator", {
  p <- probe()
  on.exit(p$probe_instruction_set("best"))
  for (set in c("scalar", "sse2", "avx2")) {
    # A processor without the set cannot run it; the others are still checked.
    if (!p$probe_instruction_set(set)) next
    for (name in names(kernel_tables)) {
      table <- kernel_tables[[name]]
      sets <- kernel_parameters(max(table[, ncol(table)]))
      out <- quietly(p$probe_fast(table, sets, 1L))
      for (k in seq_along(out)) {
        label <- paste(set, name, names(sets)[k])
        expect_identical(out[[k]]$fast, out[[k]]$reference, label = label)
        expect_identical(out[[k]]$fast_humans, out[[k]]$reference_humans,
                         label = paste(label, "humans"))
      }
    }
  }
})

test_that("an instruction set is refused only when the processor lacks it", {
  p <- probe()
  on.exit(p$probe_instruction_set("best"))
  expect_true(p$probe_instruction_set("scalar"))
  expect_true(p$probe_instruction_set("best"))
  expect_error(p$probe_instruction_set("mmx"), "unknown instruction set")
})
