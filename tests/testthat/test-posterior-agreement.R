# A short run of the sampler agrees with the stored long reference run of the
# small validation data set (fixtures/reference-small.rds, a copy of
# bench/results/validation/reference-small.rds made by
# bench/validate-reference.R) within Monte Carlo error. The data set and the
# comparison come from bench/, as `make validate` uses them.
validation_code <- local({
  env <- NULL
  function() {
    files <- test_path("..", "..", "bench", c("validate-data.R", "validate-compare.R"))
    skip_if_not(all(file.exists(files)), "the bench directory is not at hand")
    if (is.null(env)) {
      env <<- new.env()
      for (file in files) sys.source(file, envir = env)
    }
    env
  }
})

small_reference <- function() readRDS(test_path("fixtures", "reference-small.rds"))

# The short run of each sampler, made once for the tests of this file.
agreement_run <- local({
  runs <- list()
  function(sampler = "fixed") {
    if (is.null(runs[[sampler]])) {
      v <- validation_code()
      isolates <- v$validation_isolates("small")
      fit <- unconverged_ok(fit_island(isolates, chains = 4, samples = 600, burnin = 100,
                                       thin = 100, seed = 3, threads = 1, target = NULL,
                                       sampler = sampler))
      attribution <- unconverged_ok(attribute_cases(fit, seed = 3))
      runs[[sampler]] <<- list(fit = fit, attribution = attribution,
                               record = v$validation_record(fit, attribution, "small", "",
                                                            list(),
                                                            v$isolate_key(fit$isolates$table),
                                                            0))
    }
    runs[[sampler]]
  }
})

test_that("a short run under another seed agrees with the stored reference of the small data", {
  v <- validation_code()
  reference <- small_reference()
  run <- agreement_run("fixed")
  comparison <- v$compare_to_reference(run$fit, reference, run$attribution)
  # Every parameter of the fit and every share is compared by its mean and
  # three quantiles.
  expect_setequal(comparison$table$quantity,
                  c(posterior::variables(posterior::as_draws(run$fit)),
                    paste0("share[", run$fit$sources, "]")))
  expect_identical(nrow(comparison$table), 4L * nrow(reference$summary))
  # A run this short has too few effective draws of the slowly mixing
  # mutation probabilities (and of a few tails) for their MCSEs to be
  # trusted; the well mixing recombination probabilities and shares count
  # whole, and so do three quarters of all comparisons.
  counted <- comparison$table$quantity[comparison$table$reliable]
  well_mixing <- grep("^(recombination|share)\\[", reference$summary$quantity, value = TRUE)
  expect_true(all(table(factor(counted, well_mixing)) == 4L))
  expect_gte(comparison$verdict$comparisons, 0.75 * nrow(comparison$table))
  expect_true(comparison$verdict$pass, label = v$format_verdict(comparison$verdict))
})

test_that("a short run of the adaptive sampler agrees with the fixed sampler's reference", {
  v <- validation_code()
  reference <- small_reference()
  run <- agreement_run("adaptive")
  comparison <- v$compare_to_reference(run$fit, reference, run$attribution)
  expect_identical(nrow(comparison$table), 4L * nrow(reference$summary))
  # The adaptive sampler mixes well enough for every parameter and share
  # of this run to count, the mutation probabilities too.
  counted <- comparison$table$quantity[comparison$table$reliable]
  expect_true(all(table(factor(counted, reference$summary$quantity)) >= 2L))
  expect_gte(comparison$verdict$comparisons, 0.9 * nrow(comparison$table))
  expect_true(comparison$verdict$pass, label = v$format_verdict(comparison$verdict))
})

test_that("the comparison catches a posterior shifted in one place or a little everywhere", {
  v <- validation_code()
  reference <- small_reference()
  record <- agreement_run()$record
  record$summary <- record$summary[match(reference$summary$quantity, record$summary$quantity), ]
  se <- sqrt(record$summary$mcse_mean^2 + reference$summary$mcse_mean^2)
  # The candidate is made to agree exactly, then shifted.
  exact <- record
  exact$summary[names(v$validation_statistics)] <-
    reference$summary[names(v$validation_statistics)]
  expect_true(v$compare_to_reference(exact, reference)$verdict$pass)
  expect_identical(v$compare_to_reference(exact, reference)$verdict$max_abs_z, 0)

  one <- exact
  k <- match("recombination[Water]", one$summary$quantity)
  one$summary$mean[k] <- one$summary$mean[k] + 6 * se[k]
  verdict <- v$compare_to_reference(one, reference)$verdict
  expect_false(verdict$pass)
  expect_equal(verdict$max_abs_z, 6)

  everywhere <- exact
  everywhere$summary$mean <- everywhere$summary$mean + 3.5 * se
  verdict <- v$compare_to_reference(everywhere, reference)$verdict
  # No single z passes the Bonferroni bound, but far too many pass 3.
  expect_lt(verdict$max_abs_z, verdict$bonferroni_bound)
  expect_gt(verdict$beyond3, verdict$allowed3)
  expect_false(verdict$pass)
})

test_that("z-scores combine both runs' Monte Carlo errors", {
  v <- validation_code()
  summary_of <- function(mean, mcse) {
    data.frame(quantity = c("a", "b", "c"), kind = "parameter", mean = mean,
               q2.5 = mean, q50 = mean, q97.5 = mean, mcse_mean = mcse,
               mcse_q2.5 = mcse, mcse_q50 = mcse, mcse_q97.5 = mcse)
  }
  reference <- list(name = "r", data_key = "k", summary = summary_of(c(1, 2, 5), c(0.3, 0, 0)))
  candidate <- list(data_key = "k", summary = summary_of(c(1.5, 2, 5.1), c(0.4, 0, 0)))
  table <- v$compare_to_reference(candidate, reference)$table
  z <- table$z[table$statistic == "mean"]
  # 0.5 over sqrt(0.3^2 + 0.4^2); no difference over no error is agreement;
  # a difference over no error is not.
  expect_equal(z, c(1, 0, Inf))
  expect_false(v$agreement_verdict(table$z)$pass)
  candidate$data_key <- "other"
  expect_error(v$compare_to_reference(candidate, reference), "isolate table is not")
})

test_that("a fit of other data is not compared with the reference", {
  v <- validation_code()
  expect_error(v$compare_to_reference(fit_fixture(), small_reference()),
               "isolate table is not the one of the reference \"small\"")
})
