# Chains side by side in one process: every chain is the chain run alone,
# draw for draw, on any thread count and evaluator, and continued in pieces.

# The chains of `seeds` run alone, one after the other, each from its own
# stream; `random` is the stream each ends at.
chains_alone <- function(table, seeds, samples, burnin, thin, evaluator, design,
                         starts = rep(list(NULL), length(seeds)), sampler = NULL) {
  withr::with_preserve_seed(Map(function(seed, start) {
    assign(".Random.seed", seed, envir = globalenv())
    run <- call_chain(table, samples, burnin, thin, start = start, ng = nrow(design),
                      evaluator = evaluator, mutation_design = design, sampler = sampler)
    run$random <- get(".Random.seed", envir = globalenv())
    run
  }, seeds, starts))
}

# The same chains side by side on `threads` threads in all.
chains_together <- function(table, seeds, samples, burnin, thin, evaluator, design, threads,
                            starts = rep(list(NULL), length(seeds)), sampler = NULL) {
  ng <- nrow(design)
  withr::with_preserve_seed(quietly(tarnwick:::native_chains(
    table, 1, c(1, 1), c(1, 1), design, diag(1, ng), as.integer(samples),
    as.integer(burnin), as.integer(thin), starts, seeds, as.integer(threads), evaluator,
    sampler
  )))
}

# Two pieces of a chain joined into one run, as the R layer joins them.
join_pieces <- function(first, second) {
  list(hum_lik = c(first$hum_lik, second$hum_lik),
       evolution = rbind(first$evolution, second$evolution[-1, , drop = FALSE]),
       accept = first$accept + second$accept, state = second$state,
       random = second$random)
}

side_by_side_cases <- list(
  list(table = "few_loci_threads", design = "per source", evaluator = "fast", threads = 1L),
  list(table = "few_loci_threads", design = "per source", evaluator = "fast", threads = 5L),
  list(table = "few_loci_threads", design = "shared", evaluator = "fast", threads = 1L),
  list(table = "few_loci_threads", design = "shared", evaluator = "fast", threads = 7L),
  # Fewer threads than chains: chains wait for a thread to score them.
  list(table = "many_loci_threads", design = "per source", evaluator = "fast", threads = 2L),
  list(table = "many_loci_threads", design = "shared", evaluator = "fast", threads = 6L),
  list(table = "few_loci", design = "per source", evaluator = "straightforward", threads = 1L),
  list(table = "few_loci", design = "shared", evaluator = "straightforward", threads = 4L),
  list(table = "few_loci_threads", design = "per source",
       evaluator = "fast-no-early-rejection", threads = 3L),
  # Adapting across the pieces' join.
  list(table = "many_loci_threads", design = "per source", evaluator = "fast", threads = 4L,
       sampler = list(adapt_until = 15)),
  # Streams whose normals are not drawn by inversion draw from R's thread.
  list(table = "few_loci_threads", design = "per source", evaluator = "fast", threads = 4L,
       normals = 10507L)
)

test_that("chains side by side are the chains run alone, whole or continued in pieces", {
  for (case in side_by_side_cases) {
    seeds <- tarnwick:::chain_seeds(31, 3)
    if (!is.null(case$normals)) seeds <- lapply(seeds, function(s) replace(s, 1L, case$normals))
    table <- fast_cases[[case$table]]$table
    ng <- max(table[, ncol(table)])
    design <- if (case$design == "shared") matrix(1, ng, 1) else diag(1, ng)
    label <- paste(case$table, case$design, case$evaluator, case$threads,
                   if (is.null(case$sampler)) "fixed" else "adaptive", case$normals)
    alone <- chains_alone(table, seeds, 6, 2, 3, case$evaluator, design, sampler = case$sampler)
    first <- chains_together(table, seeds, 2, 2, 3, case$evaluator, design, case$threads,
                             sampler = case$sampler)
    second <- chains_together(table, lapply(first, `[[`, "random"), 4, 0, 3, case$evaluator,
                              design, case$threads, starts = lapply(first, `[[`, "state"),
                              sampler = case$sampler)
    expect_identical(Map(join_pieces, first, second), alone, label = label)
    # The fast evaluator's run alone on the same threads is the same chain.
    if (case$evaluator == "fast") {
      whole <- chains_together(table, seeds, 6, 2, 3, case$evaluator, design, case$threads,
                               sampler = case$sampler)
      expect_identical(whole, alone, label = label)
    }
    # R's generator keeps the kind of normals of the last stream it read
    # until it reads a seed again; the tests after this one expect the
    # default.
    if (!is.null(case$normals)) withr::with_preserve_seed(RNGkind(normal.kind = "Inversion"))
  }
})

test_that("only the sequential plan runs the chains side by side", {
  with_plan(future::sequential, expect_true(tarnwick:::side_by_side()))
  with_plan(future::tweak(future::multisession, workers = 2),
            expect_false(tarnwick:::side_by_side()))
})

test_that("a fit's chains side by side are its chains run one per worker, then updated", {
  short <- with_plan(future::sequential, fit_fixture(chains = 3, samples = 5, seed = 14))
  longer <- with_plan(future::sequential, unconverged_ok(update(short, samples = 4)))
  workers <- with_plan(future::tweak(future::multisession, workers = 2), {
    unconverged_ok(update(fit_fixture(chains = 3, samples = 5, seed = 14), samples = 4))
  })
  expect_identical(fit_results(longer)$chains, fit_results(workers)$chains)
  expect_identical(longer$chains[[2]]$seed, tarnwick:::chain_seeds(14, 3)[[2]])
})

test_that("chains side by side refuse streams that are not their own", {
  table <- fast_cases$few_loci$table
  seeds <- tarnwick:::chain_seeds(3, 2)
  run <- function(seeds, starts = rep(list(NULL), length(seeds))) {
    refusal <- condition_of(chains_together(table, seeds, 1, 0, 2, "fast", diag(1, 3), 2L,
                                            starts = starts))
    if (is.null(refusal)) "no refusal" else conditionMessage(refusal)
  }
  mersenne <- withr::with_seed(1, .Random.seed, .rng_kind = "Mersenne-Twister")
  zeros <- seeds[[1]]
  zeros[2:4] <- 0L
  out_of_range <- seeds[[1]]
  out_of_range[6] <- -1L
  cases <- list(
    list(seeds = list(seeds[[1]], as.numeric(seeds[[2]])), message = "seeds\\[\\[2\\]\\] must be"),
    list(seeds = list(mersenne, seeds[[2]]), message = "must be an L'Ecuyer-CMRG"),
    list(seeds = list(seeds[[1]], replace(seeds[[2]], 1, 10403L)), message = "must name"),
    list(seeds = list(zeros, seeds[[2]]), message = "state of zeros"),
    list(seeds = list(seeds[[1]], out_of_range), message = "out of range")
  )
  for (case in cases) {
    expect_match(run(case$seeds), case$message)
  }
  expect_match(run(seeds, starts = list(NULL)), "as long as starts")
  expect_match(run(list(), starts = list()), "one start")
})

test_that("an interrupt stops chains side by side cleanly", {
  skip_on_os("windows")
  table <- fast_cases$few_loci_threads$table
  seeds <- tarnwick:::chain_seeds(9, 3)
  set.seed(6)
  before <- .Random.seed
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch(chains_together(table, seeds, 1, 0, 1e9, "fast", diag(1, 4), 4L),
                      interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(.Random.seed, before)
  # The threads are gone and the chains start afresh from their streams.
  expect_identical(chains_together(table, seeds, 3, 1, 2, "fast", diag(1, 4), 4L),
                   chains_alone(table, seeds, 3, 1, 2, "fast", diag(1, 4)))
  # A fit on the sequential plan stops as cleanly, its session's stream alone.
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- with_plan(future::sequential, tryCatch(
    fit_fixture(chains = 3, samples = 1, burnin = 0, thin = 1e9, threads = 3),
    interrupt = function(i) "interrupted"))
  expect_identical(outcome, "interrupted")
  expect_identical(.Random.seed, before)
})
